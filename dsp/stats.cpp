#include "dsp/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dsp/simd.h"

namespace varnel {

namespace {

constexpr int KEY_SHIFT = 20;  // 12 top bits: sign, exponent, 3 of the mantissa

std::uint32_t key_of(float x) {
    return std::bit_cast<std::uint32_t>(x) >> KEY_SHIFT;
}

}  // namespace

MiddlePair::MiddlePair(std::size_t max_n) : hist_(std::size_t{1} << (32 - KEY_SHIFT)) {
    bucket_.reserve(max_n);
}

std::pair<float, float> MiddlePair::operator()(std::span<const float> v) {
    const std::size_t n = v.size();
    if (n == 0) return {0.0f, 0.0f};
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

PercentileRank percentile_rank(int m, double p) {
    if (m <= 1) return {};
    const double h = (m - 1) * p / 100.0;
    int lo = static_cast<int>(std::floor(h));
    lo = std::clamp(lo, 0, m - 1);
    float frac = static_cast<float>(h - lo);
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
    const double lower = *std::max_element(s.begin(), s.begin() + mid);
    return (lower + upper) / 2.0;
}

std::vector<Comparator> sorting_network(int m) {
    if (m < 0 || m > 256) throw std::invalid_argument("sorting_network: m fuori da 0 ... 256");
    int n = 1;
    while (n < m) n *= 2;
    std::vector<Comparator> net;
    // Batcher's odd-even merge sort in its iterative form.
    for (int p = 1; p < n; p *= 2) {
        for (int k = p; k >= 1; k /= 2) {
            for (int j = k % p; j + k < n; j += 2 * k) {
                for (int i = 0; i < std::min(k, n - j - k); ++i) {
                    const int a = i + j;
                    const int b = i + j + k;
                    if (a / (2 * p) != b / (2 * p)) continue;
                    if (b >= m) continue;  // row b is +infinity: never exchanges
                    net.push_back({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)});
                }
            }
        }
    }
    return net;
}

std::vector<Comparator> selection_network(int m, std::span<const int> ranks) {
    const std::vector<Comparator> full = sorting_network(m);
    // Walk backwards: a comparator matters when it writes a row that a later
    // needed comparator (or a wanted output) reads; it then reads both rows.
    std::vector<bool> needed(std::max(m, 1), false);
    for (int r : ranks)
        if (r >= 0 && r < m) needed[r] = true;
    std::vector<Comparator> kept;
    for (auto it = full.rbegin(); it != full.rend(); ++it) {
        if (needed[it->a] || needed[it->b]) {
            needed[it->a] = needed[it->b] = true;
            kept.push_back(*it);
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

namespace {

VARNEL_INLINE void network_body(std::span<const Comparator> net, float* s, int stride, int width) {
    for (const Comparator& c : net) {
        float* __restrict x = s + static_cast<std::ptrdiff_t>(c.a) * stride;
        float* __restrict y = s + static_cast<std::ptrdiff_t>(c.b) * stride;
        for (int t = 0; t < width; ++t) {
            const float u = x[t];
            const float v = y[t];
            x[t] = std::min(u, v);
            y[t] = std::max(u, v);
        }
    }
}

VARNEL_AVX2 void network_avx2(std::span<const Comparator> net, float* s, int stride, int width) {
    network_body(net, s, stride, width);
}

void network_plain(std::span<const Comparator> net, float* s, int stride, int width) {
    network_body(net, s, stride, width);
}

}  // namespace

void run_network(std::span<const Comparator> net, float* s, int stride, int width) {
    if (cpu_has_avx2())
        network_avx2(net, s, stride, width);
    else
        network_plain(net, s, stride, width);
}

ColumnPercentiles::ColumnPercentiles(int max_m, std::vector<double> ps)
    : max_m_(max_m), ps_(std::move(ps)) {
    if (max_m_ < 1 || max_m_ > 256 || ps_.size() > 4)
        throw std::invalid_argument("ColumnPercentiles: argomenti non validi");
    const std::size_t masks = std::size_t{1} << ps_.size();
    nets_.resize(masks);
    for (std::size_t mask = 0; mask < masks; ++mask) {
        nets_[mask].resize(max_m_ + 1);
        for (int m = 1; m <= max_m_; ++m) {
            std::vector<int> ranks;
            for (std::size_t q = 0; q < ps_.size(); ++q) {
                if (!(mask & (std::size_t{1} << q))) continue;
                const PercentileRank r = percentile_rank(m, ps_[q]);
                ranks.push_back(r.lo);
                if (r.frac != 0.0f) ranks.push_back(r.lo + 1);
            }
            nets_[mask][m] = selection_network(m, ranks);
        }
    }
}

void ColumnPercentiles::compute(const float* a, int m, int stride, int k0, int width,
                                std::span<const bool> want, std::span<float* const> out,
                                float* scratch) const {
    std::size_t mask = 0;
    for (std::size_t q = 0; q < ps_.size() && q < want.size(); ++q)
        if (want[q]) mask |= std::size_t{1} << q;
    for (int r = 0; r < m; ++r)
        std::memcpy(scratch + static_cast<std::ptrdiff_t>(r) * width,
                    a + static_cast<std::ptrdiff_t>(r) * stride + k0, sizeof(float) * width);
    run_network(nets_[mask][m], scratch, width, width);
    for (std::size_t q = 0; q < ps_.size(); ++q) {
        if (!(mask & (std::size_t{1} << q))) continue;
        const PercentileRank r = percentile_rank(m, ps_[q]);
        const float* lo = scratch + static_cast<std::ptrdiff_t>(r.lo) * width;
        float* __restrict dst = out[q];
        if (r.frac == 0.0f) {
            std::memcpy(dst, lo, sizeof(float) * width);
        } else {
            const float* hi = lo + width;
            const float f = r.frac;
            for (int t = 0; t < width; ++t) dst[t] = lo[t] + f * (hi[t] - lo[t]);
        }
    }
}

}  // namespace varnel
