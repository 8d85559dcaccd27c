#include "dsp/waterfall.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(RowLevel, MapsDecibelsAboveTheFloor) {
    struct Case {
        double rel_db;
        int expected;
    };
    // clip((rel - 1)/30, 0, 1)^0.8 x 255, truncated; by hand:
    // 16 dB: 0.5^0.8 = 0.57435 -> 146.46; 1.05 dB: (0.05/30)^0.8 = 0.005989 -> 1.53;
    // 30.99 dB: (29.99/30)^0.8 = 0.999733 -> 254.93.
    const Case cases[] = {{-20.0, 0},  {0.0, 0},     {1.0, 0},    {1.05, 1},
                          {16.0, 146}, {30.99, 254}, {31.0, 255}, {45.0, 255}};
    for (const Case& c : cases) EXPECT_EQ(row_level(c.rel_db), c.expected) << c.rel_db << " dB";
    EXPECT_EQ(row_level(std::numeric_limits<double>::quiet_NaN()), 0);
}

// A row whose bins all hold power 1 (0 dB, the median) except the ones set.
struct RowFixture : ::testing::Test {
    static constexpr int N = 1024;
    Waterfall wf{N, 1};
    std::vector<WaterfallRow> out;

    // Power p in FFT bin k; row_acc holds the sum over 4 frames.
    void set(int k, double p) { wf.row_acc[k] = static_cast<float>(4.0 * p); }
    // Row index of FFT bin k (frequency order, pool 1).
    static int row_index(int k) { return (k + N / 2) % N; }
};

TEST_F(RowFixture, LevelsCountFromOneDecibelAboveTheSmoothedMedian) {
    std::fill(wf.row_acc.begin(), wf.row_acc.end(), 4.0f);
    struct Case {
        int k;
        double rel_db;
        int expected;
    };
    const Case cases[] = {{10, 0.5, 0},      {11, 1.0, 0},    {12, 16.0, 146},
                          {13, 31.001, 255}, {14, 40.0, 255}, {15, 30.99, 254}};
    for (const Case& c : cases) set(c.k, std::pow(10.0, c.rel_db / 10.0));
    wf.emit_row(1.25, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].t, 1.25);
    ASSERT_EQ(out[0].levels.size(), std::size_t(N));
    EXPECT_TRUE(wf.row_floor_set);
    EXPECT_EQ(wf.row_floor, 0.0) << "the first row's floor is its median, 0 dB";
    for (const Case& c : cases)
        EXPECT_EQ(out[0].levels[row_index(c.k)], c.expected) << c.rel_db << " dB";
    EXPECT_EQ(out[0].levels[row_index(0)], 0);
}

// The engine's levels agree with the defining formula across the whole range,
// away from the exact thresholds where rounding decides.
TEST_F(RowFixture, LevelsAgreeWithTheFormulaAcrossTheRange) {
    std::fill(wf.row_acc.begin(), wf.row_acc.end(), 4.0f);
    // 400 of the 1024 bins, -2 ... 32.8 dB: the median stays at 0 dB.
    for (int j = 0; j < 400; ++j) set(100 + j, std::pow(10.0, (-2.0 + j * 0.0871) / 10.0));
    wf.emit_row(0.0, out);
    ASSERT_EQ(wf.row_floor, 0.0);
    int checked = 0;
    for (int j = 0; j < 400; ++j) {
        const double r = -2.0 + j * 0.0871;
        if (row_level(r - 1e-4) != row_level(r + 1e-4)) continue;
        EXPECT_EQ(out[0].levels[row_index(100 + j)], row_level(r)) << r << " dB";
        ++checked;
    }
    EXPECT_GT(checked, 350);
}

// Just below and just above each of the 255 thresholds (1 + 30 (L/255)^1.25
// dB above the floor), where the level table has to compare.
TEST_F(RowFixture, LevelsChangeAtEachThreshold) {
    std::fill(wf.row_acc.begin(), wf.row_acc.end(), 4.0f);
    constexpr double HALF_STEP_DB = 0.0005;
    for (int level = 1; level <= 255; ++level) {
        const double at = 1.0 + 30.0 * std::pow(level / 255.0, 1.25);
        set(2 * level, std::pow(10.0, (at - HALF_STEP_DB) / 10.0));
        set(2 * level + 1, std::pow(10.0, (at + HALF_STEP_DB) / 10.0));
    }
    wf.emit_row(0.0, out);
    ASSERT_EQ(wf.row_floor, 0.0) << "most bins hold the median";
    for (int level = 1; level <= 255; ++level) {
        EXPECT_EQ(out[0].levels[row_index(2 * level)], level - 1) << "just below level " << level;
        EXPECT_EQ(out[0].levels[row_index(2 * level + 1)], level) << "just above level " << level;
    }
}

