/*
 * Drives Engine with seeded noise and tones and checks the sizes it derives from the sample rate,
 * its batching, DX tuning and products. Samples given to feed collect in a buffer until 40
 * complete frames are there; the frames then run in batches of at most 40, and four frames make
 * one waterfall row. Audio does not wait for a batch. take hands out what has gathered and leaves
 * the engine's lists empty, so the order of feed and take decides which products a check sees.
 * Several tests compare two engines bit for bit, which needs identical input and, where batch
 * boundaries matter, blocks cut at the same frames.
 */
#include "dsp/engine.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/simd.h"

namespace varnel {
namespace {

std::vector<cf> noise(std::size_t n, unsigned seed, float rms = 0.01f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, rms);
    std::vector<cf> v(n);
    for (cf& x : v) x = {g(rng), g(rng)};
    return v;
}

// Noise plus a steady carrier at off_hz.
std::vector<cf> noise_and_tone(double fs, std::size_t n, double off_hz, double amp, unsigned seed) {
    std::vector<cf> v = noise(n, seed);
    // The phase starts from zero at j = 0 in each call, so two calls fed one after the other
    // generally give a phase jump at the seam.
    for (std::size_t j = 0; j < n; ++j)
        v[j] += cf(std::polar(amp, 2.0 * std::numbers::pi * off_hz / fs * double(j)));
    return v;
}

TEST(Engine, ConstructionTable) {
    struct Case {
        double fs;
        int nfft, hop;
        double binhz;
        int pool, nbins_out, adec;
        double arate;
    };
    // The rows pin the rounding. The hop is fs/400 to the nearest integer with the half going to
    // even: 125000/400 = 312.5 gives 312, while 192307.69/400 = 480.77 gives 481. The audio
    // decimation is fs/8000 rounded: 250000/8000 = 31.25 gives 31, hence an audio rate of
    // 250000/31 = 8064.52. Above 4096 bins, pool joins neighbours so that nfft/pool stays 4096.
    const Case cases[] = {
        {48000, 1024, 120, 46.875, 1, 1024, 6, 8000},
        {48076.92, 1024, 120, 46.95, 1, 1024, 6, 8012.82},
        {96000, 2048, 240, 46.875, 1, 2048, 12, 8000},
        {96153.85, 2048, 240, 46.95, 1, 2048, 12, 8012.82},
        {125000, 4096, 312, 30.52, 1, 4096, 16, 7812.5},
        {192000, 4096, 480, 46.875, 1, 4096, 24, 8000},
        {192307.69, 4096, 481, 46.95, 1, 4096, 24, 8012.82},
        {250000, 8192, 625, 30.52, 2, 4096, 31, 8064.52},
        {2000000, 65536, 5000, 30.52, 16, 4096, 250, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        const Engine e(c.fs);
        EXPECT_EQ(e.fs, c.fs);
        EXPECT_EQ(e.nfft, c.nfft);
        EXPECT_EQ(e.hop, c.hop);
        EXPECT_NEAR(e.binhz, c.binhz, 0.005);
        EXPECT_EQ(e.pool, c.pool);
        EXPECT_EQ(e.nbins_out, c.nbins_out);
        EXPECT_EQ(e.adec, c.adec);
        EXPECT_NEAR(e.arate, c.arate, 0.005);
        EXPECT_EQ(e.t(), 0.0);
        EXPECT_EQ(e.buffered(), 0u);
        EXPECT_FALSE(e.stats().nf_set);
        EXPECT_FALSE(e.waterfall().row_floor_set);
        EXPECT_EQ(e.min_snr, 5.0);
        EXPECT_EQ(e.up_lo, 150.0);
        EXPECT_EQ(e.up_hi, 10000.0);
        EXPECT_EQ(e.audio().bw, 500.0);
    }
}

TEST(Engine, RefusesRatesItCannotAnalyse) {
    // NaN fails every ordered comparison, so a bare test for fs <= 0 would let it through; 1e12 is
    // finite and positive but still has to be refused.
    const double bad[] = {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 1e12};
    for (double fs : bad) EXPECT_THROW(Engine e(fs), std::invalid_argument) << fs;
}

// At 125000 Hz hop/fs (2.496 ms) differs from the 2.5 ms frame spacing used
// inside a batch, so the row times show where each batch started.
TEST(Engine, NinetyFiveFramesRunAsBatchesOfFortyFortyAndFifteen) {
    const double fs = 125000;
    Engine e(fs);
    // The first frame takes nfft samples and each further one a hop: 4096 + 94 * 312 = 33424.
    const std::size_t len = 4096 + 94 * 312;  // exactly 95 complete frames
    e.feed(noise(len, 1));
    EXPECT_EQ(e.frame_no(), 95);
    EXPECT_EQ(e.n_in(), 95 * 312);
    // Each frame run drops one hop from the front, so 33424 - 29640 = 3784 samples stay as the
    // overlap for frame 96. That is exactly nfft - hop, the lower bound below; one sample short of
    // a full frame is the upper bound.
    EXPECT_EQ(e.buffered(), len - 95 * 312);
    EXPECT_GE(e.buffered(), std::size_t(4096 - 312));
    EXPECT_LE(e.buffered(), std::size_t(4095));
    EXPECT_DOUBLE_EQ(e.t(), 95 * 312 / fs);

    const Products p = e.take();
    ASSERT_EQ(p.rows.size(), 23u);  // 92 frames; 3 wait for the next row
    EXPECT_EQ(e.waterfall().row_n, 3);
    int row = 0;
    // g is the last frame of each group of four and start the first frame of its batch. The row
    // time is the centre of the batch's first window plus 2.5 ms per frame: for g = 43, start is
    // 40, tA is 0.116224 s and the row lies at 0.123724 s.
    for (int g = 3; g < 95; g += 4, ++row) {
        const int start = g < 40 ? 0 : g < 80 ? 40 : 80;
        const double tA = start * 312 / fs + 2048 / fs;
        EXPECT_DOUBLE_EQ(p.rows[row].t, tA + (g - start) / 400.0) << "frame " << g;
        EXPECT_EQ(p.rows[row].levels.size(), 4096u);
    }
}

TEST(Engine, FewerThanFortyFramesGiveOnlyAudio) {
    const double fs = 96000;
    Engine e(fs);
    // One frame short of a batch: 2048 + 38 * 240 = 11168 samples. The audio is still decimated at
    // once, giving 11168 / 12 = 930 whole samples.
    const std::size_t len = 2048 + 38 * 240;  // 39 frames
    e.feed(noise(len, 2));
    EXPECT_EQ(e.frame_no(), 0);
    EXPECT_EQ(e.n_in(), 0);
    EXPECT_EQ(e.buffered(), len);
    EXPECT_FALSE(e.stats().nf_set);
    Products p = e.take();
    EXPECT_TRUE(p.rows.empty());
    ASSERT_EQ(p.audio.size(), 1u);
    EXPECT_EQ(p.audio[0].size(), len / 12);

    // One more hop completes the 40th frame: one batch, ten rows.
    e.feed(noise(240, 3));
    EXPECT_EQ(e.frame_no(), 40);
    EXPECT_TRUE(e.stats().nf_set);
    EXPECT_EQ(e.take().rows.size(), 10u);
}

TEST(Engine, FortyOneFramesEndWithABatchOfOne) {
    Engine e(48000);
    e.feed(noise(1024 + 40 * 120, 4));
    // Once 40 frames are complete, the same feed also runs the remainder, here a single frame. The
    // statistics then describe that last short batch, yet still cover all 1024 bins.
    EXPECT_EQ(e.frame_no(), 41);
    EXPECT_EQ(e.stats().frames(), 1);
    EXPECT_EQ(e.stats().act().size(), 1024u);
}

TEST(Engine, EmptyBlockChangesNothing) {
    Engine e(48000);
    e.feed(noise(3000, 5));
    e.take();
    // The mixer phase advances with the input, so an unchanged value shows that the audio path
    // consumed nothing either.
    const double nco = e.audio().nco_ph;
    const std::size_t buffered = e.buffered();
    e.feed(std::span<const cf>());
    EXPECT_EQ(e.buffered(), buffered);
    EXPECT_EQ(e.audio().nco_ph, nco);
    const Products p = e.take();
    EXPECT_TRUE(p.rows.empty());
    EXPECT_TRUE(p.audio.empty());
}

TEST(Engine, SecondTakeIsEmpty) {
    Engine e(48000);
    e.feed(noise(1024 + 100 * 120, 6));
    const Products first = e.take();
    EXPECT_FALSE(first.rows.empty());
    EXPECT_FALSE(first.audio.empty());
    const Products second = e.take();
    EXPECT_TRUE(second.rows.empty());
    EXPECT_TRUE(second.audio.empty());
    EXPECT_TRUE(second.words.empty());
    EXPECT_TRUE(second.listen.empty());
}

TEST(Engine, SetDxRoundsHalvesToEvenAndWrapsNegativeOffsets) {
    Engine e(48000);  // binhz 46.875 exactly, so the halves are exact
    const double b = e.binhz;
    struct Case {
        double off;
        int k;
    };
    // Offsets are divided by the bin width, rounded, then wrapped modulo 1024. So -1.5 rounds to
    // -2 and becomes 1022, 1023.6 rounds to 1024 and becomes 0, and 5000 / 46.875 = 106.67 becomes
    // 107.
    const Case cases[] = {{-b, 1023},      {0.5 * b, 0},    {1.5 * b, 2},     {2.5 * b, 2},
                          {0.0, 0},        {-0.5 * b, 0},   {-1.5 * b, 1022}, {512 * b, 512},
                          {-24000.0, 512}, {1023.6 * b, 0}, {5000.0, 107}};
    for (const Case& c : cases) {
        e.set_dx(c.off);
        EXPECT_EQ(e.dx_off, c.off);
        EXPECT_EQ(e.dx_k, c.k) << "offset " << c.off;
    }
    EXPECT_EQ(e.off(1023), -b);
    // Bin 512 stands for both band edges when set, but reads back as the negative one, so off
    // covers -24000 up to one bin below +24000.
    EXPECT_EQ(e.off(512), -24000.0);
    EXPECT_EQ(e.off(511), 511 * b);
}

// The operator can type any DX: one far outside the band must neither crash
// nor break the audio, and a non-finite one is ignored.
TEST(Engine, OutlandishDxOffsetsAreHarmless) {
    Engine e(48000, 1000.0);
    // The offset is kept as typed while the bin index must still land within the transform, since
    // it is used as an index.
    e.set_dx(1e300);
    EXPECT_GE(e.dx_k, 0);
    EXPECT_LT(e.dx_k, e.nfft);
    e.feed(noise_and_tone(48000, 20000, 1000.0, 0.1, 7));
    e.set_dx(std::numeric_limits<double>::quiet_NaN());
    // The refused NaN leaves the earlier setting in place, however extreme.
    EXPECT_EQ(e.dx_off, 1e300);
    e.set_dx(1000.0);
    e.feed(noise_and_tone(48000, 20000, 1000.0, 0.1, 8));
    EXPECT_TRUE(std::isfinite(e.audio().nco_ph));
    EXPECT_TRUE(std::isfinite(e.audio().agc));
    // take is called once, after both feeds, so the bound covers the audio made under the extreme
    // offset as well as after the return to 1000 Hz.
    for (const AudioBlock& blk : e.take().audio)
        for (std::int16_t s : blk) ASSERT_LE(std::abs(int(s)), 18750);
}

TEST(Engine, ToneAppearsInTheRightRowBin) {
    const double fs = 96000;
    Engine e(fs);
    const int k = 300;  // bin centre, positive offset
    e.feed(noise_and_tone(fs, 96000, k * e.binhz, 0.05, 9));
    const Products p = e.take();
    ASSERT_FALSE(p.rows.empty());
    const WaterfallRow& r = p.rows.back();
    // Rows run from the most negative offset upwards with zero in the middle, so bin 300 sits in
    // column 300 + 1024 = 1324. This direct mapping holds because pool is 1 at 96000 Hz.
    const int j = k + e.nfft / 2;
    EXPECT_EQ(r.levels[j], 255);
    int hot = 0;
    for (std::uint8_t v : r.levels) hot += v > 200;
    EXPECT_LE(hot, 3) << "Hann main lobe spans three bins at most";
}

// Feeding in blocks that keep whole-batch boundaries gives the same rows, bit
// for bit, as one block.
TEST(Engine, WholeBatchSplitGivesIdenticalRows) {
    const double fs = 125000;
    const int nfft = 4096, hop = 312;
    // The extra nfft - hop samples are the overlap that remains buffered: 3784 + 240 * 312 = 78664
    // samples make exactly 240 frames.
    const std::size_t len = nfft - hop + 6 * 40 * hop;  // 240 frames
    const std::vector<cf> iq = noise_and_tone(fs, len, 10000.0, 0.01, 10);

    Engine whole(fs);
    whole.feed(iq);
    const Products a = whole.take();

    Engine split(fs);
    std::vector<WaterfallRow> rows;
    std::size_t at = 0;
    // Only the first block has to supply the overlap. After its 16264 samples, each further 12480
    // complete another 40 frames, and five such blocks end exactly at len. Other block sizes could
    // move the batch starts and with them the row times.
    std::size_t first = nfft - hop + 40 * hop;
    for (std::size_t n = first; at < len; at += n, n = 40 * hop) {
        split.feed({iq.data() + at, n});
        EXPECT_EQ(split.frame_no() % 40, 0);
        for (WaterfallRow& r : split.take().rows) rows.push_back(std::move(r));
    }
    ASSERT_EQ(whole.frame_no(), 240);
    ASSERT_EQ(rows.size(), a.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].t, a.rows[i].t) << "row " << i;
        ASSERT_EQ(rows[i].levels, a.rows[i].levels) << "row " << i;
    }
    EXPECT_EQ(split.stats().nf, whole.stats().nf);
}

