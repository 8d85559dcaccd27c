// The band generator: keyed envelope, tone frequency, noise level, streaming
// and determinism.
#include "sim/band.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "sim/demo.h"

namespace varnel::sim {
namespace {

constexpr double NO_NOISE = -std::numeric_limits<double>::infinity();

std::vector<cf> generate(Band& band, std::size_t n) {
    std::vector<cf> out(n);
    band.generate(out);
    return out;
}

CwStationConfig station(std::vector<std::string> messages, double offset_hz, double wpm,
                        double level_dbfs, double start_s) {
    CwStationConfig c;
    c.messages = std::move(messages);
    c.offset_hz = offset_hz;
    c.wpm = wpm;
    c.level_dbfs = level_dbfs;
    c.start_s = start_s;
    return c;
}

// A "T" at 20 WPM from 0.1 s is one 0.18 s dash: key down 0.1 to 0.28 s.
// With 5 ms raised-cosine edges centred on those times the envelope is 0
// before 0.0975 s, half at 0.1 s, full from 0.1025 to 0.2775 s, half at
// 0.28 s and 0 after 0.2825 s.
TEST(CwStation, KeyedEnvelopeHasCentredRaisedCosineEdges) {
    const double fs = 48000.0;
    Band band(fs, NO_NOISE, 1);
    band.add(station({"T"}, 1000.0, 20.0, -20.0, 0.1));  // amplitude 0.1
    const auto x = generate(band, 24000);
    auto env = [&](double t) { return std::abs(x[static_cast<std::size_t>(std::lround(t * fs))]); };
    struct Case {
        double t;
        double env;
    };
    const Case cases[] = {
        {0.0, 0.0},
        {0.0970, 0.0},
        {0.1, 0.05},
        {0.1025, 0.1},
        {0.19, 0.1},
        {0.2775, 0.1},
        {0.28, 0.05},
        {0.2826, 0.0},
        {0.4, 0.0},
        // a quarter into the rise: 0.5 (1 - cos(π/4)) of full
        {0.09875, 0.1 * 0.5 * (1.0 - std::cos(std::numbers::pi / 4))},
    };
    for (const auto& c : cases) EXPECT_NEAR(env(c.t), c.env, 1e-6) << "t = " << c.t;
}

// Ground truth of a repeating station: messages in order, gap_s from the
// last key-up to the next key-down, cycled.
TEST(CwStation, TransmissionsFollowTheSchedule) {
    CwStationConfig c = station({"E", "T"}, 0.0, 20.0, -20.0, 1.0);
    c.gap_s = 2.0;
    c.repeat = true;
    const CwStation s(c, 48000.0);
    const auto tx = s.transmissions(8.0);
    // E: 1.0-1.06; T: 3.06-3.24; E: 5.24-5.30; T: 7.30-7.48.
    const double expected[][2] = {{1.0, 1.06}, {3.06, 3.24}, {5.24, 5.30}, {7.30, 7.48}};
    ASSERT_EQ(tx.size(), 4u);
    for (std::size_t i = 0; i < tx.size(); ++i) {
        EXPECT_EQ(tx[i].text, i % 2 ? "T" : "E");
        EXPECT_NEAR(tx[i].start_s, expected[i][0], 1e-9) << i;
        EXPECT_NEAR(tx[i].end_s, expected[i][1], 1e-9) << i;
    }
    EXPECT_EQ(s.key_down(8.0).size(), 4u);
    c.repeat = false;
    EXPECT_EQ(CwStation(c, 48000.0).transmissions(100.0).size(), 2u);
}

// The rendered signal is on exactly where the truth says the key is down:
// the envelope is at least half inside each interval and zero well outside.
TEST(CwStation, SignalMatchesItsGroundTruth) {
    const double fs = 24000.0;
    Band band(fs, NO_NOISE, 1);
    CwStationConfig c = station({"CQ DX", "5NN TU"}, -700.0, 28.0, -6.0, 0.2);
    c.repeat = true;
    c.gap_s = 1.0;
    band.add(c);
    const double amp = band.stations()[0].amplitude();
    const auto x = generate(band, static_cast<std::size_t>(10 * fs));
    const auto truth = band.stations()[0].key_down(10.0);
    ASSERT_GT(truth.size(), 20u);
    std::vector<bool> keyed(x.size(), false);
    for (const auto& k : truth) {
        const auto on = static_cast<std::size_t>(std::ceil(k.on_s * fs));
        const auto off = static_cast<std::size_t>(std::ceil(k.off_s * fs));
        for (std::size_t n = on; n < off && n < x.size(); ++n) keyed[n] = true;
    }
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double a = std::abs(x[n]) / amp;
        if (keyed[n]) {
            ASSERT_GE(a, 0.5 - 1e-3) << "key down but weak at t = " << n / fs;
        } else {
            // away from the edges the key is up and the band silent
            bool near_edge = false;
            for (const auto& k : truth)
                near_edge |=
                    std::abs(n / fs - k.on_s) < 0.003 || std::abs(n / fs - k.off_s) < 0.003;
            if (!near_edge) {
                ASSERT_LT(a, 1e-6) << "key up but signal at t = " << n / fs;
            }
        }
    }
}

// The tone of a key-down stretch peaks at the station's offset, negative
// offsets below the centre.
TEST(CwStation, ToneIsAtItsOffset) {
    const double fs = 96000.0;
    constexpr int N = 16384;  // bin spacing 5.86 Hz
    for (double offset : {1234.0, -3000.0, 20000.0, -41000.0}) {
        Band band(fs, -105.0, 7);
        band.add(station({"T"}, offset, 5.0, -40.0, 0.05));  // dash 0.72 s from 0.05 s
        const auto x = generate(band, static_cast<std::size_t>(0.8 * fs));
        const std::size_t first = static_cast<std::size_t>(0.2 * fs);
        std::vector<std::complex<float>> buf(x.begin() + first, x.begin() + first + N);
        fftwf_plan plan = fftwf_plan_dft_1d(N, reinterpret_cast<fftwf_complex*>(buf.data()),
                                            reinterpret_cast<fftwf_complex*>(buf.data()),
                                            FFTW_FORWARD, FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        int peak = 0;
        for (int k = 1; k < N; ++k)
            if (std::norm(buf[k]) > std::norm(buf[peak])) peak = k;
        const double f = (peak < N / 2 ? peak : peak - N) * fs / N;
        EXPECT_NEAR(f, offset, fs / N) << "station at " << offset << " Hz";
    }
}

// Complex noise of density N0 over fs carries N0 * fs in total; at
// -100 dBFS/Hz and 50 kHz that is 5e-6 (-53 dBFS).
TEST(Band, NoisePowerMatchesItsDensity) {
    Band band(50000.0, -100.0, 3);
    const auto x = generate(band, 200000);
    double p = 0.0, i2 = 0.0, q2 = 0.0, iq = 0.0;
    for (const auto& v : x) {
        p += std::norm(v);
        i2 += v.real() * v.real();
        q2 += v.imag() * v.imag();
        iq += v.real() * v.imag();
    }
    p /= x.size();
    EXPECT_NEAR(p, 5e-6, 5e-6 * 0.02) << "total noise power";
    EXPECT_NEAR(i2 / q2, 1.0, 0.02) << "I and Q carry half each";
    EXPECT_LT(std::abs(iq / x.size()), 5e-6 * 0.02) << "I and Q independent";
}

TEST(Band, LevelForSnr) {
    // -100 dBFS/Hz is -73 dBFS in 500 Hz; 20 dB above that is -53 dBFS.
    EXPECT_NEAR(level_for_snr(-100.0, 20.0, 500.0), -100.0 + 26.9897 + 20.0, 1e-4);
}

// Streaming: the same band cut into different blocks gives the same samples,
// bit for bit.
TEST(Band, BlockSizesDoNotChangeTheSamples) {
    const double fs = 48000.0;
    const std::size_t total = 3 * 48000;
    auto whole_band = demo_band(fs, 11);
    const auto whole = generate(whole_band, total);
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{4096},
                              std::size_t{65537}}) {
        auto band = demo_band(fs, 11);
        std::vector<cf> cut;
        while (cut.size() < total) {
            const auto part = generate(band, std::min(block, total - cut.size()));
            cut.insert(cut.end(), part.begin(), part.end());
        }
        ASSERT_EQ(band.position(), total);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < total; ++i) differ += !(cut[i] == whole[i]);
        EXPECT_EQ(differ, 0u) << "blocks of " << block;
    }
}

