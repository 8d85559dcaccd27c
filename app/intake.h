#pragma once
// The client commands as the event-loop thread reads them: every field is
// checked here (type, finite, range, size) before anything is queued or
// called, so that nothing a client sends can fail later on the DSP thread.
// Pure: no Hub, no lock, no I/O.
#include <string>
#include <variant>

#include "web/json.h"

namespace varnel {

// Commands for the DSP thread, applied in arrival order.
struct RateCmd {
    double fs, center;  // Hz
};
struct DxCmd {
    double hz;  // absolute DX frequency
};
struct BwCmd {
    double hz;  // DX audio filter width
};
struct SnrCmd {
    double v;  // min_snr
};
struct UpCmd {
    double lo, hi;  // kHz above the DX, as received (lo may exceed hi)
};
using HubCommand = std::variant<RateCmd, DxCmd, BwCmd, SnrCmd, UpCmd>;

// Commands carried out on the event-loop thread itself.
struct LoCmd {
    long long hz;  // centre of the live receiver
};
struct BandCmd {
    std::string name;
};
struct SaveCmd {};
struct SampleRateCmd {
    long long hz;  // nominal rate of the direct source
};
struct SwapCmd {
    bool on;
};
struct GuiCmd {};

using ClientCommand = std::variant<DxCmd, UpCmd, BwCmd, SnrCmd, LoCmd, BandCmd, SaveCmd,
                                   SampleRateCmd, SwapCmd, GuiCmd>;

// A command that is not carried out: `text` goes to the sender alone,
// `log` (the offending value cut short) to the log.
struct Refusal {
    std::string text;
    std::string log;
};

// A message without a `cmd` name, or with a name no command has: nothing to
// do and nothing to say (a newer page may send what this program ignores).
struct Ignored {};

using Intake = std::variant<Ignored, ClientCommand, Refusal>;

// Longest band name taken; the longest real one has three characters.
inline constexpr std::size_t MAX_BAND_NAME = 16;
// Characters of an offending value that reach a refusal text or the log.
inline constexpr std::size_t SHOWN_VALUE = 40;

// Checks one parsed client message completely.
Intake check_command(const Json& msg);

}  // namespace varnel
