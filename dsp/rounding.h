#pragma once
// Rounding as the whole program does it: to the nearest, halves to even.
#include <charconv>
#include <cmath>
#include <limits>

namespace varnel {

// x rounded to the nearest integer value, halves to even (2.5 -> 2, 3.5 -> 4,
// -0.5 -> 0), whatever the floating-point rounding mode; exact for every
// finite double, infinities and NaN pass through.
inline double nearest_even(double x) {
    const double lo = std::floor(x);
    const double diff = x - lo;
    if (diff < 0.5) return lo;
    if (diff > 0.5) return lo + 1.0;
    if (diff == 0.5) return std::fmod(lo, 2.0) == 0.0 ? lo : lo + 1.0;
    return x;
}

// Nearest integer, halves to even. Values beyond the range of long long
// saturate and NaN gives 0, rather than an undefined conversion.
inline long long round_half_even(double x) {
    const double r = nearest_even(x);
    if (!(r == r)) return 0;
    if (r >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(r);
}

// x rounded to `decimals` decimal places, correctly rounded from its exact
// binary value (so 0.125 gives 0.12 and 14023500.05 keeps its nearest double).
inline double round_decimals(double x, int decimals) {
    if (!std::isfinite(x)) return x;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return x;
    double out = x;
    std::from_chars(buf, r.ptr, out);
    return out;
}

}  // namespace varnel
