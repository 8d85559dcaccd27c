#pragma once
// Pure design functions of the engine: windows, sinc, rounding and sizes.
// No state; each result depends on its arguments only.
#include <cstdint>
#include <vector>

namespace varnel {

// Symmetric Hann window of length n: 0.5 - 0.5 cos(2 pi j / (n - 1)), zero at
// both ends. n = 1 gives {1}.
std::vector<float> hann(int n);

// Symmetric Blackman window of length n:
// 0.42 - 0.5 cos(2 pi j / (n - 1)) + 0.08 cos(4 pi j / (n - 1)). n = 1 gives {1}.
std::vector<double> blackman(int n);

// sin(pi x) / (pi x), with sinc(0) = 1.
double sinc(double x);

// Smallest power of two not below v (1 for v <= 1).
std::int64_t nextpow2(double v);

}  // namespace varnel
