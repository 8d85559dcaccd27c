#pragma once
// A tiny keyer for the decoder tests: Morse timing of a text at a speed, as
// key-down intervals in seconds (dot 1.2/WPM s, dash 3 dots, gaps of 1, 3
// and 7 dots).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/morse.h"

namespace varnel::test {

using Intervals = std::vector<std::pair<double, double>>;

inline Intervals keying(std::string_view text, double wpm, double start) {
    const double dot = 1.2 / wpm;
    Intervals out;
    double t = start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ') {
            t += 4 * dot;  // the letter gap already added makes 7
            continue;
        }
        std::string_view code;
        for (const auto& m : MORSE)
            if (m.ch.size() == 1 && m.ch[0] == c) code = m.code;
        for (std::size_t e = 0; e < code.size(); ++e) {
            double len = code[e] == '-' ? 3 * dot : dot;
            out.emplace_back(t, t + len);
            t += len + dot;
        }
        t += 2 * dot;  // letter gap: 3 dots after the last element
    }
    return out;
}

inline bool keyed_at(const Intervals& iv, double t) {
    for (const auto& [a, b] : iv)
        if (t >= a && t < b) return true;
    return false;
}

}  // namespace varnel::test
