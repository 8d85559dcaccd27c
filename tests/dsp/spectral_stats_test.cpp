#include "dsp/spectral_stats.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

// A batch of m frames over nfft bins, every value `fill`.
struct Batch {
    int m;
    int nfft;
    std::vector<float> a;
    Batch(int m_, int nfft_, float fill) : m(m_), nfft(nfft_), a(std::size_t(m_) * nfft_, fill) {}
    float& at(int i, int k) { return a[std::size_t(i) * nfft + k]; }
};

TEST(SpectralStats, FirstBatchStartsFromP30ThenMovesTowardP25) {
    // Bin 3 holds 1, 2, ..., 40 over the frames: p30 has h = 11.7 -> 12.7,
    // p25 has h = 9.75 -> 10.75 (order statistics v[j] = j + 1).
    Batch b(40, 8, 1.0f);
    for (int i = 0; i < 40; ++i) b.at(i, 3) = static_cast<float>(40 - i);
    SpectralStats st(8);
    EXPECT_FALSE(st.nf_set);
    st.update(b.a.data(), 40, 5.0);
    EXPECT_TRUE(st.nf_set);
    // p25 below the floor: nf = 0.8 (12.7 + 1e-9) + 0.2 10.75 = 12.31.
    EXPECT_NEAR(st.nf[3], 12.31, 1e-5);
    // A flat bin: p30 = p25 = 1, so nf = 0.8 (1 + 1e-9) + 0.2 = 1.
    EXPECT_NEAR(st.nf[0], 1.0, 1e-6);

    // Second batch, p25 = 20 above the floor: it rises slowly,
    // nf = 0.985 12.31 + 0.015 20.
    Batch c(40, 8, 20.0f);
    st.update(c.a.data(), 40, 5.0);
    EXPECT_NEAR(st.nf[3], 0.985 * 12.31 + 0.015 * 20.0, 1e-4);
}

TEST(SpectralStats, ABatchOfOneFrameUsesItsValuesAsBothPercentiles) {
    Batch b(1, 4, 0.0f);
    b.at(0, 0) = 2.0f;
    b.at(0, 1) = 50.0f;
    SpectralStats st(4);
    st.update(b.a.data(), 1, 5.0);
    // nf = 0.8 (v + 1e-9) + 0.2 v.
    EXPECT_NEAR(st.nf[0], 2.0, 1e-6);
    EXPECT_NEAR(st.nf[1], 50.0, 1e-5);
    EXPECT_EQ(st.frames(), 1);
    EXPECT_EQ(st.act().size(), 4u);
}

TEST(SpectralStats, MasksPeakDutyAndAverageOfAKeyedBin) {
    // Bin 2 at 1.0 with frames 0-3 keyed to 20.0; bin 5 peaks at 4.0, which
    // does not clear min_snr = 5 times its floor.
    const int n = 8;
    Batch b(40, n, 1.0f);
    for (int i = 0; i < 4; ++i) {
        b.at(i, 2) = 20.0f;
        b.at(i, 5) = 4.0f;
    }
    SpectralStats st(n);
    st.update(b.a.data(), 40, 5.0);
    EXPECT_NEAR(st.nf[2], 1.0, 1e-6);
    EXPECT_EQ(st.pk[2], 20.0f);
    EXPECT_EQ(st.pk[5], 4.0f);
    const auto act = st.act();
    const auto strong = st.strong();
    ASSERT_EQ(act.size(), std::size_t(n));
    for (int i = 0; i < 40; ++i) {
        // th = 1 + 0.5 (20 - 1) = 10.5; strong above 6 nf = 6.
        EXPECT_EQ(holds(act[2], i), i < 4) << "frame " << i;
        EXPECT_EQ(holds(strong[2], i), i < 4) << "frame " << i;
        EXPECT_FALSE(holds(act[5], i)) << "frame " << i << ": peak 4 is under 5 x floor";
        EXPECT_FALSE(holds(strong[5], i)) << "frame " << i;
        EXPECT_FALSE(holds(act[0], i));
    }
    // sm = 4/40: duty = 0.003 0.1, duty_f = 0.02 0.1; mean 2.9 over nf 1.
    EXPECT_NEAR(st.duty[2], 0.0003, 1e-9);
    EXPECT_NEAR(st.duty_f[2], 0.002, 1e-8);
    EXPECT_NEAR(st.avg[2], 0.03 * 2.9, 1e-6);
    EXPECT_EQ(st.duty[0], 0.0f);

    // Peak hold decays by 0.85 per batch when nothing louder comes.
    Batch quiet(40, n, 1.0f);
    st.update(quiet.a.data(), 40, 5.0);
    EXPECT_NEAR(st.pk[2], 17.0, 1e-5);
    EXPECT_EQ(st.act()[2], 0u);
}

