#include "dsp/morse.h"

#include <algorithm>

namespace varnel {

namespace {

// A symbol of up to 7 elements as the number 1 followed by its elements as
// bits (dash = 1): unique per symbol and below 256.
constexpr int MAX_ELEMENTS = 7;

constexpr int symbol_code(std::string_view sym) {
    int code = 1;
    for (char c : sym) code = code * 2 + (c == '-' ? 1 : 0);
    return code;
}

struct CodeTable {
    std::array<std::string_view, 256> ch{};
    constexpr CodeTable() {
        for (auto& e : ch) e = UNKNOWN_MARK;
        for (const auto& m : MORSE) ch[symbol_code(m.code)] = m.ch;
    }
};

constexpr CodeTable CODES;

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Bytes of the UTF-8 character that starts with byte c (1 for a stray
// continuation byte, so a malformed word is still walked to its end).
std::size_t char_bytes(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

template <class F>
void for_each_char(std::string_view w, F f) {
    for (std::size_t i = 0; i < w.size();) {
        std::size_t n = std::min(char_bytes(static_cast<unsigned char>(w[i])), w.size() - i);
        f(w.substr(i, n));
        i += n;
    }
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view c) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

// The part of CALL_RE after its prefix: \d{1,2}[A-Z]{1,4}(?:/[A-Z0-9]+)?$.
// It is deterministic because each run must end where the next class
// begins.
bool call_rest(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i < 1 || i > 2) return false;
    std::size_t j = i;
    while (j < s.size() && is_upper(s[j])) ++j;
    if (j - i < 1 || j - i > 4) return false;
    if (j == s.size()) return true;
    if (s[j] != '/' || j + 1 == s.size()) return false;
    for (std::size_t x = j + 1; x < s.size(); ++x)
        if (!is_upper(s[x]) && !is_digit(s[x])) return false;
    return true;
}

}  // namespace

std::string_view morse_char(std::string_view sym) {
    if (sym.empty() || sym.size() > MAX_ELEMENTS) return UNKNOWN_MARK;
    for (char c : sym)
        if (c != '.' && c != '-') return UNKNOWN_MARK;
    return CODES.ch[symbol_code(sym)];
}

std::size_t word_length(std::string_view w) {
    std::size_t n = 0;
    for_each_char(w, [&](std::string_view) { ++n; });
    return n;
}

bool is_call(std::string_view w) {
    // The prefix alternatives are one or two characters long; try each.
    if (w.size() >= 1 && is_upper(w[0]) && call_rest(w.substr(1))) return true;
    if (w.size() >= 2) {
        char a = w[0], b = w[1];
        bool two = (is_upper(a) && is_upper(b)) || (is_digit(a) && is_upper(b)) ||
                   (is_upper(a) && is_digit(b));
        if (two && call_rest(w.substr(2))) return true;
    }
    return false;
}

double noise_fraction(std::string_view w) {
    std::size_t n = 0, noisy = 0;
    for_each_char(w, [&](std::string_view c) {
        ++n;
        if (contains(NOISE, c)) ++noisy;
    });
    return n == 0 ? 0.0 : static_cast<double>(noisy) / static_cast<double>(n);
}

bool is_junk(std::string_view w) {
    if (contains(KEEP, w)) return false;
    double nf = noise_fraction(w);
    if (is_call(w) && nf < 0.75) return false;
    if (w.find(UNKNOWN_MARK) != std::string_view::npos && word_length(w) <= 3) return true;
    return nf >= 0.6;
}

}  // namespace varnel
