#pragma once
// Rounding as the whole program does it: to the nearest, halves to even.
#include <charconv>
#include <cmath>

namespace varnel {

// Nearest integer, halves to even (the default floating-point rounding mode).
inline long long round_half_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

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
