#pragma once
// Command line of `varnel` and the two start-up prompts for a recording.
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace varnel {

struct Args {
    std::optional<std::string> file;  // IQ recording to play
    std::optional<double> centro;     // kHz
    std::optional<double> dx;         // kHz
    int porta = 8073;
    std::optional<std::string> cartella;  // folder of the receiver's files
    bool extio = false;
    // SoapySDR device arguments ("driver=airspyhf", "" for the first found).
    std::optional<std::string> soapy;
    bool soapy_list = false;  // print the SoapySDR devices and end
    bool no_browser = false;
    std::optional<std::string> rig;  // rigctld's "host:port", checked
};

// A frequency option counts as absent when missing or 0.
inline bool given(const std::optional<double>& khz) {
    return khz && *khz != 0.0;
}

inline constexpr const char* APP = "Varnel";
inline constexpr const char* VERSION = "1.1";

// Parses argv. On -h the usage goes to `out` and the result is exit status 0;
// on an unknown argument or a value that does not convert, the usage and an
// error line go to `err` and the result is exit status 2.
std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

// Reads one prompt answer as kilohertz: blanks trimmed, commas taken as
// decimal points. Empty → nullopt inside the optional; not a number → nullopt.
// Returns {valid, value}: valid false means the answer was not a number.
struct Answer {
    bool valid = false;
    std::optional<double> khz;
};
Answer read_answer(const std::string& line);

// Asks for the recording's centre and DX frequencies on `in`/`out` and
// updates args. Call only when a recording is given, --centro is absent or
// 0 and standard input is an interactive terminal.
void ask_frequencies(Args& args, std::istream& in, std::ostream& out);

// Whether the prompts apply to these arguments (terminal test apart).
inline bool wants_prompts(const Args& a) {
    return a.file && !given(a.centro);
}

}  // namespace varnel
