// Client commands, carried out on the event-loop thread once the intake has
// checked them. Commands for the engine travel to the DSP thread on the
// command queue; a refused command is answered to its sender alone.
#include <fmt/format.h>

#include "app/bands.h"
#include "app/hub.h"
#include "platform/error.h"
#include "web/protocol.h"

namespace varnel {

bool Hub::queue_command(HubCommand c) {
    const std::size_t kind = c.index();
    return cmd_q.push_merged(
        std::move(c), [kind](const HubCommand& q) { return q.index() == kind; },
        [](const HubCommand& q) { return std::holds_alternative<RateCmd>(q); });
}

std::optional<Json> Hub::on_command(const Json& c) {
    // The transceiver's commands carry their own checks (app/rig.cpp).
    if (c.is_object()) {
        if (auto name = command_name(c); name && *name == "tx") return tx_command(c);
        if (auto name = command_name(c); name && *name == "segui") return segui_command(c);
    }
    Intake in = check_command(c);
    if (auto* r = std::get_if<Refusal>(&in)) {
        log(r->log);
        return status_message(r->text);
    }
    auto* cmd = std::get_if<ClientCommand>(&in);
    if (!cmd) return std::nullopt;

    // The intake knows no source; a DX outside the band being received is
    // refused here, once the first rate report has told its edges.
    if (const auto* dx = std::get_if<DxCmd>(cmd)) {
        std::optional<std::pair<double, double>> band;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            if (fs) band.emplace(center.value_or(0.0) - *fs / 2, center.value_or(0.0) + *fs / 2);
        }
        if (band && (dx->hz < band->first || dx->hz > band->second)) {
            const std::string why = fmt::format("hz fuori dalla banda ricevuta {:.0f}…{:.0f} Hz",
                                                band->first, band->second);
            log(fmt::format("comando dx rifiutato: {} · valore {}", why, dx->hz));
            return status_message("Comando dx rifiutato: " + why);
        }
    }

    bool queued = true;
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, DxCmd> || std::is_same_v<T, BwCmd> ||
                          std::is_same_v<T, SnrCmd> || std::is_same_v<T, UpCmd>) {
                queued = queue_command(k);
            } else if constexpr (std::is_same_v<T, LoCmd>) {
                bool has_source;
                {
                    std::lock_guard<std::recursive_mutex> g(lock);
                    has_source = src.exists();
                }
                // The source is set once at start-up and never replaced, so it
                // can be called outside the lock.
                if (has_source) src.set_lo(k.hz);
            } else if constexpr (std::is_same_v<T, BandCmd>) {
                band_command(k.name);
            } else if constexpr (std::is_same_v<T, SaveCmd>) {
                save_command();
            } else if constexpr (std::is_same_v<T, SampleRateCmd>) {
                rate_command(k.hz);
            } else if constexpr (std::is_same_v<T, SwapCmd>) {
                swap_command(k.on);
            } else if constexpr (std::is_same_v<T, GuiCmd>) {
                gui_command();
            }
        },
        *cmd);
    if (queued) return std::nullopt;
    log("comando rifiutato: coda dei comandi piena");
    return status_message("Comando rifiutato: troppi comandi in attesa, riprova");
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
    queue_command(DxCmd{take_float(require_field(rec, "dx"))});
    if (src.is_live()) {
        src.set_lo(take_int(require_field(rec, "centro")));
    } else {
        on_status("In riproduzione la frequenza centrale non si cambia: imposto solo il DX");
    }
}

void Hub::save_command() {
    std::string text;
    bool stored = false;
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
            stored = true;
            text = fmt::format("Memoria {} m salvata: centro {:.1f} · DX {:.2f} kHz", *band,
                               *center / 1000.0, *dx_abs / 1000.0);
        }
    }
    on_status(text);
    if (stored) settings_changed = true;
}

}  // namespace varnel
