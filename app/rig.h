#pragma once
// The transceiver commands of the page, checked whole where they are read:
// each gives its value or the Italian text that refuses it to the sender.
#include <optional>
#include <string>
#include <variant>

#include "web/json.h"

namespace varnel {

// How far outside the received span a TX frequency is still accepted (Hz):
// the caller may sit just beyond the band edge the waterfall shows.
inline constexpr double TX_MARGIN_HZ = 50000.0;

// What the tx command is checked against.
struct TxContext {
    bool rig_set = false;              // a transceiver is configured
    bool connected = false;            // and rigctld answers
    std::optional<double> fs, center;  // Hz; absent until the first rate report
};

// {"cmd": "tx", "f": HZ}: the TX frequency in Hz, or the refusal.
std::variant<double, std::string> check_tx(const Json& command, const TxContext& ctx);

// {"cmd": "segui", "on": BOOL}: on or off, or the refusal.
std::variant<bool, std::string> check_segui(const Json& command, bool rig_set);

}  // namespace varnel
