/*
 * Works on sorted or partly sorted copies, so the caller's values keep their order; percentile
 * takes its position from percentile_rank, median needs no full sort.
 */
#include "dsp/percentile.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace varnel {

PercentileRank percentile_rank(int m, double p) {
    if (m <= 1) return {};
    // With m = 5 and p = 90, h is 3.6, giving lo = 3 and frac = 0.6.
    const double h = (m - 1) * p / 100.0;
    int lo = static_cast<int>(std::floor(h));
    lo = std::clamp(lo, 0, m - 1);
    float frac = static_cast<float>(h - lo);
    // The last value has no successor; zero here stops percentile reading past the end.
    if (lo == m - 1) frac = 0.0f;
    return {lo, frac};
}

float percentile(std::span<const float> v, double p) {
    if (v.empty()) return 0.0f;
    std::vector<float> s(v.begin(), v.end());
    std::sort(s.begin(), s.end());
    const PercentileRank r = percentile_rank(static_cast<int>(s.size()), p);
    if (r.frac == 0.0f) return s[r.lo];
    return s[r.lo] + r.frac * (s[r.lo + 1] - s[r.lo]);
}

double median(std::span<const float> v) {
    if (v.empty()) return 0.0;
    std::vector<float> s(v.begin(), v.end());
    const std::size_t mid = s.size() / 2;
    std::nth_element(s.begin(), s.begin() + mid, s.end());
    const double upper = s[mid];
    if (s.size() % 2 == 1) return upper;
    // nth_element leaves nothing greater than s[mid] before it, so the largest there is the lower
    // middle value.
    const double lower = *std::max_element(s.begin(), s.begin() + mid);
    return (lower + upper) / 2.0;
}

}  // namespace varnel
