#include "dsp/fft.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/window.h"

namespace varnel {
namespace {

using cf = std::complex<float>;

TEST(FrameFft, ReportsTheFftwVersion) {
    EXPECT_EQ(fftw_version().rfind("fftw-", 0), 0u);
}

// |X[k]| = |sum x[n] w[n] e^(-2 pi i k n / N)|, against the sum in double.
TEST(FrameFft, MagnitudesFollowTheUnscaledForwardTransform) {
    const int n = 1024;
    const int hop = 120;
    const int m = 3;
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<cf> x(n + (m - 1) * hop);
    for (cf& v : x) v = {g(rng), g(rng)};
    const std::vector<float> win = hann(n);
    FrameFft fft(win);
    std::vector<float> mag(m * n);
    fft.magnitudes(x.data(), hop, m, mag.data());
    for (int i = 0; i < m; ++i) {
        for (int k : {0, 1, 7, 511, 512, 513, 1023}) {
            std::complex<double> sum = 0.0;
            for (int j = 0; j < n; ++j)
                sum += std::complex<double>(x[i * hop + j]) * double(win[j]) *
                       std::polar(1.0, -2.0 * std::numbers::pi * k * j / n);
            EXPECT_NEAR(mag[i * n + k], std::abs(sum), 1e-4 * (1.0 + std::abs(sum)))
                << "frame " << i << " bin " << k;
        }
    }
}

// The waterfall's power comes with the magnitudes: each frame's magnitude
// squared, written over the sum for its first frame and added for the others.
TEST(FrameFft, PowerComesWithTheMagnitudes) {
    const int n = 1024, hop = 120;
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<cf> x(n + 2 * hop);
    for (cf& v : x) v = {g(rng), g(rng)};
    FrameFft fft(hann(n));
    std::vector<float> plain(3 * n), mag(n), power(n, 123.0f), expected(n, 0.0f);
    fft.magnitudes(x.data(), hop, 3, plain.data());
    for (int i = 0; i < 3; ++i) {
        fft.magnitudes_and_power(x.data() + i * hop, mag.data(), power.data(), i == 0);
        for (int k = 0; k < n; ++k) {
            const float a = plain[i * n + k];
            ASSERT_EQ(mag[k], a) << "frame " << i << " bin " << k;
            expected[k] += a * a;
        }
    }
    EXPECT_EQ(power, expected) << "the stale sum before the first frame is dropped";
}

TEST(FrameFft, ConstantInputPutsTheWindowSumAtDc) {
    // The symmetric Hann window of N points sums to (N - 1)/2.
    const int n = 1024;
    std::vector<cf> x(n, cf(1.0f, 0.0f));
    FrameFft fft(hann(n));
    std::vector<float> mag(n);
    fft.magnitudes(x.data(), 1, 1, mag.data());
    EXPECT_NEAR(mag[0], 511.5, 1e-3);
    for (int k = 3; k < n - 2; ++k) ASSERT_LT(mag[k], 1e-2 * mag[0]) << "leak at bin " << k;
}

// Plans are made under a lock: engines built on several threads at once
// transform the same frame to the same numbers.
TEST(FrameFft, PlansMadeOnSeveralThreadsAgree) {
    const int n = 2048;
    std::vector<cf> x(n);
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (cf& v : x) v = {g(rng), g(rng)};
    const std::vector<float> win = hann(n);
    std::vector<std::vector<float>> results(4, std::vector<float>(n));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                FrameFft fft(win);
                fft.magnitudes(x.data(), 1, 1, results[t].data());
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 1; t < 4; ++t) EXPECT_EQ(results[t], results[0]) << "thread " << t;
}

}  // namespace
}  // namespace varnel
