/*
 * Checks and converts the text used with rigctld: the host:port address, "RPRT" result lines,
 * frequencies and the split state. Bad input is thrown as Error with an Italian text, so a caller
 * never receives a half-read value. Numbers go through from_chars and must fill their whole field,
 * so trailing characters are refused. No state is kept between calls.
 */
#include "rig/rigctl.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/error.h"

namespace varnel {

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// Tests single characters, not the structure of the address. A zone suffix such as "%eth0" is
// refused because of its '%'.
bool ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

// Returns a view into the caller's text, which must outlive it. The '\r' matters because the link
// cuts lines at '\n' only.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

}  // namespace

// The brackets keep the port apart from the address's own colons: "::1" with 4532 gives
// "[::1]:4532", which parse_rig_address() reads back.
std::string RigAddress::text() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

RigAddress parse_rig_address(std::string_view text) {
    // The last colon is the separator, so "[::1]:4532" splits into "[::1]" and "4532". Without
    // brackets, "::1:4532" leaves the host "::1", which host_char() refuses for its colons.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw Error("indirizzo della radio senza porta: scrivi host:porta (es. 127.0.0.1:4532)");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    bool v6 = false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        v6 = true;
    }
    bool host_ok = !host.empty() && host.size() <= MAX_RIG_HOST;
    for (char c : host) host_ok = host_ok && (v6 ? ipv6_char(c) : host_char(c));
    if (host_ok && !v6) host_ok = host.front() != '-' && host.front() != '.';
    if (!host_ok)
        throw Error("nome della radio non valido: scrivi host:porta (es. 127.0.0.1:4532)");
    // Parsed wider than the 16-bit result, so that 70000 is caught by the range check instead of
    // being cut to another port by the cast. Signs and leading spaces do not parse.
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value < 1 ||
        value > 65535)
        throw Error("porta della radio non valida: deve essere tra 1 e 65535");
    return {std::string(host), static_cast<std::uint16_t>(value)};
}

std::string rig_error_text(int code) {
    // Hamlib's error codes, as rigctld sends them negated after "RPRT".
    switch (code) {
        case -1:
            return "valore non valido";
        case -2:
            return "configurazione non valida";
        case -3:
            return "memoria esaurita";
        case -4:
            return "funzione non disponibile su questa radio";
        case -5:
            return "la radio non risponde";
        case -6:
            return "errore di comunicazione con la radio";
        case -7:
            return "errore interno di rigctld";
        case -8:
            return "errore di protocollo con la radio";
        case -9:
            return "comando rifiutato dalla radio";
        case -10:
            return "risposta troncata";
        case -11:
            return "funzione non disponibile";
        case -12:
            return "VFO non disponibile";
        case -13:
            return "errore sul bus della radio";
        case -14:
            return "bus della radio occupato";
        case -15:
            return "argomento non valido";
        case -16:
            return "VFO non valido";
        case -17:
            return "valore fuori dai limiti della radio";
        default:
            return fmt::format("errore {}", code);
    }
}

// False means an ordinary data line and leaves `code` untouched. "RPRT -9\r" gives true with -9,
// while "RPRT x" throws, so that a damaged report is not mistaken for data.
bool is_report(std::string_view line, int& code) {
    line = trim(line);
    if (line.substr(0, 4) != "RPRT") return false;
    std::string_view n = trim(line.substr(4));
    int v = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (n.empty() || ec != std::errc() || p != n.data() + n.size())
        throw Error("risposta non valida dalla radio");
    code = v;
    return true;
}

double parse_rig_hz(std::string_view line) {
    line = trim(line);
    double v = 0;
    // from_chars also accepts "inf" and "nan". A NaN would pass both range comparisons, since each
    // is false for it, hence the isfinite test. Zero is accepted.
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (line.empty() || ec != std::errc() || p != line.data() + line.size() || !std::isfinite(v) ||
        v < 0 || v > MAX_RIG_HZ)
        throw Error("frequenza non valida dalla radio");
    return v;
}

RigSplit parse_rig_split(std::string_view on_line, std::string_view vfo_line) {
    on_line = trim(on_line);
    vfo_line = trim(vfo_line);
    if (on_line != "0" && on_line != "1") throw Error("stato dello split non valido dalla radio");
    // The name goes back to rigctld inside the "S 1 ..." command, so only letters and digits are
    // let through: a space or a line end would change the command. It is required even when split
    // is off.
    bool ok = !vfo_line.empty() && vfo_line.size() <= 16;
    for (char c : vfo_line)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (!ok) throw Error("VFO di trasmissione non valido dalla radio");
    return {on_line == "1", std::string(vfo_line)};
}

}  // namespace varnel