TEST(Engine, TwoEnginesOnTheSameInputAgree) {
    const double fs = 250000;
    const std::vector<cf> iq = noise_and_tone(fs, 100000, -31000.0, 0.01, 11);
    Engine a(fs, 1000.0), b(fs, 1000.0);
    std::vector<Products> pa, pb;
    for (std::size_t at = 0; at < iq.size(); at += 2048) {
        // The last block is shorter, as 100000 is not a multiple of 2048.
        const std::span<const cf> blk(iq.data() + at, std::min<std::size_t>(2048, iq.size() - at));
        a.feed(blk);
        b.feed(blk);
        pa.push_back(a.take());
        pb.push_back(b.take());
    }
    std::size_t rows = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        ASSERT_EQ(pa[i].rows.size(), pb[i].rows.size());
        for (std::size_t r = 0; r < pa[i].rows.size(); ++r) {
            EXPECT_EQ(pa[i].rows[r].t, pb[i].rows[r].t);
            EXPECT_EQ(pa[i].rows[r].levels, pb[i].rows[r].levels);
            EXPECT_EQ(pa[i].rows[r].levels.size(), 4096u);
        }
        EXPECT_EQ(pa[i].audio, pb[i].audio);
        rows += pa[i].rows.size();
    }
    // Guards against passing on empty products. The input holds 147 frames, of which at most 39
    // may still wait for a batch, so at least 108 frames or 27 rows must have come out.
    EXPECT_GE(rows, 25u);
}

