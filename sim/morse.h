#pragma once
// Morse timing: text and speed to key-down intervals, the PARIS standard
// (a word of 50 dots): dot 1, dash 3, gap inside a character 1, between
// characters 3, between words 7.
#include <string_view>
#include <vector>

#include "sim/rng.h"

namespace varnel::sim {

// One key-down stretch, seconds. The key is down for on_s <= t < off_s.
struct KeyInterval {
    double on_s = 0.0;
    double off_s = 0.0;
};

// Length of one dot at a speed in words per minute.
constexpr double dot_seconds(double wpm) {
    return 1.2 / wpm;
}

// Dots and dashes of a character (".-" for 'A', case-insensitive), or an
// empty view for a character Morse has no sign for.
std::string_view morse_pattern(char c);

// Length of a text in dots, including the word gap that closes its last word
// ("PARIS" = 50). Characters without a sign are skipped; runs of blanks are
// one word gap.
int morse_units(std::string_view text);

// Key-down intervals of a text sent at wpm, the first key-down at start_s.
std::vector<KeyInterval> keying(std::string_view text, double wpm, double start_s = 0.0);

// How an operator's hand departs from perfect timing. Lengths are in dots;
// the jitters are relative standard deviations drawn afresh for every
// element and gap. The defaults are a perfect keyer: keying() exactly.
struct Fist {
    double element_jitter = 0.0;  // marks: a bug or a straight key wobbles them
    double gap_jitter = 0.0;      // spaces: uneven even with a paddle keyer
    double dash_dots = 3.0;       // heavy or light weighting
    double letter_gap_dots = 3.0;
    double word_gap_dots = 7.0;  // many operators leave far more than 7
};

// keying() by a human hand. A mark or gap never falls below 0.3 dot however
// large the jitter, so a sign stays a sign. With a perfect Fist it draws
// nothing from rng and returns keying(text, wpm, start_s).
std::vector<KeyInterval> keying(std::string_view text, double wpm, double start_s, const Fist& fist,
                                Rng& rng);

}  // namespace varnel::sim
