/*
 * Checks Morse symbol lookup and the rules that judge decoded words: length, noise fraction,
 * callsign shape and junk. The junk verdicts combine a word's noise fraction with whether it is a
 * callsign, and the callsign matcher is itself compared with its regular expression.
 */
#include "dsp/morse.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace varnel {
namespace {

TEST(Morse, EveryTableCodeReadsBackItsCharacter) {
    std::set<std::string_view> codes;
    for (const auto& m : MORSE) {
        EXPECT_TRUE(codes.insert(m.code).second) << "code listed twice: " << m.code;
        EXPECT_EQ(morse_char(m.code), m.ch) << "code " << m.code;
    }
}

TEST(Morse, SymbolsOutsideTheTableGiveTheMark) {
    struct Case {
        std::string_view sym;
        std::string_view ch;
    };
    const Case cases[] = {
        {".-.-", "\u00B7"},     // in the table as the mark itself
        {"...-.-", "\u00B7"},   // six elements, not in the table
        {".......", "\u00B7"},  // seven elements
        {"--..--", "\u00B7"},  {"", "\u00B7"},  {"-....-", "\u00B7"},
        {"-----", "0"},        {"..--..", "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(morse_char(c.sym), c.ch) << "symbol '" << c.sym << "'";
}

TEST(Morse, WordLengthCountsTheMarkAsOneCharacter) {
    // The mark takes two bytes in UTF-8, so a plain byte count would give 3 here.
    EXPECT_EQ(word_length("A\u00B7"), 2u);
    EXPECT_EQ(word_length("5NN"), 3u);
    EXPECT_EQ(word_length(""), 0u);
}

TEST(Morse, NoiseFractionCountsRepeatsAndTheMark) {
    // The 5 and the mark make 2 of 4. Both S in SOS count, giving 2 of 3, while the repeated W in
    // W1AW adds nothing.
    EXPECT_DOUBLE_EQ(noise_fraction("5NN\u00B7"), 0.5);
    EXPECT_DOUBLE_EQ(noise_fraction("SOS"), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(noise_fraction("HH"), 1.0);
    EXPECT_DOUBLE_EQ(noise_fraction("W1AW"), 0.0);
}

// The hand-written matcher must agree with the pattern itself on every word
// of a small alphabet up to seven characters (letters, digits, the slash and
// one non-member).
TEST(Morse, CallMatcherAgreesWithThePattern) {
    const std::regex re{std::string(CALL_RE)};
    const std::string alphabet = "AZ09/?";
    std::string w;
    long checked = 0;
    // Visits the words depth first, lengths 0 to 7 over six characters: 6^0 + ... + 6^7 = 335923
    // words, so the final count check catches a walk that ended early. The lambda receives itself
    // as an argument to recurse, and returns void because ASSERT_EQ requires it.
    auto walk = [&](auto&& self, int depth) -> void {
        bool want = std::regex_match(w, re);
        ASSERT_EQ(is_call(w), want) << "word '" << w << "'";
        ++checked;
        if (depth == 7) return;
        for (char c : alphabet) {
            w.push_back(c);
            self(self, depth + 1);
            w.pop_back();
            // A failed ASSERT_EQ leaves only the innermost call, so each level checks here to stop
            // the whole walk at the first mismatch.
            if (HasFatalFailure()) return;
        }
    };
    walk(walk, 0);
    EXPECT_GT(checked, 300000);
}

TEST(Morse, CallShapes) {
    struct Case {
        std::string_view w;
        bool call;
    };
    const Case cases[] = {
        {"W1AW", true},    {"DL1ABC", true},   {"DL1ABC/P", true},   {"9A1AA", true},
        {"S51ABC", true},  {"3D2AG", true},    {"VP8/G3ABC", false}, {"DL1ABCDE", false},
        {"DL123A", false}, {"DL1ABC/", false}, {"W1", false},        {"5NN", false},
        {"ABC1D", false},  {"K1HTZ", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_call(c.w), c.call) << c.w;
}

TEST(Morse, JunkRulesInOrder) {
    struct Case {
        std::string_view w;
        bool junk;
        const char* why;
    };
    // TEST has noise fraction 1 yet is kept, so KEEP must win over the noise rule. AB with the
    // mark has only 1/3, below 0.6, so the mark rule alone makes it junk.
    const Case cases[] = {
        {"5NN", false, "KEEP"},
        {"TEST", false, "KEEP, although all its letters are noise"},
        {"EE", false, "KEEP"},
        {"5N", false, "KEEP"},
        {"S1HEB", false, "callsign with noise fraction 0.6, below 0.75"},
        {"SHEB1", true, "same letters, not a callsign: 0.6 is noise"},
        {"T1ES", true, "callsign with noise fraction 0.75 is not spared"},
        {"AB\u00B7", true, "mark in a word of 3 characters"},
        {"ABC\u00B7", false, "mark in a word of 4 characters, noise 0.25"},
        {"5HTAB", true, "noise fraction exactly 0.6"},
        {"5HTABC", false, "noise fraction 0.5"},
        {"RST", true, "noise fraction 2/3"},
        {"AT", false, "noise fraction 0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_junk(c.w), c.junk) << c.w << ": " << c.why;
}

}  // namespace
}  // namespace varnel