// A float recording may carry NaN or infinity; the engine takes such samples
// as zeros instead of letting them poison the floor, the rows and the audio.
TEST(Engine, NonFiniteSamplesCountAsZeros) {
    const double fs = 48000;
    std::vector<cf> clean = noise_and_tone(fs, 30000, 2000.0, 0.05, 12);
    std::vector<cf> dirty = clean;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t j : {100u, 5000u, 12345u}) {
        // The reference input has true zeros at the positions where the other has bad values, so
        // equal products prove the substitution and not mere survival.
        clean[j] = cf(0.0f, 0.0f);
        dirty[j] = cf(nan, nan);
    }
    clean[20000] = cf(0.0f, 0.0f);
    dirty[20000] = cf(inf, -inf);
    // The DX sits on the tone, so the audio comparison works on a real signal and not just on
    // filtered noise.
    Engine a(fs, 2000.0), b(fs, 2000.0);
    a.feed(clean);
    b.feed(dirty);
    const Products pa = a.take(), pb = b.take();
    ASSERT_EQ(pa.rows.size(), pb.rows.size());
    for (std::size_t r = 0; r < pa.rows.size(); ++r)
        EXPECT_EQ(pa.rows[r].levels, pb.rows[r].levels);
    EXPECT_EQ(pa.audio, pb.audio);
    for (float v : b.stats().nf) ASSERT_TRUE(std::isfinite(v));
}

