/*
 * Tests the receive audio chain of DxAudio and its low-pass design, using synthetic complex
 * samples. A call to process mixes the DX offset away, reduces the rate by adec, filters the
 * result and appends 16-bit audio to the caller's list. Oscillator phase, unfinished decimation
 * group, filter history and gain reference live in the object between calls, so many tests split
 * one signal over several calls and check that the joins leave no trace. Others pin the tap
 * counts, the width limits and the 650 Hz output pitch.
 */
#include "dsp/audio.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

constexpr double PI = std::numbers::pi;

// The phase is computed from the absolute index from + j, so a second call whose from equals the
// samples already made continues the same carrier without a jump.
std::vector<cf> tone(double fs, std::size_t n, double off_hz, double amp, std::size_t from = 0) {
    std::vector<cf> v(n);
    for (std::size_t j = 0; j < n; ++j)
        v[j] = cf(std::polar(amp, 2.0 * PI * off_hz / fs * double(from + j)));
    return v;
}

std::vector<std::int16_t> join(const std::vector<AudioBlock>& blocks) {
    std::vector<std::int16_t> out;
    for (const AudioBlock& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Frequency of a real signal from its rising zero crossings, with the first
// and last crossing interpolated between samples.
double measured_hz(const std::vector<std::int16_t>& s, double rate) {
    // Crossing positions are never negative, so -1 can stand for no crossing seen yet.
    double first = -1, last = -1;
    int n = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            // Linear interpolation gives a fraction of a sample: values -3 then 1 put the crossing
            // 3/4 of the way from i - 1 to i.
            const double at = (i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
            if (first < 0) first = at;
            last = at;
            ++n;
        }
    }
    // n crossings enclose n - 1 full periods. With fewer than two there is no period to measure,
    // and 0.0 also avoids dividing by zero.
    return n > 1 ? (n - 1) * rate / (last - first) : 0.0;
}

TEST(AudioFilter, TapCounts) {
    struct Case {
        double arate, bw;
        int taps;
    };
    // The rates come to about 8012.8, 7812.5 and 8064.5 Hz. A narrower width needs more taps,
    // while 3000 Hz lands on the lower limit of 129 at all three.
    const Case cases[] = {
        {96153.85 / 12, 50, 1101}, {96153.85 / 12, 500, 293}, {96153.85 / 12, 3000, 129},
        {125000.0 / 16, 50, 1075}, {125000.0 / 16, 500, 287}, {125000.0 / 16, 3000, 129},
        {250000.0 / 31, 50, 1109}, {250000.0 / 31, 500, 295}, {250000.0 / 31, 3000, 129},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowpass_tap_count(c.bw, c.arate), c.taps) << c.arate << " Hz, bw " << c.bw;
        EXPECT_EQ(lowpass_taps(c.bw, c.arate).size(), std::size_t(c.taps));
    }
    // Far below any real rate and above: still odd and within 129 ... 1201.
    EXPECT_EQ(lowpass_tap_count(50, 1e6), 1201);
    EXPECT_EQ(lowpass_tap_count(50, 10.0), 129);
}

TEST(AudioFilter, TapsAreSymmetricWithUnityGainAtDc) {
    const std::vector<float> h = lowpass_taps(500, 8000);
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (std::size_t j = 0; j < h.size(); ++j) EXPECT_EQ(h[j], h[h.size() - 1 - j]);
    EXPECT_NEAR(h.front(), 0.0f, 1e-12f) << "Blackman is zero at both ends";
    // Response at the cut-off (250 Hz) is about half, well past it almost nothing.
    auto gain = [&](double f) {
        // Sums the taps against a rotating phasor to get the response at f. The magnitude drops
        // the filter's delay, which only turns the phase.
        std::complex<double> g = 0;
        for (std::size_t j = 0; j < h.size(); ++j)
            g += double(h[j]) * std::polar(1.0, -2 * PI * f / 8000 * j);
        return std::abs(g);
    };
    EXPECT_NEAR(gain(100), 1.0, 0.01);
    EXPECT_NEAR(gain(250), 0.5, 0.05);
    EXPECT_LT(gain(600), 1e-3);
}

TEST(DxAudio, SetBwIsLimitedTo50To3000) {
    DxAudio a(96153.85);
    EXPECT_EQ(a.bw, 500.0);
    EXPECT_EQ(a.taps(), 293);
    struct Case {
        double hz, bw;
    };
    // Values outside the range move to the nearest limit, the limits themselves pass, and 777.5
    // shows that a width is not rounded.
    const Case cases[] = {{20, 50}, {5000, 3000}, {50, 50}, {3000, 3000}, {777.5, 777.5}};
    for (const Case& c : cases) {
        a.set_bw(c.hz);
        EXPECT_EQ(a.bw, c.bw) << c.hz;
        EXPECT_EQ(a.taps(), lowpass_tap_count(c.bw, a.arate));
    }
}

