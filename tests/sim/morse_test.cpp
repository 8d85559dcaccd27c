// Morse timing of the simulator's keyer, against hand-counted dot units.
#include "sim/morse.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnel::sim {
namespace {

TEST(MorseUnits, CountedByHand) {
    struct Case {
        const char* text;
        int units;
    };
    const Case cases[] = {
        {"PARIS", 50},     // the standard word
        {"E", 8},          // dot + word gap
        {"T", 10},         // dash + word gap
        {"EE", 12},        // 1 + 3 + 1 + 7
        {"E E", 16},       // 1 + 7 + 1 + 7
        {"  e   e ", 16},  // case and runs of blanks do not matter
        {"5NN", 32},       // 9 + 3 + 5 + 3 + 5 + 7
        {"CQ DX", 62},     // (11 + 3 + 13) + 7 + (7 + 3 + 11) + 7
        {"G4ABC/P", 94},   // 9+11+5+9+11+13+11, six letter gaps, word gap: "/" is a sign
        {"E#E", 12},       // a character without a sign is skipped
        {"", 0},          {"   ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(morse_units(c.text), c.units) << '"' << c.text << '"';
}

TEST(Keying, ParisAt20WpmTakesThreeSeconds) {
    // dot = 1.2 / 20 = 0.06 s; 50 units = 3.0 s with the closing word gap.
    EXPECT_DOUBLE_EQ(dot_seconds(20.0), 0.06);
    EXPECT_DOUBLE_EQ(morse_units("PARIS") * dot_seconds(20.0), 3.0);

    // P .--.  A .-  R .-.  I ..  S ...  in dot units from the first key-down.
    const std::vector<std::pair<int, int>> units{
        {0, 1},   {2, 5},   {6, 9},   {10, 11},  // P
        {14, 15}, {16, 19},                      // A
        {22, 23}, {24, 27}, {28, 29},            // R
        {32, 33}, {34, 35},                      // I
        {38, 39}, {40, 41}, {42, 43},            // S
    };
    const double start = 1.5;
    const auto iv = keying("PARIS", 20.0, start);
    ASSERT_EQ(iv.size(), units.size());
    for (std::size_t i = 0; i < iv.size(); ++i) {
        EXPECT_NEAR(iv[i].on_s, start + units[i].first * 0.06, 1e-12) << "element " << i;
        EXPECT_NEAR(iv[i].off_s, start + units[i].second * 0.06, 1e-12) << "element " << i;
    }
    // Last key-up at unit 43; the word gap of 7 completes the 50.
    EXPECT_NEAR(iv.back().off_s + 7 * 0.06, start + 3.0, 1e-12);
}

TEST(Keying, WordGapIsSevenDots) {
    const auto iv = keying("E E", 30.0);  // dot = 0.04 s
    ASSERT_EQ(iv.size(), 2u);
    EXPECT_NEAR(iv[1].on_s - iv[0].off_s, 7 * 0.04, 1e-12);
    EXPECT_TRUE(keying("#", 20.0).empty());
}

}  // namespace
}  // namespace varnel::sim
