#pragma once
// rigctld's plain text protocol, as far as Varnel speaks it: the address of
// the daemon and the reading of its answers. Pure functions, no I/O.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace varnel {

// Where rigctld listens: "host:port" ("[::1]:4532" for an IPv6 address).
struct RigAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string text() const;  // back in "host:port" form
};

// Longest host accepted: a DNS name is at most 253 characters.
inline constexpr std::size_t MAX_RIG_HOST = 253;

// Reads "host:port": a host name (letters, digits, '-' and '.') or an IP
// address, then a port 1..65535. Throws varnel::Error with an Italian text
// that names what is wrong.
RigAddress parse_rig_address(std::string_view text);

// The Italian meaning of a Hamlib error code as rigctld reports it in
// "RPRT n" (n negative); unknown codes are named by their number.
std::string rig_error_text(int code);

// rigctld answered "RPRT n" with n not 0: the radio or the daemon refused.
struct RigRefusal : Error {
    explicit RigRefusal(int c) : Error(rig_error_text(c)), code(c) {}
    int code;
};

// One line of an answer: "RPRT n" gives n; anything else gives nothing.
// A line that starts with "RPRT" but holds no whole number is no answer
// at all: throws varnel::Error.
bool is_report(std::string_view line, int& code);

// The highest frequency taken from the radio, Hz: above every amateur
// transceiver's range, and far below values that would overflow a tuning.
inline constexpr double MAX_RIG_HZ = 100e9;

// A frequency line ("14025000" or "14025000.000000"): Hz, 0 to MAX_RIG_HZ;
// throws varnel::Error otherwise.
double parse_rig_hz(std::string_view line);

// The two lines of the split answer: "0" or "1", then the TX VFO's name
// (letters and digits only); throws varnel::Error otherwise.
struct RigSplit {
    bool on = false;
    std::string tx_vfo;
};
RigSplit parse_rig_split(std::string_view on_line, std::string_view vfo_line);

}  // namespace varnel
