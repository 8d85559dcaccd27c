/*
 * Turns text into key-down intervals in seconds. One walk lays the table's patterns out on a
 * whole-number grid of dots, and both the message length and the exact keying come from it. The
 * keying with a Fist repeats the same walk in seconds, because its lengths vary, and hands over to
 * the exact one when the fist is perfect. Characters without a pattern are skipped in both.
 */
#include "sim/morse.h"

#include <algorithm>
#include <array>
#include <utility>

namespace varnel::sim {
namespace {

constexpr std::array<std::pair<char, std::string_view>, 48> TABLE{{
    {'A', ".-"},     {'B', "-..."},    {'C', "-.-."},   {'D', "-.."},    {'E', "."},
    {'F', "..-."},   {'G', "--."},     {'H', "...."},   {'I', ".."},     {'J', ".---"},
    {'K', "-.-"},    {'L', ".-.."},    {'M', "--"},     {'N', "-."},     {'O', "---"},
    {'P', ".--."},   {'Q', "--.-"},    {'R', ".-."},    {'S', "..."},    {'T', "-"},
    {'U', "..-"},    {'V', "...-"},    {'W', ".--"},    {'X', "-..-"},   {'Y', "-.--"},
    {'Z', "--.."},   {'0', "-----"},   {'1', ".----"},  {'2', "..---"},  {'3', "...--"},
    {'4', "....-"},  {'5', "....."},   {'6', "-...."},  {'7', "--..."},  {'8', "---.."},
    {'9', "----."},  {'/', "-..-."},   {'?', "..--.."}, {'.', ".-.-.-"}, {',', "--..--"},
    {'=', "-...-"},  {'+', ".-.-."},   {'-', "-....-"}, {'(', "-.--."},  {')', "-.--.-"},
    {':', "---..."}, {'\'', ".----."}, {'@', ".--.-."},
}};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks the text in dot units and calls on(start_unit, length_units) for every
// element; returns the total length including the closing word gap.
template <class OnElement>
int walk(std::string_view text, OnElement&& on) {
    // "E T" puts E at 0 and T at 8, after one dot and a gap of 7; T ends at 11 and the total is
    // 18.
    int u = 0;
    bool in_word = false;   // a character has been sent since the last word gap
    bool need_gap = false;  // blanks seen after the current word
    for (char c : text) {
        if (is_blank(c)) {
            // Blanks before the first sign add nothing, and a run of blanks makes a single word
            // gap.
            need_gap = in_word;
            continue;
        }
        const std::string_view p = morse_pattern(c);
        // Skipped before any gap is added, so an unknown character between blanks does not double
        // the word gap.
        if (p.empty()) continue;
        if (in_word) u += need_gap ? 7 : 3;
        need_gap = false;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (i > 0) u += 1;
            const int len = p[i] == '-' ? 3 : 1;
            on(u, len);
            u += len;
        }
        in_word = true;
    }
    // Zero means that nothing can be sent; CwStation refuses such messages.
    return in_word ? u + 7 : 0;
}

}  // namespace

std::string_view morse_pattern(char c) {
    const char k = upper(c);
    for (const auto& [ch, pattern] : TABLE)
        if (ch == k) return pattern;
    return {};
}

int morse_units(std::string_view text) {
    return walk(text, [](int, int) {});
}

std::vector<KeyInterval> keying(std::string_view text, double wpm, double start_s) {
    const double dot = dot_seconds(wpm);
    std::vector<KeyInterval> out;
    walk(text, [&](int start_u, int len_u) {
        // Both ends are computed from whole dot counts, so rounding does not add up along a long
        // message.
        out.push_back({start_s + start_u * dot, start_s + (start_u + len_u) * dot});
    });
    return out;
}

std::vector<KeyInterval> keying(std::string_view text, double wpm, double start_s, const Fist& fist,
                                Rng& rng) {
    const bool perfect = fist.element_jitter == 0.0 && fist.gap_jitter == 0.0 &&
                         fist.dash_dots == 3.0 && fist.letter_gap_dots == 3.0 &&
                         fist.word_gap_dots == 7.0;
    // Gives exactly the intervals of the plain version and leaves the generator untouched.
    if (perfect) return keying(text, wpm, start_s);
    const double dot = dot_seconds(wpm);
    auto vary = [&](double dots, double jitter) {
        // Without jitter no random number is drawn.
        if (jitter <= 0.0) return dots * dot;
        // The floor of 0.3 dots keeps every length positive and the intervals in order: a dot with
        // jitter 0.2 and a draw of -4 would be 0.2 dots and becomes 0.3.
        return std::max(0.3, dots * (1.0 + jitter * rng.normal_pair().first)) * dot;
    };
    std::vector<KeyInterval> out;
    // A running time, so a stretched element or gap delays all that follows.
    double t = start_s;
    bool in_word = false, need_gap = false;
    for (char c : text) {
        if (is_blank(c)) {
            need_gap = in_word;
            continue;
        }
        const std::string_view p = morse_pattern(c);
        if (p.empty()) continue;
        if (in_word)
            t += vary(need_gap ? fist.word_gap_dots : fist.letter_gap_dots, fist.gap_jitter);
        need_gap = false;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (i > 0) t += vary(1.0, fist.gap_jitter);
            const double len = vary(p[i] == '-' ? fist.dash_dots : 1.0, fist.element_jitter);
            out.push_back({t, t + len});
            t += len;
        }
        in_word = true;
    }
    return out;
}

}  // namespace varnel::sim
