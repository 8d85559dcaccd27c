/*
 * Checks the window shapes, sinc, power-of-two sizing and half-to-even rounding against values
 * worked out by hand. Tolerances are used where trigonometry rounds; mirror symmetry and the
 * integer results are compared exactly.
 */
#include "dsp/window.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "dsp/rounding.h"

namespace varnel {
namespace {

TEST(Window, HannIsSymmetricAndZeroAtBothEnds) {
    const std::vector<float> w = hann(5);
    const std::vector<float> expected = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
    ASSERT_EQ(w.size(), expected.size());
    for (std::size_t j = 0; j < w.size(); ++j) EXPECT_NEAR(w[j], expected[j], 1e-7) << "j=" << j;
    const std::vector<float> big = hann(1024);
    for (int j = 0; j < 512; ++j) EXPECT_EQ(big[j], big[1023 - j]) << "j=" << j;
    EXPECT_EQ(big.front(), 0.0f);
    // A single point has no span n - 1 to divide by; its weight is expected to be 1.
    EXPECT_EQ(hann(1), std::vector<float>{1.0f});
}

TEST(Window, BlackmanMatchesItsDefinition) {
    // n = 5: cos(2 pi j / 4) = 1, 0, -1, 0, 1; cos(4 pi j / 4) = 1, -1, 1, -1, 1.
    const std::vector<double> w = blackman(5);
    // The terms are 0.42 - 0.5 cos(2 pi j / 4) + 0.08 cos(4 pi j / 4): j = 1 gives 0.42 - 0 - 0.08
    // = 0.34, and j = 2 gives 0.42 + 0.5 + 0.08 = 1.
    const double expected[] = {0.0, 0.42 - 0.08, 1.0, 0.42 - 0.08, 0.0};
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(w[j], expected[j], 1e-15) << "j=" << j;
}

TEST(Window, Sinc) {
    // At 0 the quotient sin(pi x) / (pi x) is 0/0, so the limit 1 has to be returned instead.
    EXPECT_EQ(sinc(0.0), 1.0);
    EXPECT_NEAR(sinc(1.0), 0.0, 1e-16);
    EXPECT_NEAR(sinc(-3.0), 0.0, 1e-15);
    EXPECT_NEAR(sinc(0.5), 2.0 / std::numbers::pi, 1e-15);
    EXPECT_NEAR(sinc(-0.5), 2.0 / std::numbers::pi, 1e-15);
}

TEST(Window, NextPow2) {
    struct Case {
        double v;
        std::int64_t expected;
    };
    // A power of two maps to itself, a value just above it goes to the next one, and a value under
    // 1 gives 1.
    const Case cases[] = {{0.3, 1},        {1.0, 1},          {3.0, 4},
                          {1000.0, 1024},  {1024.0, 1024},    {1024.5, 2048},
                          {1021.28, 1024}, {42553.19, 65536}, {5319.15, 8192}};
    for (const Case& c : cases) EXPECT_EQ(nextpow2(c.v), c.expected) << "v=" << c.v;
}

TEST(Rounding, HalvesGoToTheEvenNeighbour) {
    struct Case {
        double x;
        double expected;
    };
    const Case cases[] = {{0.5, 0.0},   {1.5, 2.0},   {2.5, 2.0},     {3.5, 4.0},     {-0.5, 0.0},
                          {-1.5, -2.0}, {-2.5, -2.0}, {312.5, 312.0}, {15.625, 16.0}, {2.4, 2.0},
                          {2.6, 3.0},   {-2.6, -3.0}, {31.25, 31.0},  {1e300, 1e300}};
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_even(c.x), c.expected) << "x=" << c.x;
        // 1e300 does not fit a long long, so casting the expected value would be undefined; the
        // saturation test below covers that range.
        if (std::fabs(c.x) < 1e18) {
            EXPECT_EQ(round_half_even(c.x), static_cast<long long>(c.expected)) << "x=" << c.x;
        }
    }
}

TEST(Rounding, OutOfRangeSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(round_half_even(1e300), std::numeric_limits<long long>::max());
    EXPECT_EQ(round_half_even(-1e300), std::numeric_limits<long long>::min());
    EXPECT_EQ(round_half_even(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity()),
              std::numeric_limits<long long>::max());
}

}  // namespace
}  // namespace varnel
