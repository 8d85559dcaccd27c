/*
 * Compares the Host and Origin values of a request with the names the machine goes by, and makes
 * text printable for logs. split_host is the shared parser: host_of, host_allowed and
 * origin_allowed get from it a lower-case host and an optional port, or nullopt when the value is
 * malformed. machine_host_names expands bare machine names into a list in the form host_allowed
 * takes. Nothing is kept between calls.
 */
#include "web/access.h"

#include <algorithm>
#include <cctype>

#include "web/asio.h"

namespace varnel {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One to five digits, so "name:" with nothing after the colon is refused. The port stays text and
// its range is not checked.
bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

struct HostPort {
    std::string host;  // lower case, no brackets, no final dot
    std::string port;  // empty when absent
    // True when the host is an IP address rather than a name.
    bool literal = false;
};

// "name", "name:port", "1.2.3.4:port", "[v6]:port".
std::optional<HostPort> split_host(std::string_view v) {
    v = trim(v);
    if (v.empty()) return std::nullopt;
    HostPort hp;
    std::string_view rest;
    if (v.front() == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string inside(v.substr(1, close - 1));
        beast::error_code ec;
        asio::ip::make_address_v6(inside, ec);
        if (ec) return std::nullopt;
        hp.host = lower(inside);
        hp.literal = true;
        rest = v.substr(close + 1);
    } else {
        // An IPv6 address without brackets is refused: "::1" splits at its last colon, leaving ":"
        // as the name, which is_name_char rejects.
        auto colon = v.rfind(':');
        std::string_view name = colon == std::string_view::npos ? v : v.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : v.substr(colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char))
            return std::nullopt;
        hp.host = lower(name);
        while (!hp.host.empty() && hp.host.back() == '.') hp.host.pop_back();
        // A value made only of dots has nothing left by now.
        if (hp.host.empty()) return std::nullopt;
        beast::error_code ec;
        // The parse serves as a test: failing just means the host is a name.
        asio::ip::make_address_v4(hp.host, ec);
        hp.literal = !ec;
    }
    if (!rest.empty()) {
        // Also refuses stray text after the bracket, as in "[::1]x".
        if (rest.front() != ':' || !all_digits(rest.substr(1))) return std::nullopt;
        hp.port = std::string(rest.substr(1));
    }
    return hp;
}

}  // namespace

std::optional<std::string> host_of(std::string_view host_header) {
    auto hp = split_host(host_header);
    if (!hp) return std::nullopt;
    return hp->host;
}

bool host_allowed(std::string_view host_header, const std::vector<std::string>& names) {
    // Must come before split_host, which returns nullopt for a blank value.
    if (trim(host_header).empty()) return true;
    auto hp = split_host(host_header);
    if (!hp) return false;
    // Addresses and localhost pass whatever names holds; the port plays no part.
    if (hp->literal || hp->host == "localhost") return true;
    for (const auto& n : names) {
        // Brought to the same form as split_host's result, or "Box." would not equal "box".
        std::string name = lower(trim(n));
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (!name.empty() && name == hp->host) return true;
    }
    return false;
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header) {
    if (!origin) return true;
    std::string_view o = trim(*origin);
    auto sep = o.find("://");
    if (sep == std::string_view::npos) return false;  // "null" and the like
    std::string scheme = lower(o.substr(0, sep));
    auto from = split_host(o.substr(sep + 3));
    auto to = split_host(host_header);
    if (!from || !to) return false;
    std::string default_port;
    if (scheme == "http" || scheme == "ws")
        default_port = "80";
    else if (scheme == "https" || scheme == "wss")
        default_port = "443";
    else
        return false;
    const std::string from_port = from->port.empty() ? default_port : from->port;
    // The server speaks plain HTTP: a Host without port means 80.
    const std::string to_port = to->port.empty() ? "80" : to->port;
    return from->host == to->host && from_port == to_port;
}

std::vector<std::string> machine_host_names(const std::vector<std::string>& machine) {
    std::vector<std::string> out;
    for (const auto& n : machine) {
        if (n.empty()) continue;
        out.push_back(n);
        // "box" yields "box" and "box.local"; a name with a dot is kept as it is.
        if (n.find('.') == std::string::npos) out.push_back(n + ".local");
    }
    return out;
}

std::string loggable(std::string_view value, std::size_t max) {
    std::string out;
    for (char c : value.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (value.size() > max) out += "…";
    return out;
}

}  // namespace varnel
