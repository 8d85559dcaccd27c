#include "dsp/middle_pair.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "dsp/simd.h"

namespace varnel {

namespace {

constexpr int KEY_SHIFT = 20;  // 12 top bits: sign, exponent, 3 of the mantissa

std::uint32_t key_of(float x) {
    return std::bit_cast<std::uint32_t>(x) >> KEY_SHIFT;
}

// Bounds around the guess, relative. The middle of a row of noise moves by
// 1 to 2 % from one row to the next; the bounds are closest near the guess,
// so that the pair of neighbouring bounds that holds the middle is narrow
// (about 1 % of the values of such a row lie between two of the inner ones)
// and a large move still finds a pair.
constexpr int BOUNDS = 8;
constexpr float BOUND_STEPS[BOUNDS] = {0.94f, 0.97f, 0.985f, 0.995f, 1.005f, 1.015f, 1.03f, 1.06f};

// For each bound, the number of values below it.
VARNEL_INLINE void count_below(const float* __restrict v, int n, const float* bounds, int* counts) {
    const float b0 = bounds[0], b1 = bounds[1], b2 = bounds[2], b3 = bounds[3];
    const float b4 = bounds[4], b5 = bounds[5], b6 = bounds[6], b7 = bounds[7];
    int c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0, c6 = 0, c7 = 0;
    for (int j = 0; j < n; ++j) {
        const float x = v[j];
        c0 += x < b0, c1 += x < b1, c2 += x < b2, c3 += x < b3;
        c4 += x < b4, c5 += x < b5, c6 += x < b6, c7 += x < b7;
    }
    counts[0] = c0, counts[1] = c1, counts[2] = c2, counts[3] = c3;
    counts[4] = c4, counts[5] = c5, counts[6] = c6, counts[7] = c7;
}

// The number of values below lo, and which lie in [lo, hi).
VARNEL_INLINE int count_window(const float* __restrict v, int n, float lo, float hi,
                               std::uint8_t* __restrict inside) {
    int below = 0;
    for (int j = 0; j < n; ++j) {
        const float x = v[j];
        below += x < lo;
        inside[j] = (x >= lo) & (x < hi);
    }
    return below;
}

// Up to this many values, the one of a given rank is found by counting, for
// each value, the values below it: a few vector passes without the branches
// of a partition, which mispredict on values in random order.
constexpr std::size_t FEW = 64;

// The value of rank r (0 = smallest) among v.
float of_rank(const std::vector<float>& v, int r) {
    const int n = static_cast<int>(v.size());
    float found = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float x = v[i];
        int below = 0, not_above = 0;
        for (int j = 0; j < n; ++j) {
            below += v[j] < x;
            not_above += v[j] <= x;
        }
        // x holds ranks below ... not_above - 1.
        if (below <= r && r < not_above) found = x;
    }
    return found;
}

}  // namespace

MiddlePair::MiddlePair(std::size_t max_n)
    : inside_(max_n + 8, 0), hist_(std::size_t{1} << (32 - KEY_SHIFT)) {
    bucket_.reserve(max_n);
}

std::pair<float, float> MiddlePair::operator()(std::span<const float> v) {
    if (v.empty()) return {0.0f, 0.0f};
    std::pair<float, float> out;
    if (!around_guess(v, out)) out = by_buckets(v);
    guess_ = out.first;
    return out;
}

bool MiddlePair::around_guess(std::span<const float> v, std::pair<float, float>& out) {
    if (!(guess_ > 0.0f) || v.size() + 8 > inside_.size()) return false;
    const int n = static_cast<int>(v.size());
    const int rank_a = (n - 1) / 2;
    const int rank_b = n / 2;
    // The narrowest pair of bounds with both middle values between them.
    float bounds[BOUNDS];
    int counts[BOUNDS];
    for (int i = 0; i < BOUNDS; ++i) bounds[i] = guess_ * BOUND_STEPS[i];
    dispatch<count_below>(v.data(), n, bounds, counts);
    int lo_at = -1, hi_at = BOUNDS;
    for (int i = 0; i < BOUNDS; ++i)
        if (counts[i] <= rank_a) lo_at = i;
    for (int i = BOUNDS - 1; i >= 0; --i)
        if (counts[i] > rank_b) hi_at = i;
    if (lo_at < 0 || hi_at == BOUNDS) return false;
    const float lo = bounds[lo_at];
    const float hi = bounds[hi_at];
    const int below = dispatch<count_window>(v.data(), n, lo, hi, inside_.data());
    if (below > rank_a) return false;
    // The marks eight at a time; most words are empty.
    std::fill(inside_.begin() + n, inside_.begin() + n + 8, 0);
    bucket_.clear();
    for (int j = 0; j < n; j += 8) {
        std::uint64_t w;
        std::memcpy(&w, inside_.data() + j, 8);
        while (w) {
            const int b = std::countr_zero(w) / 8;
            bucket_.push_back(v[j + b]);
            w &= ~(std::uint64_t{0xff} << (8 * b));
        }
    }
    if (below + static_cast<int>(bucket_.size()) <= rank_b) return false;
    if (bucket_.size() <= FEW) {
        out.first = of_rank(bucket_, rank_a - below);
        out.second = rank_b == rank_a ? out.first : of_rank(bucket_, rank_b - below);
        return true;
    }
    const auto a = bucket_.begin() + (rank_a - below);
    std::nth_element(bucket_.begin(), a, bucket_.end());
    out.first = *a;
    out.second = rank_b == rank_a ? *a : *std::min_element(a + 1, bucket_.end());
    return true;
}

std::pair<float, float> MiddlePair::by_buckets(std::span<const float> v) {
    const std::size_t n = v.size();
    const std::size_t rank_a = (n - 1) / 2;
    const std::size_t rank_b = n / 2;
    std::fill(hist_.begin(), hist_.end(), 0u);
    for (float x : v) ++hist_[key_of(x)];
    std::size_t below = 0;
    std::uint32_t key = 0;
    while (below + hist_[key] <= rank_a) below += hist_[key++];
    bucket_.clear();
    for (float x : v)
        if (key_of(x) == key) bucket_.push_back(x);
    const std::size_t local_a = rank_a - below;
    std::nth_element(bucket_.begin(), bucket_.begin() + local_a, bucket_.end());
    const float a = bucket_[local_a];
    if (rank_b == rank_a) return {a, a};
    if (local_a + 1 < bucket_.size())
        return {a, *std::min_element(bucket_.begin() + local_a + 1, bucket_.end())};
    // The upper middle is the smallest value of the next non-empty bucket.
    float b = std::numeric_limits<float>::infinity();
    for (float x : v)
        if (key_of(x) > key && x < b) b = x;
    return {a, b};
}

}  // namespace varnel
