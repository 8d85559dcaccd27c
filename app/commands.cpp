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

std::optional<Json> Hub::on_command(const Json& c, const std::string& peer) {
    // The transceiver's commands carry their own checks (app/rig.cpp).
    if (c.is_object()) {
        if (auto name = command_name(c); name && *name == "tx") return tx_command(c);
        if (auto name = command_name(c); name && *name == "segui") return segui_command(c);
    }
    Intake in = check_command(c);
    if (auto* r = std::get_if<Refusal>(&in)) {
        refusal_log.note(peer, r->log);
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
            refusal_log.note(peer,
                             fmt::format("comando dx rifiutato: {} · valore {}", why, dx->hz));
            return status_message("Comando dx rifiutato: " + why);
        }
    }

    bool queued = true;
    std::optional<std::string> answer;  // a status for the sender alone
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
                // can be called outside the lock. A recording cannot be
                // retuned: the asker alone is told.
                if (has_source && !src.is_live())
                    answer = "In riproduzione la frequenza centrale non si cambia";
                else if (has_source)
                    src.set_lo(k.hz);
            } else if constexpr (std::is_same_v<T, BandCmd>) {
                answer = band_command(k.name, peer);
            } else if constexpr (std::is_same_v<T, SaveCmd>) {
                std::string text = save_command();
                const auto now = std::chrono::steady_clock::now();
                if (text != save_said || now - save_said_at >= std::chrono::seconds(1)) {
                    save_said = text;
                    save_said_at = now;
                    on_status(text);
                }
            } else if constexpr (std::is_same_v<T, SampleRateCmd>) {
                rate_command(k.hz);
            } else if constexpr (std::is_same_v<T, SwapCmd>) {
                swap_command(k.on);
            } else if constexpr (std::is_same_v<T, GuiCmd>) {
                gui_command();
            }
        },
        *cmd);
    if (answer) {
        answer_log.note(peer, *answer);
        return status_message(*answer);
    }
    if (queued) return std::nullopt;
    refusal_log.note(peer, "comando rifiutato: coda dei comandi piena");
    return status_message("Comando rifiutato: troppi comandi in attesa, riprova");
}

std::optional<std::string> Hub::band_command(const std::string& name, const std::string& peer) {
    const Band* b = band_named(name);
    if (!b) return std::nullopt;
    std::optional<Json> rec;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        if (const Json* m = stored_memory(settings.values(), b->name)) rec = *m;
    }
    double dx = static_cast<double>(b->dx);
    long long centro = b->centro;
    std::string said;
    if (rec) {
        // A hand-edited memory goes through the checks of the dx and lo
        // commands; a damaged one gives way to the band's presets.
        Json dx_cmd = Json{{"cmd", "dx"}}, lo_cmd = Json{{"cmd", "lo"}};
        if (rec->is_object()) {
            if (auto it = rec->find("dx"); it != rec->end()) dx_cmd["hz"] = *it;
            if (auto it = rec->find("centro"); it != rec->end()) lo_cmd["hz"] = *it;
        }
        Intake dx_in = check_command(dx_cmd), lo_in = check_command(lo_cmd);
        const auto* dx_ok = std::get_if<ClientCommand>(&dx_in);
        const auto* lo_ok = std::get_if<ClientCommand>(&lo_in);
        if (dx_ok && lo_ok) {
            dx = std::get<DxCmd>(*dx_ok).hz;
            centro = std::get<LoCmd>(*lo_ok).hz;
        } else {
            const Refusal* r = dx_ok ? std::get_if<Refusal>(&lo_in) : std::get_if<Refusal>(&dx_in);
            refusal_log.note(peer, fmt::format("memoria {} m danneggiata: {}", b->name,
                                               r ? r->log : "non è un oggetto"));
            said = fmt::format("Memoria {} m danneggiata: uso i valori predefiniti della banda",
                               b->name);
        }
    }
    // The DX goes first, so the DSP thread applies it before the centre
    // report that a retune brings.
    queue_command(DxCmd{dx});
    if (src.is_live()) {
        src.set_lo(centro);
    } else {
        if (!said.empty()) said += " · ";
        said += "In riproduzione la frequenza centrale non si cambia: imposto solo il DX";
    }
    if (said.empty()) return std::nullopt;
    return said;
}

std::string Hub::save_command() {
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
    if (stored) settings_changed = true;
    return text;
}

}  // namespace varnel
