#pragma once
// Plain order statistics of a set of values: the percentile with linear
// interpolation and the median.
#include <span>

namespace varnel {

// p-th percentile (0 ... 100) with linear interpolation between order
// statistics: h = (M - 1) p / 100, v[floor h] + (h - floor h)(v[floor h + 1] -
// v[floor h]). M = 1 gives that value; M = 0 gives 0.
float percentile(std::span<const float> v, double p);

// Median; the mean of the two middle values for an even count; 0 when empty.
double median(std::span<const float> v);

// Where the p-th percentile of m sorted values lies: v[lo] + frac (v[lo + 1] - v[lo]).
// frac is 0 when the percentile falls on v[lo] (then v[lo + 1] is not needed).
struct PercentileRank {
    int lo = 0;
    float frac = 0.0f;
};
PercentileRank percentile_rank(int m, double p);

}  // namespace varnel
