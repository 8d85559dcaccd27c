// The transceiver side of the Hub: the commands tx and segui, the rig message,
// and following the radio's RX frequency.
#include "app/rig.h"

#include <cmath>

#include <fmt/format.h>

#include "app/hub.h"
#include "web/protocol.h"

namespace varnel {

namespace {

constexpr const char* NO_RIG = "Nessuna radio configurata: avvia Varnel con --rig host:porta";

}  // namespace

// The first failing check gives the text: configuration, form of the value, band, then connection.
// It works only on the copied context, so it needs no lock.
std::variant<double, std::string> check_tx(const Json& c, const TxContext& ctx) {
    if (!ctx.rig_set) return std::string(NO_RIG);
    auto f = c.find("f");
    if (f == c.end() || !f->is_number())
        return std::string("Comando tx: \"f\" deve essere la frequenza di trasmissione in Hz");
    const double hz = f->get<double>();
    // A NaN would pass the band test below, since both of its comparisons are false for it.
    if (!std::isfinite(hz))
        return std::string("Comando tx: \"f\" deve essere la frequenza di trasmissione in Hz");
    if (!ctx.fs || !ctx.center)
        return std::string("TX non impostato: la banda ricevuta non è ancora nota");
    // With a centre of 21025000 and a rate of 96000, the accepted range is 20927000 to 21123000
    // Hz, both ends included.
    const double lo = *ctx.center - *ctx.fs / 2 - TX_MARGIN_HZ;
    const double hi = *ctx.center + *ctx.fs / 2 + TX_MARGIN_HZ;
    if (hz < lo || hz > hi)
        return fmt::format("TX non impostato: {:.1f} kHz è fuori dalla banda ricevuta",
                           hz / 1000.0);
    // Tested last, so a frequency outside the band is reported as such even while the radio is
    // disconnected.
    if (!ctx.connected) return std::string("Radio non collegata: TX non impostato");
    return hz;
}

std::variant<bool, std::string> check_segui(const Json& c, bool rig_set) {
    if (!rig_set) return std::string(NO_RIG);
    auto on = c.find("on");
    if (on == c.end() || !on->is_boolean())
        return std::string("Comando segui: \"on\" deve essere true o false");
    return on->get<bool>();
}

// ---------------------------------------------------------------- Hub side

void Hub::start_rig() {
    std::optional<std::string> text;
    // Filled under the lock and saved after its release, so that saving does not hold up the other
    // threads.
    std::optional<Settings::Snapshot> copy;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        if (args.rig) {
            settings.set("rig", *args.rig);
            copy = settings.snapshot();
        }
        text = settings.text("rig");
    }
    if (copy) save(*copy);
    // Empty text counts as no radio, so an empty --rig overrides a stored address.
    if (!text || text->empty()) return;
    RigAddress address;
    try {
        address = parse_rig_address(*text);
    } catch (const std::exception& e) {
        on_status(
            fmt::format("Radio non collegata: impostazione \"rig\" non valida ({})", e.what()));
        // `rig` stays null, so tx and segui are then refused with NO_RIG.
        return;
    }
    rig = std::make_unique<RigLink>(
        address, [this](const RigState& s) { on_rig_state(s); },
        [this](const std::string& t) { on_status(t); });
    // Started only once `rig` is set, because a state report leads to rig_msg, which reads the
    // address from it.
    rig->start();
}

void Hub::on_rig_state(const RigState& s) {
    std::optional<double> follow_to;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        rig_state = s;
        // Only a change of the radio's RX moves the DX, so a DX chosen on
        // the page stays until the operator turns the radio's dial.
        if (s.rx_hz && s.rx_hz != rig_rx_seen_ && settings.boolean("segui") &&
            inside_span(*s.rx_hz) && s.rx_hz != dx_abs)
            follow_to = s.rx_hz;
        // Updated on every report, even when the DX does not follow, so a dial change made while
        // segui was off is not acted on later. A report without RX clears it, and the next
        // frequency counts as a change.
        rig_rx_seen_ = s.rx_hz;
        post_json(rig_msg());
    }
    if (follow_to) queue_command(DxCmd{*follow_to});
}

// Stricter than check_tx: no margin is added, so 96000 around 21025000 gives 20977000 to 21073000
// Hz. Before the first rate report nothing is inside.
bool Hub::inside_span(double hz) {
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!fs || !center) return false;
    return hz >= *center - *fs / 2 && hz <= *center + *fs / 2;
}

Json Hub::rig_msg() {
    // Callers here already hold this lock; it is recursive, so taking it again does not deadlock.
    std::lock_guard<std::recursive_mutex> g(lock);
    Json m = Json::object();
    m["type"] = "rig";
    m["addr"] = rig ? rig->address().text() : std::string();
    m["connected"] = rig_state.connected;
    m["rx"] = rig_state.rx_hz ? Json(*rig_state.rx_hz) : Json(nullptr);
    m["tx"] = rig_state.tx_hz ? Json(*rig_state.tx_hz) : Json(nullptr);
    m["split"] = rig_state.split;
    m["segui"] = settings.boolean("segui");
    m["error"] = rig_state.fault.empty() ? Json(nullptr) : Json(rig_state.fault);
    return m;
}

std::optional<Json> Hub::tx_command(const Json& c) {
    TxContext ctx;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        ctx.rig_set = rig != nullptr;
        ctx.connected = rig && rig->connected();
        ctx.fs = fs;
        ctx.center = center;
    }
    auto checked = check_tx(c, ctx);
    if (auto* refusal = std::get_if<std::string>(&checked)) return status_message(*refusal);
    // `rig` cannot be null here, as check_tx has refused when rig_set was false.
    rig->set_tx(std::get<double>(checked));
    return std::nullopt;
}

std::optional<Json> Hub::segui_command(const Json& c) {
    auto checked = check_segui(c, rig != nullptr);
    if (auto* refusal = std::get_if<std::string>(&checked)) return status_message(*refusal);
    const bool on = std::get<bool>(checked);
    // Stored before the message is built, since rig_msg reads segui back from the settings.
    store("segui", on);
    std::optional<double> follow_to;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        // Turned on, the DX goes at once to where the radio listens.
        if (on && rig_state.rx_hz && inside_span(*rig_state.rx_hz) && rig_state.rx_hz != dx_abs)
            follow_to = rig_state.rx_hz;
        post_json(rig_msg());
    }
    if (follow_to) queue_command(DxCmd{*follow_to});
    return std::nullopt;
}

}  // namespace varnel
