/*
 * Turns a Json value into text with one recursive writer, write(), which appends to a single
 * string and is entered through dump_wire for the one-line form and dump_pretty for the indented
 * one. Strings and object keys pass through append_string, which decodes UTF-8 one code point at a
 * time and writes it back as ASCII. Floating values pass through format_double, which takes the
 * digits of std::to_chars and sets the point or exponent itself. No state is kept between calls.
 */
#include "web/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace varnel {

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    // -0.0 == 0.0 holds, so the sign of a zero can only be read with signbit.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form, e.g. "-1.249847412109375e+05".
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that read back exactly. A
    // double needs at most 24 characters in this form, so 64 bytes suffice.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    // atoi needs a terminated string, hence the copy, and takes the sign itself: "+05" gives 5.
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
        return out;
    }
    // Three layouts follow. 0.00025 has digits "25" and point -3, so three zeros come first; 96000
    // has digits "96" and point 5, so three zeros and ".0" come after; 124984.7412109375 has point
    // 6, which falls inside its digits.
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    }
    return out;
}

namespace {

void append_u(std::string& out, unsigned unit) {
    out += fmt::format("\\u{:04x}", unit);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns 0xFFFD and skips one byte when the sequence is not valid.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length. A continuation byte (10xxxxxx) or a byte
    // from 0xF8 up gives 0 and is refused.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((c >> 6) != 2) {
            // Only the lead byte is skipped, so the byte that broke the sequence is decoded
            // afresh: after 0xC3 a quote still reaches append_string as a quote and is escaped.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80 decode
    // to 0, below the 0x80 that two bytes must reach.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (cp < 0x20) {
                    append_u(out, cp);
                } else if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x10000) {
                    append_u(out, cp);
                } else {
                    char32_t v = cp - 0x10000;
                    append_u(out, 0xD800 + (v >> 10));
                    append_u(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

namespace {

void write(std::string& out, const Json& v, std::string_view eol, int depth, bool pretty) {
    auto newline = [&](int d) {
        out += eol;
        out.append(static_cast<size_t>(d), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += format_double(v.get<double>());
            break;
        case Json::value_t::string:
            append_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                // The pretty form drops the blank, as the line end follows the comma directly.
                if (!first) out += pretty ? "," : ", ";
                if (pretty) newline(depth + 1);
                write(out, e, eol, depth + 1, pretty);
                first = false;
            }
            // An empty container gets no line end, so it stays "[]" or "{}" in both forms.
            if (pretty && !v.empty()) newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, e] : v.items()) {
                if (!first) out += pretty ? "," : ", ";
                if (pretty) newline(depth + 1);
                append_string(out, key);
                out += ": ";
                write(out, e, eol, depth + 1, pretty);
                first = false;
            }
            if (pretty && !v.empty()) newline(depth);
            out += '}';
            break;
        }
        // These two kinds have no JSON notation; null keeps the output parseable.
        case Json::value_t::binary:
        case Json::value_t::discarded:
            out += "null";
            break;
    }
}

}  // namespace

std::string dump_wire(const Json& value) {
    std::string out;
    write(out, value, "", 0, false);
    return out;
}

std::string dump_pretty(const Json& value, std::string_view eol) {
    std::string out;
    write(out, value, eol, 0, true);
    return out;
}

}  // namespace varnel