// The AVX2 builds of the hot loops do the same arithmetic as the plain ones.
TEST(Engine, VectorBuildsGiveIdenticalProducts) {
    // Without AVX2 the vector build cannot run, so there is nothing to compare.
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const double fs = 250000;
    const std::vector<cf> iq = noise_and_tone(fs, 120000, 41000.0, 0.02, 13);
    auto run = [&](bool avx2) {
        // The switch is shared by all engines in the process. It is set before the engine is built
        // and turned back on before returning, or later tests would run with the plain loops.
        avx2_allowed() = avx2;
        Engine e(fs, 41000.0);
        e.set_bw(50);
        std::vector<Products> out;
        for (std::size_t at = 0; at < iq.size(); at += 2048) {
            e.feed({iq.data() + at, std::min<std::size_t>(2048, iq.size() - at)});
            out.push_back(e.take());
        }
        avx2_allowed() = true;
        // The noise floor is copied into the pair because the engine is destroyed when the lambda
        // returns.
        return std::make_pair(std::move(out), e.stats().nf);
    };
    const auto [fast, fast_nf] = run(true);
    const auto [plain, plain_nf] = run(false);
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i].rows.size(), plain[i].rows.size());
        for (std::size_t r = 0; r < fast[i].rows.size(); ++r)
            EXPECT_EQ(fast[i].rows[r].levels, plain[i].rows[r].levels) << "feed " << i;
        EXPECT_EQ(fast[i].audio, plain[i].audio) << "feed " << i;
    }
    EXPECT_EQ(fast_nf, plain_nf);
}

TEST(Engine, BandwidthGoesToTheAudioFilter) {
    Engine e(96153.85);
    e.set_bw(20);
    // A request of 20 Hz is raised to the lower limit of 50. The narrower filter needs more taps,
    // 1101 against 293 at 500 Hz.
    EXPECT_EQ(e.audio().bw, 50.0);
    EXPECT_EQ(e.audio().taps(), 1101);
    e.set_bw(500);
    EXPECT_EQ(e.audio().taps(), 293);
}

}  // namespace
}  // namespace varnel
