/*
 * Compares order statistics with plain answers. Hand-worked cases pin down percentile and median;
 * percentile then serves as the reference for ColumnPercentiles, and std::sort as the one for
 * MiddlePair. The sorting networks are also tested by themselves, so a wrong order shows up apart
 * from the percentile arithmetic. Random inputs come from fixed seeds, which makes a failing row
 * or size repeatable.
 */
#include "dsp/stats.h"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Percentile, InterpolatesBetweenOrderStatistics) {
    struct Case {
        std::vector<float> v;
        double p;
        float expected;
    };
    // The rank is h = (n - 1) p / 100 in the sorted values, with linear interpolation between
    // neighbours: for 1, 2, 3, 4 at p = 30, h = 0.9 gives 1 + 0.9 (2 - 1) = 1.9.
    const Case cases[] = {
        {{4, 1, 3, 2}, 25.0, 1.75f},  // h = 0.75
        {{4, 1, 3, 2}, 30.0, 1.9f},   // h = 0.9
        {{4, 1, 3, 2}, 0.0, 1.0f},
        {{4, 1, 3, 2}, 100.0, 4.0f},
        {{7}, 25.0, 7.0f},                   // one value: that value
        {{10, 0, 20, 30, 40}, 25.0, 10.0f},  // h = 1 exactly
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(percentile(c.v, c.p), c.expected) << "p=" << c.p;
}

TEST(Median, OddAndEvenCounts) {
    EXPECT_EQ(median(std::vector<float>{3, 1, 2}), 2.0);
    EXPECT_EQ(median(std::vector<float>{4, 1, 3, 2}), 2.5);
    EXPECT_EQ(median(std::vector<float>{5}), 5.0);
}

// 0-1 principle: a network sorts every input if it sorts every 0/1 input.
TEST(SortingNetwork, SortsEveryZeroOneInput) {
    for (int m = 1; m <= 14; ++m) {
        const std::vector<Comparator> net = sorting_network(m);
        for (int bits = 0; bits < (1 << m); ++bits) {
            std::vector<float> s(m);
            // Bit r becomes row r: m = 3 with bits = 5 gives 1, 0, 1, which must come out as 0, 1,
            // 1.
            for (int r = 0; r < m; ++r) s[r] = (bits >> r) & 1;
            run_network(net, s.data(), 1, 1);
            ASSERT_TRUE(std::is_sorted(s.begin(), s.end())) << "m=" << m << " bits=" << bits;
        }
    }
}

TEST(SortingNetwork, SortsRandomColumnsUpToFortyRows) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> val(0, 5);  // many ties
    for (int m = 15; m <= 40; ++m) {
        const std::vector<Comparator> net = sorting_network(m);
        const int width = 64;
        std::vector<float> s(m * width);
        for (float& x : s) x = static_cast<float>(val(rng));
        run_network(net, s.data(), width, width);
        for (int t = 0; t < width; ++t)
            for (int r = 1; r < m; ++r)
                ASSERT_LE(s[(r - 1) * width + t], s[r * width + t]) << "m=" << m << " t=" << t;
    }
}

// Every column's percentiles from the vectorised networks equal those of a
// plain sort, bit for bit, for every batch size, asked for both percentiles
// or for the 25th alone (a full batch then takes a kernel of its own).
TEST(ColumnPercentiles, MatchPlainPercentilesForEveryRowCount) {
    std::mt19937 rng(5);
    std::exponential_distribution<float> spread(1.0f);
    std::uniform_int_distribution<int> few(0, 3);  // many ties
    const ColumnPercentiles cp(40, {25.0, 30.0});
    const int n = 300;  // columns, stride
    // Columns 20 to 275 of a 300-wide row: the block starts away from zero and is narrower than
    // the stride, so mixing up offset, width and stride would read the wrong values.
    const int k0 = 20;
    const int width = 256;
    std::vector<float> a(40 * n), scratch(40 * width), p25(width), p30(width), mx(width),
        sum(width);
    // Row counts 1 to 40 run four times: continuous values and then ties with both percentiles
    // wanted, then the same two with the 25th alone.
    for (int trial = 0; trial < 160; ++trial) {
        const int m = 1 + trial % 40;
        for (float& x : a) x = trial % 80 < 40 ? spread(rng) : static_cast<float>(few(rng));
        const bool both = trial < 80;
        const bool want[2] = {true, both};
        float* const out[2] = {p25.data(), p30.data()};
        cp.compute(a.data(), m, n, k0, width, want, out, scratch.data(), mx.data(), sum.data());
        for (int t = 0; t < width; ++t) {
            std::vector<float> col(m);
            float s = 0.0f;
            for (int i = 0; i < m; ++i) {
                col[i] = a[i * n + k0 + t];
                // Float addition depends on its order, so the reference adds from row 0 downwards
                // to allow an exact comparison of the sums.
                s += col[i];
            }
            ASSERT_EQ(p25[t], percentile(col, 25.0)) << "m=" << m << " t=" << t;
            if (both) {
                ASSERT_EQ(p30[t], percentile(col, 30.0)) << "m=" << m << " t=" << t;
            }
            ASSERT_EQ(mx[t], *std::max_element(col.begin(), col.end())) << "m=" << m;
            ASSERT_EQ(sum[t], s) << "m=" << m << ": summed in row order";
        }
    }
}

