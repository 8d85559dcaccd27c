/*
 * Checks the percentile and median helpers on small, mostly unsorted inputs with results worked
 * out by hand.
 */
#include "dsp/percentile.h"

#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Percentile, InterpolatesBetweenOrderStatistics) {
    struct Case {
        std::vector<float> v;
        double p;
        float expected;
    };
    // The position in the sorted values is h = p/100 * (n - 1): p = 25 with n = 4 gives 0.75,
    // which lies between 1 and 2 and yields 1.75.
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

}  // namespace
}  // namespace varnel