TEST_F(RowFixture, FloorIsSmoothedFromTheSecondRow) {
    std::fill(wf.row_acc.begin(), wf.row_acc.end(), 4.0f);  // median 0 dB
    wf.emit_row(0.0, out);
    std::fill(wf.row_acc.begin(), wf.row_acc.end(), 400.0f);  // median 20 dB
    set(7, 100.0 * std::pow(10.0, 2.0));                      // 20 dB above the new median
    wf.emit_row(0.01, out);
    // floor = 0.95 0 + 0.05 20 = 1 dB; bin 7 at 40 dB is 39 above it -> 255;
    // the others at 20 dB are 19 above: (18/30)^0.8 = 0.66456 -> 169.46.
    EXPECT_NEAR(wf.row_floor, 1.0, 1e-5);
    EXPECT_EQ(out[1].levels[row_index(7)], 255);
    EXPECT_EQ(out[1].levels[row_index(0)], 169);
}

TEST_F(RowFixture, MedianOfAnEvenRowIsTheMeanOfTheMiddleTwo) {
    // Half the bins at 0 dB, half at 10 dB: median 5 dB.
    for (int k = 0; k < N; ++k) set(k, k % 2 ? 10.0 : 1.0);
    wf.emit_row(0.0, out);
    EXPECT_NEAR(wf.row_floor, 5.0, 1e-5);
}

TEST(Waterfall, RowsAreInFrequencyOrderAndPooledByMaximum) {
    // 8192 bins pooled by 2 into 4096. FFT bin nfft/2 (-fs/2) is row bin 0, DC
    // is row bin 2048, bin nfft - 1 (-binhz) joins bin nfft - 2 in row bin 2047,
    // and bin nfft/2 - 1 (the highest) is in row bin 4095.
    const int n = 8192;
    Waterfall wf(n, 2);
    EXPECT_EQ(wf.nbins_out(), 4096);
    std::fill(wf.row_acc.begin(), wf.row_acc.end(), 4.0f);
    const int loud[] = {n / 2, 0, n - 1, n / 2 - 1};
    for (int k : loud) wf.row_acc[k] = 4.0f * 1e4f;
    std::vector<WaterfallRow> out;
    wf.emit_row(0.0, out);
    ASSERT_EQ(out[0].levels.size(), 4096u);
    std::vector<int> hot;
    for (int j = 0; j < 4096; ++j)
        if (out[0].levels[j] == 255) hot.push_back(j);
    EXPECT_EQ(hot, (std::vector<int>{0, 2047, 2048, 4095}));
}

TEST(Waterfall, RowsTakeFourFramesAcrossBatches) {
    const int n = 16;
    Waterfall wf(n, 1);
    std::vector<WaterfallRow> out;
    const double dt = 1.0 / 400;
    std::vector<float> frames(8 * n, 1.0f);
    // 6 frames: one row at frame 3, two frames left over.
    wf.accumulate(frames.data(), 6, 1.0, dt, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].t, 1.0 + 3 * dt);
    EXPECT_EQ(wf.row_n, 2);
    // 5 frames: the row completes at this batch's frame 1, stamped from its tA.
    wf.accumulate(frames.data(), 5, 2.0, dt, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[1].t, 2.0 + 1 * dt);
    EXPECT_EQ(wf.row_n, 3);
    // With three frames waiting, the next batch's first frame completes a row.
    wf.accumulate(frames.data(), 1, 3.0, dt, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_DOUBLE_EQ(out[2].t, 3.0);
    EXPECT_EQ(wf.row_n, 0);
    for (float v : wf.row_acc) EXPECT_EQ(v, 0.0f);
}

TEST(Waterfall, RowPowerIsTheMeanOfTheFourFrames) {
    // Magnitude 2 in every frame: power 4 per frame, mean 4 -> 6.02 dB,
    // the whole row flat, so every level is 0; one bin at magnitude 200 is
    // 40 dB up -> 255.
    const int n = 16;
    Waterfall wf(n, 1);
    std::vector<float> frames(4 * n, 2.0f);
    for (int i = 0; i < 4; ++i) frames[i * n + 3] = 200.0f;
    std::vector<WaterfallRow> out;
    wf.accumulate(frames.data(), 4, 0.0, 0.0025, out);
    EXPECT_NEAR(wf.row_floor, 10.0 * std::log10(4.0), 1e-5);
    EXPECT_EQ(out[0].levels[(3 + 8) % 16], 255);
    EXPECT_EQ(out[0].levels[0], 0);
}

}  // namespace
}  // namespace varnel
