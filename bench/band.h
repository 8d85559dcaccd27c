#pragma once
// A small synthetic band for the benchmarks: complex white noise and a few
// keyed CW carriers, deterministic for a given seed.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::bench {

struct CwStation {
    double off_hz;     // offset from the centre
    double wpm;        // keying speed, PARIS words per minute
    double amplitude;  // carrier amplitude (full scale 1.0)
    std::string text;  // sent over and over, letters, digits and spaces
};

// seconds of IQ at fs: Gaussian noise of rms noise_rms per component plus the
// stations, each keyed with 5 ms raised-cosine edges.
std::vector<std::complex<float>> make_band(double fs, double seconds, double noise_rms,
                                           const std::vector<CwStation>& stations,
                                           std::uint32_t seed);

// n stations spread over the band at 18 ... 35 WPM with levels 20 ... 40 dB
// above the noise in one bin, sending calls and reports.
std::vector<CwStation> busy_band(double fs, int n, std::uint32_t seed);

}  // namespace varnel::bench