TEST(SpectralStats, MinSnrGatesActivity) {
    const int n = 4;
    Batch b(40, n, 1.0f);
    for (int i = 0; i < 4; ++i) b.at(i, 1) = 4.0f;
    SpectralStats st(n);
    st.update(b.a.data(), 40, 3.0);  // 4 > 3 x 1
    EXPECT_EQ(st.act()[1], 0b1111u) << "keyed in frames 0 ... 3";
}

// A long stretch of digital silence must not drive the floor to zero: the
// mean/floor ratio would become 0/0 and `avg` would stay NaN for good.
TEST(SpectralStats, DigitalSilenceKeepsEveryStatisticFinite) {
    const int n = 16;
    Batch zero(40, n, 0.0f);
    SpectralStats st(n);
    for (int rep = 0; rep < 1000; ++rep) st.update(zero.a.data(), 40, 5.0);
    Batch loud(40, n, 3.0f);
    st.update(loud.a.data(), 40, 5.0);
    for (int k = 0; k < n; ++k) {
        EXPECT_GT(st.nf[k], 0.0f) << k;
        EXPECT_TRUE(std::isfinite(st.avg[k])) << k;
        EXPECT_TRUE(std::isfinite(st.pk[k])) << k;
    }
}

TEST(SpectralStats, TransformsWiderThanATileAndRemainderTiles) {
    // 300 bins: a full tile and a partial one; each bin its own constant.
    const int n = 300;
    Batch b(7, n, 0.0f);
    for (int i = 0; i < 7; ++i)
        for (int k = 0; k < n; ++k) b.at(i, k) = 1.0f + k;
    SpectralStats st(n);
    st.update(b.a.data(), 7, 5.0);
    for (int k = 0; k < n; ++k) ASSERT_NEAR(st.nf[k], 1.0f + k, 1e-4 * (1 + k)) << k;
}

// Frames kept further apart than nfft (as the engine keeps them) give the
// same statistics and masks as contiguous ones, batch after batch.
TEST(SpectralStats, FramesFurtherApartGiveTheSameResults) {
    const int n = 600, pad = 16;
    std::mt19937 rng(3);
    std::exponential_distribution<float> noise(1.0f);
    SpectralStats tight(n), apart(n);
    for (int m : {40, 3, 40, 17, 40}) {
        Batch b(m, n, 0.0f);
        for (float& x : b.a) x = noise(rng);
        std::vector<float> padded(std::size_t(m) * (n + pad), -1.0f);
        for (int i = 0; i < m; ++i)
            for (int k = 0; k < n; ++k) padded[std::size_t(i) * (n + pad) + k] = b.at(i, k);
        tight.update(b.a.data(), m, 5.0);
        apart.update(padded.data(), n + pad, m, 5.0);
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(tight.nf[k], apart.nf[k]) << "m=" << m << " k=" << k;
            ASSERT_EQ(tight.avg[k], apart.avg[k]) << "m=" << m << " k=" << k;
            ASSERT_EQ(tight.act()[k], apart.act()[k]) << "m=" << m << " k=" << k;
            ASSERT_EQ(tight.strong()[k], apart.strong()[k]) << "m=" << m << " k=" << k;
        }
    }
}

}  // namespace
}  // namespace varnel
