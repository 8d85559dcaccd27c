// Client commands, carried out on the event-loop thread. Commands for the
// engine travel to the DSP thread on the command queue; a failure here ends
// only the sender's connection.
#include <fmt/format.h>

#include "app/bands.h"
#include "app/hub.h"
#include "platform/error.h"
#include "web/protocol.h"

namespace varnel {

std::optional<Json> Hub::on_command(const Json& c) {
    auto name = command_name(c);
    if (!name) return std::nullopt;
    const std::string& cmd = *name;

    if (cmd == "dx") {
        cmd_q.try_push(DxCmd{take_float(require_field(c, "hz"))});
    } else if (cmd == "up") {
        cmd_q.try_push(UpCmd{require_field(c, "lo"), require_field(c, "hi")});
    } else if (cmd == "bw") {
        cmd_q.try_push(BwCmd{take_float(require_field(c, "hz"))});
    } else if (cmd == "snr") {
        cmd_q.try_push(SnrCmd{take_float(require_field(c, "v"))});
    } else if (cmd == "lo") {
        bool has_source;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            has_source = src.exists();
        }
        // The source is set once at start-up and never replaced, so it can be
        // called outside the lock.
        if (has_source) src.set_lo(take_int(require_field(c, "hz")));
    } else if (cmd == "band") {
        band_command(take_text(require_field(c, "band")));
    } else if (cmd == "save") {
        save_command();
    } else if (cmd == "rate") {
        rate_command(c);
    } else if (cmd == "swap") {
        swap_command(c);
    } else if (cmd == "gui") {
        gui_command();
    } else if (cmd == "tx") {
        return tx_command(c);
    } else if (cmd == "segui") {
        return segui_command(c);
    }
    return std::nullopt;
}

void Hub::band_command(const std::string& name) {
    const Band* b = band_named(name);
    if (!b) return;
    Json rec;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        const Json* m = stored_memory(settings.values(), b->name);
        if (m) {
            rec = *m;
        } else {
            rec = Json::object();
            rec["centro"] = b->centro;
            rec["dx"] = b->dx;
        }
    }
    // The DX goes first, so the DSP thread applies it before the centre
    // report that a retune brings.
    cmd_q.try_push(DxCmd{take_float(require_field(rec, "dx"))});
    if (src.is_live()) {
        src.set_lo(take_int(require_field(rec, "centro")));
    } else {
        on_status("In riproduzione la frequenza centrale non si cambia: imposto solo il DX");
    }
}

void Hub::save_command() {
    std::string text;
    std::optional<Settings::Snapshot> copy;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        auto band = current_band(dx_abs, center);
        if (!band) {
            text = "Frequenza fuori dalle bande radioamatoriali: memoria non salvata";
        } else if (!center || !dx_abs) {
            // The DX can be set before any source has reported its centre; a
            // memory needs both, so nothing is stored until the centre is known.
            text = "Frequenza centrale non ancora nota: memoria non salvata";
        } else {
            Json rec = Json::object();
            rec["centro"] = static_cast<long long>(*center);
            rec["dx"] = *dx_abs;
            settings.set_memory(*band, std::move(rec));
            copy = settings.snapshot();
            text = fmt::format("Memoria {} m salvata: centro {:.1f} · DX {:.2f} kHz", *band,
                               *center / 1000.0, *dx_abs / 1000.0);
        }
    }
    if (copy) save(*copy);
    on_status(text);
    if (copy) post_cfg();
}

}  // namespace varnel
