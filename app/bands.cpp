/*
 * Finds amateur bands in the constant BANDS table by frequency or by name, and overlays on that
 * table the memories held in a settings object.
 */
#include "app/bands.h"

#include "web/protocol.h"

namespace varnel {

const Band* band_of(double hz) {
    for (const Band& b : BANDS) {
        if (b.lower - 50000 <= hz && hz <= b.upper + 50000) return &b;
    }
    return nullptr;
}

const Band* band_named(const std::string& name) {
    for (const Band& b : BANDS)
        if (name == b.name) return &b;
    return nullptr;
}

std::optional<std::string> current_band(std::optional<double> dx, std::optional<double> center) {
    // The order gives the DX priority: with dx 14025000 and center 7100000 the answer is "20".
    for (auto f : {dx, center}) {
        if (const Band* b = band_of(f.value_or(0.0))) return std::string(b->name);
    }
    return std::nullopt;
}

// The result points into cfg itself, so it has to be used or copied before cfg is changed or
// destroyed.
const Json* stored_memory(const Json& cfg, const std::string& band) {
    auto mem = cfg.find("memorie");
    if (mem == cfg.end() || !mem->is_object()) return nullptr;
    auto it = mem->find(band);
    // An empty record (or any value that counts as off) is no memory.
    if (it == mem->end() || !take_bool(*it)) return nullptr;
    return &*it;
}

Json bands_member(const Json& cfg) {
    Json out = Json::object();
    for (const Band& b : BANDS) {
        if (const Json* m = stored_memory(cfg, b.name)) {
            out[b.name] = *m;
        } else {
            Json p = Json::object();
            p["centro"] = b.centro;
            p["dx"] = b.dx;
            p["pred"] = true;
            out[b.name] = p;
        }
    }
    return out;
}

}  // namespace varnel