// With groups of 12, 100 samples make 8 outputs and leave 4; 8 more complete the ninth output
// exactly; the last 11 stay one short.
TEST(DxAudio, DecimationCarriesTheRemainder) {
    DxAudio a(96000);
    ASSERT_EQ(a.adec, 12);
    std::vector<AudioBlock> out;
    a.process(tone(96000, 100, 0, 0.1), 0.0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 8u);
    EXPECT_EQ(a.box_tail().size(), 4u);
    a.process(tone(96000, 8, 0, 0.1, 100), 0.0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].size(), 1u);
    EXPECT_EQ(a.box_tail().size(), 0u);
    // A block that completes no group yields no AudioBlock and waits.
    a.process(tone(96000, 11, 0, 0.1, 108), 0.0, out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(a.box_tail().size(), 11u);
}

TEST(DxAudio, OneBlockOrTwoGiveTheSameFilteredValues) {
    const double fs = 96000;
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.0f, 0.1f);
    std::vector<cf> iq(5000);
    for (cf& v : iq) v = {g(rng), g(rng)};

    DxAudio one(fs);
    std::vector<AudioBlock> out1;
    one.process(iq, 1234.5, out1);
    const std::vector<cf> f1(one.last_filtered().begin(), one.last_filtered().end());

    DxAudio two(fs);
    std::vector<AudioBlock> out2;
    std::vector<cf> f2;
    // 2345 is 195 * 12 + 5, so the first call yields 195 values and the second (5 + 2655) / 12 =
    // 221, together the 416 of the single call.
    const std::size_t cut = 2345;  // not a multiple of adec: the tail carries over
    two.process({iq.data(), cut}, 1234.5, out2);
    // Copied before the next call, because last_filtered then holds that call's values instead.
    f2.assign(two.last_filtered().begin(), two.last_filtered().end());
    two.process({iq.data() + cut, iq.size() - cut}, 1234.5, out2);
    f2.insert(f2.end(), two.last_filtered().begin(), two.last_filtered().end());

    ASSERT_EQ(f1.size(), 5000u / 12);
    ASSERT_EQ(f2.size(), f1.size());
    float peak = 0;
    for (const cf& v : f1) peak = std::max(peak, std::abs(v));
    for (std::size_t i = 0; i < f1.size(); ++i)
        ASSERT_NEAR(std::abs(f1[i] - f2[i]), 0.0f, 1e-5f * peak) << "sample " << i;
    EXPECT_NEAR(one.nco_ph, two.nco_ph, 1e-9);
    // The gain reference moves once per process call, so sample values may depend on the split;
    // only the count is compared.
    EXPECT_EQ(join(out1).size(), join(out2).size());
}

struct ToneCase {
    double fs;
    double dx_off;
};

class DxTone : public ::testing::TestWithParam<ToneCase> {};

// The DX's carrier comes out as a 650 Hz tone with peaks close to 18750.
TEST_P(DxTone, SteadyCarrierBecomes650HzNear18750) {
    const auto [fs, dx] = GetParam();
    DxAudio a(fs);
    std::vector<AudioBlock> out;
    const std::size_t n = static_cast<std::size_t>(fs * 1.5);
    const std::vector<cf> iq = tone(fs, n, dx, 0.3);
    // At 96000 Hz a block of 2048 is 170 groups of 12 plus 8 samples, so this run also crosses
    // group boundaries.
    for (std::size_t at = 0; at < n; at += 2048)
        a.process({iq.data() + at, std::min<std::size_t>(2048, n - at)}, dx, out);
    std::vector<std::int16_t> s = join(out);
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(a.arate * 0.5));  // filter fill
    EXPECT_NEAR(measured_hz(s, a.arate), 650.0, 0.5);
    int peak = 0;
    for (std::int16_t v : s) peak = std::max(peak, std::abs(int(v)));
    EXPECT_LE(peak, 18750);
    EXPECT_GE(peak, 18000);
}

INSTANTIATE_TEST_SUITE_P(Rates, DxTone,
                         ::testing::Values(ToneCase{96000, 3000.0}, ToneCase{48076.92, -7000.5},
                                           ToneCase{250000, 61234.0}, ToneCase{125000, 0.0}));

