/*
 * Checks the pair of middle order statistics against a full sort, which serves as the reference.
 * One test runs a single instance over differently shaped inputs and lengths, the other over 600
 * rows that mostly change little from one to the next, so a result that depended on an earlier
 * call would show as a mismatch.
 */
#include "dsp/middle_pair.h"

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(MiddlePair, MatchesASortForManyShapes) {
    std::mt19937 rng(11);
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
        // For odd n both ranks coincide, so lo and hi must be equal: n = 7 gives rank 3 twice,
        // while n = 4096 gives ranks 2047 and 2048.
        for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 4096u, 4097u}) {
            std::vector<float> v(n);
            for (float& x : v) x = s.gen();
            std::vector<float> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            const auto [lo, hi] = mp(v);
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
        std::vector<float> v(row % 7 == 3 ? 4095 : 4096);
        for (float& x : v) x = level * (ex(rng) + ex(rng) + ex(rng) + ex(rng)) / 4.0f;
        // At most 40 of about 4096 values are raised, so the middle stays in the noise. The modulo
        // folds index 4095 to 0 in a row of 4095 values, which would otherwise be overrun.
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
