#include "dsp/window.h"

#include <cmath>
#include <numbers>

namespace varnel {

std::vector<float> hann(int n) {
    std::vector<float> w(n > 0 ? n : 0, 1.0f);
    if (n < 2) return w;
    const double step = 2.0 * std::numbers::pi / (n - 1);
    for (int j = 0; j < n; ++j) w[j] = static_cast<float>(0.5 - 0.5 * std::cos(step * j));
    return w;
}

std::vector<double> blackman(int n) {
    std::vector<double> w(n > 0 ? n : 0, 1.0);
    if (n < 2) return w;
    const double step = 2.0 * std::numbers::pi / (n - 1);
    for (int j = 0; j < n; ++j)
        w[j] = 0.42 - 0.5 * std::cos(step * j) + 0.08 * std::cos(2.0 * step * j);
    return w;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

std::int64_t nextpow2(double v) {
    // A loop instead of 2^ceil(log2 v): log2 of an exact power of two may
    // round up by one ulp and double the result.
    std::int64_t p = 1;
    while (static_cast<double>(p) < v && p < (std::int64_t{1} << 62)) p *= 2;
    return p;
}

}  // namespace varnel