TEST(DxAudio, SilenceGivesSilenceWhileTheGainReferenceDecays) {
    DxAudio a(96000);
    std::vector<AudioBlock> out;
    const std::vector<cf> zeros(120, cf(0, 0));  // 10 audio samples per block
    // Mirrors the gain reference: each call multiplies it by 0.97 down to a floor of 1e-7, first
    // reached at block 76, so the loop covers both decay and floor.
    double expected = 1e-6;
    for (int block = 1; block <= 100; ++block) {
        a.process(zeros, 500.0, out);
        expected = std::max(0.97 * expected, 1e-7);
        ASSERT_DOUBLE_EQ(a.agc, expected) << "block " << block;
    }
    EXPECT_EQ(a.agc, 1e-7);
    for (std::int16_t v : join(out)) ASSERT_EQ(v, 0);
    EXPECT_EQ(join(out).size(), 1000u);
}

TEST(DxAudio, MixerPhaseRunsOnAcrossADxChange) {
    const double fs = 96000;
    DxAudio a(fs);
    // With an input of ones, the mixer's output is the oscillator itself, so its phase can be read
    // straight from the samples.
    const std::vector<cf> ones(1000, cf(1, 0));
    std::vector<cf> m1(1000), m2(1000);
    const double fa = 3000.0, fb = -11000.0;
    a.mix(ones, fa, m1.data());
    a.mix(ones, fb, m2.data());
    const double wa = 2 * PI * fa / fs, wb = 2 * PI * fb / fs;
    // The step from the last sample of the old block still uses the old
    // frequency; then the new one. No jump.
    EXPECT_NEAR(std::arg(m2[0] / m1[999]), -wa, 1e-5);
    EXPECT_NEAR(std::arg(m2[1] / m2[0]), -wb, 1e-5);
    EXPECT_NEAR(std::arg(m1[1] / m1[0]), -wa, 1e-5);
    // The old offset turns the phase by -31.25 turns and the new one by +114.583, leaving a third
    // of a turn, about 2.094 rad. fmod keeps the sign of its argument, hence the correction below
    // for a negative result.
    double expected = std::fmod(-wa * 1000 - wb * 1000, 2 * PI);
    if (expected < 0) expected += 2 * PI;
    EXPECT_NEAR(a.nco_ph, expected, 1e-9);
    EXPECT_GE(a.nco_ph, 0.0);
    EXPECT_LT(a.nco_ph, 2 * PI);
}

TEST(DxAudio, NewDxIsHeardAt650HzAfterAChange) {
    const double fs = 96000;
    DxAudio a(fs);
    std::vector<AudioBlock> out;
    const double old_dx = 2000.0, new_dx = -4321.0;
    a.process(tone(fs, 48000, old_dx, 0.3), old_dx, out);
    out.clear();
    const std::size_t n = 96000;
    const std::vector<cf> iq = tone(fs, n, new_dx, 0.3, 48000);
    for (std::size_t at = 0; at < n; at += 4096)
        a.process({iq.data() + at, std::min<std::size_t>(4096, n - at)}, new_dx, out);
    std::vector<std::int16_t> s = join(out);
    // The audio rate is 8000 Hz here, so this drops the first half second after the change, while
    // the filter still holds old samples.
    s.erase(s.begin(), s.begin() + 4000);
    EXPECT_NEAR(measured_hz(s, a.arate), 650.0, 0.5);
}

// After a new width the filter starts from zeros: with a constant input c
// at 0 Hz, output i is c times the sum of the first i + 1 taps.
TEST(DxAudio, NewWidthRefillsFromZeros) {
    const double fs = 96000;
    DxAudio a(fs);
    std::vector<AudioBlock> out;
    // Gives 400 outputs with no remainder, more than the 293 default taps. The old filter is
    // therefore full before the width changes, and history left over would show in the first new
    // outputs.
    const std::vector<cf> dc(12 * 400, cf(0.25f, 0.0f));
    a.process(dc, 0.0, out);
    a.set_bw(800);
    a.process(dc, 0.0, out);
    const auto f = a.last_filtered();
    double partial = 0;
    for (int i = 0; i < 50; ++i) {
        partial += a.alp[i];
        ASSERT_NEAR(f[i].real(), 0.25 * partial, 1e-6) << "output " << i;
        ASSERT_NEAR(f[i].imag(), 0.0, 1e-6);
    }
}

TEST(DxAudio, EmptyBlockDoesNothing) {
    DxAudio a(48000);
    std::vector<AudioBlock> out;
    a.process({}, 1000.0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(a.nco_ph, 0.0);
    // Even one decay step would have left 9.7e-7, so an empty call must skip the gain update too.
    EXPECT_EQ(a.agc, 1e-6);
}

}  // namespace
}  // namespace varnel
