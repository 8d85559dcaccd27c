#include "dsp/column_percentiles.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

// Every column's percentiles from the vectorised networks equal those of a
// plain sort, bit for bit, for every batch size, asked for both percentiles
// or for the 25th alone (a full batch then takes a kernel of its own).
TEST(ColumnPercentiles, MatchPlainPercentilesForEveryRowCount) {
    std::mt19937 rng(5);
    std::exponential_distribution<float> spread(1.0f);
    std::uniform_int_distribution<int> few(0, 3);  // many ties
    const ColumnPercentiles cp(40, {25.0, 30.0});
    const int n = 300;  // columns, stride
    const int k0 = 20;
    const int width = 256;
    std::vector<float> a(40 * n), scratch(40 * width), p25(width), p30(width), mx(width),
        sum(width);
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
    const bool want[2] = {true, false};
    float* const out[2] = {p25.data(), p30.data()};
    cp.compute(a.data(), 40, 4, 0, 4, want, out, scratch.data(), mx.data(), sum.data());
    EXPECT_EQ(p25[0], 1.0f);
    EXPECT_EQ(p30[0], -1.0f);
}

}  // namespace
}  // namespace varnel