TEST(Band, SeedDecidesTheNoise) {
    auto a = demo_band(48000.0, 5), b = demo_band(48000.0, 5), c = demo_band(48000.0, 6);
    const auto xa = generate(a, 10000), xb = generate(b, 10000), xc = generate(c, 10000);
    EXPECT_EQ(xa, xb);
    EXPECT_NE(xa, xc);
}

TEST(CwStation, RefusesConfigurationsThatCannotBeKeyed) {
    EXPECT_THROW(CwStation(station({"E"}, 0.0, 0.0, -20.0, 0.0), 48000.0), std::invalid_argument);
    EXPECT_THROW(CwStation(station({"#"}, 0.0, 20.0, -20.0, 0.0), 48000.0), std::invalid_argument);
    CwStationConfig c = station({"E"}, 0.0, 20.0, -20.0, 0.0);
    c.gap_s = 0.01;  // below one dot (0.06 s)
    EXPECT_THROW(CwStation(c, 48000.0), std::invalid_argument);
}

// The demo keeps every station inside ±5 kHz, within the smallest rate
// varnel-sim accepts (16 kHz), and starts keying within the first seconds.
TEST(Demo, StationsFitTheSmallestRate) {
    const auto stations = demo_stations();
    EXPECT_GE(stations.size(), 4u);
    for (const auto& s : stations) {
        EXPECT_LE(std::abs(s.offset_hz), 5000.0) << s.name;
        EXPECT_LT(s.start_s, 6.0) << s.name;
        EXPECT_GE(s.wpm, 18.0) << s.name;
        EXPECT_LE(s.wpm, 35.0) << s.name;
    }
}

}  // namespace
}  // namespace varnel::sim
