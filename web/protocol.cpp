/*
 * Builds what goes out to the clients and takes apart what comes in from them. Rows and audio are
 * packed byte by byte into strings, while events and status texts become Json objects. An incoming
 * text goes through parse_command, then command_name and require_field pick members out of the
 * object, and the take_ functions convert one value each. Text that cannot be parsed gives an
 * empty optional, whereas a value that cannot be converted ends in cannot_take, which throws an
 * Error quoting it.
 */
#include "web/protocol.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "dsp/rounding.h"
#include "platform/error.h"

namespace varnel {

namespace {

// Shifting rather than copying memory fixes the byte order whatever the host's: 258 goes out as 02
// 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_f64(std::string& out, double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool is_decimal_number(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t whole = digits();
    size_t frac = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac = digits();
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." and "+" do not.
    if (whole + frac == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // The whole text must be used up, so "1.5x" is refused.
    return i == s.size();
}

// Deepest nesting of arrays and objects, stopping early once past `limit`.
int nesting_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    // Brackets inside strings do not count, and an escaped quote does not end a string. Surplus
    // closing brackets can take depth below zero, but no valid JSON has them, so the parser
    // refuses such text later.
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Being noreturn, it lets the take_ functions break out of their switch to a refusal without a
// return value after it.
[[noreturn]] void cannot_take(const Json& v, const char* as) {
    throw Error(fmt::format("valore {} non utilizzabile come {}", dump_wire(v), as));
}

}  // namespace

namespace {

// The two overloads let one template serve rows held directly and rows held by pointer; the
// pointer must not be null.
const WaterfallRow& row_of(const WaterfallRow& r) {
    return r;
}
const WaterfallRow& row_of(const SharedRow& r) {
    return *r;
}

// The rows message of live rows and of history rows alike.
template <class Row>
std::string build_rows_message(std::span<const Row> rows) {
    // Both checks come before the first byte is written. The one width in the header is all a
    // reader has to cut the levels into rows.
    if (rows.empty()) throw Error("messaggio della cascata senza righe");
    const size_t width = row_of(rows.front()).levels.size();
    for (const auto& r : rows)
        if (row_of(r).levels.size() != width)
            throw Error("righe della cascata di larghezze diverse in un messaggio");
    std::string out;
    out.reserve(ROWS_HEADER + rows.size() * width);
    out += static_cast<char>(ROWS_KIND);
    put_f64(out, row_of(rows.front()).t);
    put_u32(out, static_cast<std::uint32_t>(rows.size()));
    put_u32(out, static_cast<std::uint32_t>(width));
    for (const auto& r : rows)
        out.append(reinterpret_cast<const char*>(row_of(r).levels.data()), width);
    return out;
}

}  // namespace

std::string rows_message(std::span<const WaterfallRow> rows) {
    return build_rows_message(rows);
}

// Only a view of the rows is kept, so the array behind the span must outlive the last call of
// next().
RowsPieces::RowsPieces(std::span<const SharedRow> rows, size_t max_rows)
    : rest_(rows), max_rows_(std::max<size_t>(max_rows, 1)) {}

std::optional<std::string> RowsPieces::next() {
    if (rest_.empty()) return std::nullopt;
    // The leading run: at most max_rows_ rows, all of the first row's width.
    const size_t width = rest_.front()->levels.size();
    // Starting at 1 makes each call use up at least one row. Widths 4, 4, 8 with max_rows 2 give a
    // message of two rows, then one of a single row.
    size_t n = 1;
    while (n < rest_.size() && n < max_rows_ && rest_[n]->levels.size() == width) ++n;
    std::string msg = build_rows_message(rest_.first(n));
    rest_ = rest_.subspan(n);
    return msg;
}

std::string audio_message(std::span<const AudioBlock> blocks) {
    size_t n = 0;
    // Counting the samples first lets the string be reserved once, at two bytes a sample.
    for (const auto& b : blocks) n += b.size();
    std::string out;
    out.reserve(AUDIO_HEADER + 2 * n);
    out += static_cast<char>(AUDIO_KIND);
    out.append(8, '\0');
    for (const auto& b : blocks)
        for (std::int16_t s : b) {
            // The unsigned copy keeps the bit pattern and makes the shift free of sign: -2 becomes
            // 0xFFFE and goes out as FE FF.
            auto u = static_cast<std::uint16_t>(s);
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        }
    return out;
}

Json word_record(const WordEvent& e) {
    Json j = Json::object();
    j["t"] = round_decimals(e.t, 2);
    j["f"] = round_decimals(e.f, 1);
    j["w"] = e.w;
    j["dx"] = e.dx;
    j["fa"] = round_decimals(e.fa, 1);
    return j;
}

Json listen_record(const ListenEvent& e) {
    Json j = Json::object();
    j["t"] = round_decimals(e.t, 2);
    j["f"] = round_decimals(e.f, 1);
    j["fa"] = round_decimals(e.fa, 1);
    return j;
}

Json ev_message(std::span<const WordEvent> words, std::span<const ListenEvent> listen) {
    // Made an array at once, because a default Json is null and would go out as null when the span
    // is empty.
    Json w = Json::array();
    for (const auto& e : words) w.push_back(word_record(e));
    Json l = Json::array();
    for (const auto& e : listen) l.push_back(listen_record(e));
    Json j = Json::object();
    j["type"] = "ev";
    j["words"] = std::move(w);
    j["listen"] = std::move(l);
    return j;
}

Json status_message(std::string_view text) {
    Json j = Json::object();
    j["type"] = "status";
    j["text"] = std::string(text);
    return j;
}

std::optional<Json> parse_command(std::string_view text) {
    // Has to run before the parse, so that a value nested too deep never comes into being. 64
    // levels pass, a 65th does not.
    if (nesting_depth(text, MAX_COMMAND_DEPTH) > MAX_COMMAND_DEPTH) return std::nullopt;
    // The last argument turns exceptions off: bad input comes back as a discarded value, tested
    // below.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<std::string> command_name(const Json& msg) {
    if (!msg.is_object()) throw Error("il comando non è un oggetto JSON");
    auto it = msg.find("cmd");
    if (it == msg.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The result refers into `msg`, which must stay alive as long as it is used.
const Json& require_field(const Json& msg, std::string_view name) {
    if (!msg.is_object()) throw Error("il comando non è un oggetto JSON");
    auto it = msg.find(std::string(name));
    if (it == msg.end()) throw Error(fmt::format("manca il campo {}", name));
    return *it;
}

double take_float(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer:
            // Whole numbers beyond 2^53 may be rounded to a neighbouring double.
            return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return static_cast<double>(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return v.get<double>();
        case Json::value_t::boolean:
            return v.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::string: {
            auto s = trim(v.get_ref<const std::string&>());
            // Checked before from_chars, which would itself accept "inf" and "nan".
            if (!is_decimal_number(s)) break;
            bool plus = s.front() == '+';
            // from_chars takes a leading minus but no plus.
            if (plus) s.remove_prefix(1);
            double r = 0.0;
            auto res = std::from_chars(s.data(), s.data() + s.size(), r);
            // A number too large for a double, such as "1e999", is reported in ec and refused.
            if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(r)) break;
            return r;
        }
        default:
            break;
    }
    cannot_take(v, "numero");
}

long long take_int(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(LLONG_MAX)) break;
            return static_cast<long long>(u);
        }
        case Json::value_t::number_float: {
            // Truncation gives -2 for -2.7. The range test is written negated so that NaN, which
            // fails every comparison, is refused before the cast, undefined for such values.
            double d = std::trunc(v.get<double>());
            // -2^63 is exact in a double; 2^63 is the first value out of range.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
            return static_cast<long long>(d);
        }
        case Json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            auto s = trim(v.get_ref<const std::string&>());
            if (!s.empty() && s.front() == '+') {
                s.remove_prefix(1);
                // Without this "+-5" would lose its plus and be taken as -5.
                if (!s.empty() && s.front() == '-') break;
            }
            if (s.empty()) break;
            long long r = 0;
            auto res = std::from_chars(s.data(), s.data() + s.size(), r);
            // Reading stops at the first character that is no digit, so the string "12.5" is
            // refused although the number 12.5 gives 12.
            if (res.ec != std::errc() || res.ptr != s.data() + s.size()) break;
            return r;
        }
        default:
            break;
    }
    cannot_take(v, "numero intero");
}

std::string take_text(const Json& v) {
    switch (v.type()) {
        // Strings need their own case, since dump_wire would add quotes and escapes.
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        default:
            return dump_wire(v);
    }
}

bool take_bool(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            // Only emptiness counts, so "0" is on as well.
            return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !v.empty();
        default:
            return false;
    }
}

}  // namespace varnel