TEST(ColumnPercentiles, LeavesUnwantedOutputsAlone) {
    const ColumnPercentiles cp(40, {25.0, 30.0});
    std::vector<float> a(40 * 4, 1.0f), scratch(40 * 4), p25(4, -1.0f), p30(4, -1.0f), mx(4),
        sum(4);
    // The input is all ones and both outputs start at -1, so a p30 still at -1 shows that it was
    // not written.
    const bool want[2] = {true, false};
    float* const out[2] = {p25.data(), p30.data()};
    cp.compute(a.data(), 40, 4, 0, 4, want, out, scratch.data(), mx.data(), sum.data());
    EXPECT_EQ(p25[0], 1.0f);
    EXPECT_EQ(p30[0], -1.0f);
}

TEST(MiddlePair, MatchesASortForManyShapes) {
    std::mt19937 rng(11);
    // One object serves all the shapes and sizes, so a result must not depend on what earlier
    // calls left behind.
    MiddlePair mp(5000);
    struct Shape {
        const char* name;
        std::function<float()> gen;
    };
    std::exponential_distribution<float> ex(1.0f);
    std::uniform_int_distribution<int> few(0, 3);
    std::lognormal_distribution<float> wide(0.0f, 8.0f);
    const Shape shapes[] = {
        {"noise", [&] { return ex(rng) * 1e-3f; }},
        {"ties", [&] { return static_cast<float>(few(rng)); }},
        {"wide", [&] { return wide(rng); }},
        {"zeros", [] { return 0.0f; }},
    };
    for (const Shape& s : shapes) {
        for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 4096u, 4097u}) {
            std::vector<float> v(n);
            for (float& x : v) x = s.gen();
            std::vector<float> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            const auto [lo, hi] = mp(v);
            // For n = 4 the pair is sorted[1] and sorted[2]; for n = 7 both indices are 3, so lo
            // and hi are the same middle value.
            EXPECT_EQ(lo, sorted[(n - 1) / 2]) << s.name << " n=" << n;
            EXPECT_EQ(hi, sorted[n / 2]) << s.name << " n=" << n;
        }
    }
}

// Rows of a waterfall: similar from one to the next, with the level drifting
// by up to 8 % and now and then jumping, as when the band fades; keyed
// signals far above.
TEST(MiddlePair, FollowsAStreamOfSimilarRows) {
    std::mt19937 rng(17);
    std::exponential_distribution<float> ex(1.0f);
    std::uniform_int_distribution<int> at(0, 4095);
    std::uniform_real_distribution<float> drift(0.92f, 1.08f);
    MiddlePair mp(4096);
    float level = 1e-3f;
    for (int row = 0; row < 600; ++row) {
        level *= row % 50 == 49 ? 3.0f : drift(rng);
        // Rows 3, 10, 17 and so on are one value shorter, so the count switches between even and
        // odd in mid-stream.
        std::vector<float> v(row % 7 == 3 ? 4095 : 4096);
        for (float& x : v) x = level * (ex(rng) + ex(rng) + ex(rng) + ex(rng)) / 4.0f;
        // The modulo wraps index 4095 to 0 in a 4095-value row. At most 40 values are raised,
        // about 1 %, so the median stays within the noise.
        for (int s = 0; s < 40; ++s) v[at(rng) % v.size()] *= 1e4f;
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = v.size();
        const auto [lo, hi] = mp(v);
        ASSERT_EQ(lo, sorted[(n - 1) / 2]) << "row " << row;
        ASSERT_EQ(hi, sorted[n / 2]) << "row " << row;
    }
}

}  // namespace
}  // namespace varnel
