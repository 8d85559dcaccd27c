/*
 * Checks that the comparator lists from sorting_network, applied by run_network, leave each column
 * ascending down its rows: exhaustively up to 14 rows, then with random values full of ties up to
 * 40.
 */
#include "dsp/sorting_network.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

// 0-1 principle: a network sorts every input if it sorts every 0/1 input.
TEST(SortingNetwork, SortsEveryZeroOneInput) {
    for (int m = 1; m <= 14; ++m) {
        const std::vector<Comparator> net = sorting_network(m);
        for (int bits = 0; bits < (1 << m); ++bits) {
            std::vector<float> s(m);
            for (int r = 0; r < m; ++r) s[r] = (bits >> r) & 1;
            run_network(net, s.data(), 1, 1);
            ASSERT_TRUE(std::is_sorted(s.begin(), s.end())) << "m=" << m << " bits=" << bits;
        }
    }
}

TEST(SortingNetwork, SortsRandomColumnsUpToFortyRows) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> val(0, 5);  // many ties
    // The number of 0/1 inputs doubles with each row, reaching 16384 at m = 14, so the larger
    // sizes are sampled instead.
    for (int m = 15; m <= 40; ++m) {
        const std::vector<Comparator> net = sorting_network(m);
        const int width = 64;
        // Row r of column t sits at s[r * width + t], which gives 64 separate columns per size.
        std::vector<float> s(m * width);
        for (float& x : s) x = static_cast<float>(val(rng));
        run_network(net, s.data(), width, width);
        for (int t = 0; t < width; ++t)
            for (int r = 1; r < m; ++r)
                ASSERT_LE(s[(r - 1) * width + t], s[r * width + t]) << "m=" << m << " t=" << t;
    }
}

}  // namespace
}  // namespace varnel
