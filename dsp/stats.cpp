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

// A full batch and what its percentiles may ask of it (see lowest_body).
constexpr int LOWEST_M = 40;
constexpr int LOWEST_KEEP = 11;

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
VARNEL_INLINE void count_below_body(const float* __restrict v, int n, const float* bounds,
                                    int* counts) {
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

VARNEL_AVX2 void count_below_avx2(const float* v, int n, const float* bounds, int* counts) {
    count_below_body(v, n, bounds, counts);
}
void count_below_plain(const float* v, int n, const float* bounds, int* counts) {
    count_below_body(v, n, bounds, counts);
}

// The number of values below lo, and which lie in [lo, hi).
VARNEL_INLINE int window_body(const float* __restrict v, int n, float lo, float hi,
                              std::uint8_t* __restrict inside) {
    int below = 0;
    for (int j = 0; j < n; ++j) {
        const float x = v[j];
        below += x < lo;
        inside[j] = (x >= lo) & (x < hi);
    }
    return below;
}

VARNEL_AVX2 int window_avx2(const float* v, int n, float lo, float hi, std::uint8_t* inside) {
    return window_body(v, n, lo, hi, inside);
}
int window_plain(const float* v, int n, float lo, float hi, std::uint8_t* inside) {
    return window_body(v, n, lo, hi, inside);
}

}  // namespace

namespace {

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
    (cpu_has_avx2() ? count_below_avx2 : count_below_plain)(v.data(), n, bounds, counts);
    int lo_at = -1, hi_at = BOUNDS;
    for (int i = 0; i < BOUNDS; ++i)
        if (counts[i] <= rank_a) lo_at = i;
    for (int i = BOUNDS - 1; i >= 0; --i)
        if (counts[i] > rank_b) hi_at = i;
    if (lo_at < 0 || hi_at == BOUNDS) return false;
    const float lo = bounds[lo_at];
    const float hi = bounds[hi_at];
    const int below = cpu_has_avx2() ? window_avx2(v.data(), n, lo, hi, inside_.data())
                                     : window_plain(v.data(), n, lo, hi, inside_.data());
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

std::vector<Comparator> prune_network(std::span<const Comparator> net, std::span<const int> rows) {
    // Walk backwards: a comparator matters when it writes a row that a later
    // needed comparator (or a wanted output) reads; it then reads both rows.
    std::vector<bool> needed(256, false);
    for (int r : rows)
        if (r >= 0 && r < 256) needed[r] = true;
    std::vector<Comparator> kept;
    for (auto it = net.rbegin(); it != net.rend(); ++it) {
        if (needed[it->a] || needed[it->b]) {
            needed[it->a] = needed[it->b] = true;
            kept.push_back(*it);
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

namespace {

// Batcher's odd-even merge of positions [lo, lo + n) whose two halves are
// sorted (n a power of two), as pairs of positions.
void odd_even_merge(int lo, int n, int r, std::vector<std::pair<int, int>>& out) {
    const int step = 2 * r;
    if (step < n) {
        odd_even_merge(lo, n, step, out);
        odd_even_merge(lo + r, n, step, out);
        for (int i = lo + r; i + r < lo + n; i += step) out.push_back({i, i + r});
    } else {
        out.push_back({lo, lo + r});
    }
}

// Merges two sorted lists of rows (smallest first) into one, of which only
// the first `keep` rows are wanted. The shorter list is padded with +infinity
// up to a power of two: a comparator with the padding above does nothing, one
// with the padding below only exchanges the two rows' places in the list.
std::vector<int> merge_lists(const std::vector<int>& x, const std::vector<int>& y, std::size_t keep,
                             std::vector<Comparator>& net) {
    std::size_t half = 1;
    while (half < std::max(x.size(), y.size())) half *= 2;
    std::vector<int> pos(2 * half, -1);  // -1: padding
    std::copy(x.begin(), x.end(), pos.begin());
    std::copy(y.begin(), y.end(), pos.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<std::pair<int, int>> pairs;
    odd_even_merge(0, static_cast<int>(2 * half), 1, pairs);
    for (const auto& [i, j] : pairs) {
        if (pos[j] < 0) continue;
        if (pos[i] < 0) {
            std::swap(pos[i], pos[j]);
            continue;
        }
        net.push_back({static_cast<std::uint8_t>(pos[i]), static_cast<std::uint8_t>(pos[j])});
    }
    std::vector<int> out;
    for (int r : pos)
        if (r >= 0 && out.size() < keep) out.push_back(r);
    return out;
}

}  // namespace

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

ColumnPercentiles::Plan ColumnPercentiles::make_plan(int m, std::span<const int> ranks) {
    Plan plan;
    if (m <= 0) return plan;
    std::size_t keep = 1;
    for (int r : ranks) keep = std::max(keep, static_cast<std::size_t>(r) + 1);
    // Whole groups arrive sorted; the rest is sorted by a network of its own.
    std::vector<std::vector<int>> lists;
    const int full = m / GROUP;
    for (int g = 0; g < full; ++g) {
        std::vector<int> rows(GROUP);
        for (int r = 0; r < GROUP; ++r) rows[r] = g * GROUP + r;
        lists.push_back(std::move(rows));
    }
    std::vector<Comparator> net;
    if (const int rest = m - full * GROUP; rest > 0) {
        const auto base = static_cast<std::uint8_t>(full * GROUP);
        for (Comparator c : sorting_network(rest))
            net.push_back(
                {static_cast<std::uint8_t>(base + c.a), static_cast<std::uint8_t>(base + c.b)});
        std::vector<int> rows(rest);
        for (int r = 0; r < rest; ++r) rows[r] = base + r;
        lists.push_back(std::move(rows));
    }
    for (auto& l : lists)
        if (l.size() > keep) l.resize(keep);
    // Neighbouring lists merged pairwise until one is left.
    while (lists.size() > 1) {
        std::vector<std::vector<int>> next;
        for (std::size_t i = 0; i + 1 < lists.size(); i += 2)
            next.push_back(merge_lists(lists[i], lists[i + 1], keep, net));
        if (lists.size() % 2) next.push_back(std::move(lists.back()));
        lists = std::move(next);
    }
    plan.row_of_rank = lists.front();
    std::vector<int> wanted;
    for (int r : ranks) wanted.push_back(plan.row_of_rank.at(static_cast<std::size_t>(r)));
    plan.merge = prune_network(net, wanted);
    return plan;
}

ColumnPercentiles::ColumnPercentiles(int max_m, std::vector<double> ps)
    : max_m_(max_m), ps_(std::move(ps)) {
    if (max_m_ < 1 || max_m_ > 256 || ps_.size() > 4)
        throw std::invalid_argument("ColumnPercentiles: argomenti non validi");
    const std::size_t masks = std::size_t{1} << ps_.size();
    nets_.resize(masks);
    lowest_enough_.assign(masks, false);
    if (max_m_ >= LOWEST_M) {
        for (std::size_t mask = 0; mask < masks; ++mask) {
            bool ok = true;
            for (std::size_t q = 0; q < ps_.size(); ++q) {
                if (!(mask & (std::size_t{1} << q))) continue;
                const PercentileRank r = percentile_rank(LOWEST_M, ps_[q]);
                ok = ok && r.lo + (r.frac != 0.0f ? 1 : 0) < LOWEST_KEEP;
            }
            lowest_enough_[mask] = ok;
        }
    }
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
            nets_[mask][m] = make_plan(m, ranks);
        }
    }
}

namespace {

// By value rather than through std::min's references, which would leave the
// compiler a load through a chosen address instead of a vector minimum.
VARNEL_INLINE void exchange(float& x, float& y) {
    const float lo = y < x ? y : x;
    const float hi = y < x ? x : y;
    x = lo;
    y = hi;
}

// Loads eight rows of `width` columns, adds them to the running column sums
// in row order and to the column maxima, sorts each column's eight values in
// registers (an optimal network of 19 comparators) and stores them as eight
// rows of s.
VARNEL_INLINE void load_sorted_group(const float* __restrict a, std::ptrdiff_t stride,
                                     float* __restrict s, int width, float* __restrict mx,
                                     float* __restrict sum) {
    // Written out value by value, a pointer of its own for every row: the
    // compiler vectorises the loop over the columns only when it has no inner
    // loop and knows that no two rows overlap.
    const float* __restrict a0 = a;
    const float* __restrict a1 = a0 + stride;
    const float* __restrict a2 = a1 + stride;
    const float* __restrict a3 = a2 + stride;
    const float* __restrict a4 = a3 + stride;
    const float* __restrict a5 = a4 + stride;
    const float* __restrict a6 = a5 + stride;
    const float* __restrict a7 = a6 + stride;
    float* __restrict s0 = s;
    float* __restrict s1 = s0 + width;
    float* __restrict s2 = s1 + width;
    float* __restrict s3 = s2 + width;
    float* __restrict s4 = s3 + width;
    float* __restrict s5 = s4 + width;
    float* __restrict s6 = s5 + width;
    float* __restrict s7 = s6 + width;
    for (int t = 0; t < width; ++t) {
        float v0 = a0[t], v1 = a1[t], v2 = a2[t], v3 = a3[t];
        float v4 = a4[t], v5 = a5[t], v6 = a6[t], v7 = a7[t];
        sum[t] = sum[t] + v0 + v1 + v2 + v3 + v4 + v5 + v6 + v7;
        exchange(v0, v2), exchange(v1, v3), exchange(v4, v6), exchange(v5, v7);
        exchange(v0, v4), exchange(v1, v5), exchange(v2, v6), exchange(v3, v7);
        exchange(v0, v1), exchange(v2, v3), exchange(v4, v5), exchange(v6, v7);
        exchange(v2, v4), exchange(v3, v5);
        exchange(v1, v4), exchange(v3, v6);
        exchange(v1, v2), exchange(v3, v4), exchange(v5, v6);
        mx[t] = mx[t] < v7 ? v7 : mx[t];
        s0[t] = v0, s1[t] = v1, s2[t] = v2, s3[t] = v3;
        s4[t] = v4, s5[t] = v5, s6[t] = v6, s7[t] = v7;
    }
}

// The rows after the last whole group, as they come.
VARNEL_INLINE void load_rows(const float* __restrict a, std::ptrdiff_t stride, int rows,
                             float* __restrict s, int width, float* __restrict mx,
                             float* __restrict sum) {
    for (int r = 0; r < rows; ++r) {
        const float* __restrict row = a + r * stride;
        float* __restrict dst = s + r * width;
        for (int t = 0; t < width; ++t) {
            const float v = row[t];
            dst[t] = v;
            sum[t] += v;
            mx[t] = std::max(mx[t], v);
        }
    }
}

// The eleven smallest of forty values per column, for the batch of a full
// second's tenth: enough for the 25th percentile of 40 values (ranks 9 and
// 10). The rows come in groups of eight, each sorted in registers; each
// group joins the running list of the eleven smallest by the bitonic rule:
// with the list ascending and the group descending, the pairwise minima are
// the eleven smallest of both, in ascending-then-descending order, and a
// bitonic merger (here with its five padding rows of -infinity taken out)
// sorts them. Everything stays in registers, which halves the work of the
// general merge network for this one shape.

VARNEL_INLINE void sort8(float& v0, float& v1, float& v2, float& v3, float& v4, float& v5,
                         float& v6, float& v7) {
    exchange(v0, v2), exchange(v1, v3), exchange(v4, v6), exchange(v5, v7);
    exchange(v0, v4), exchange(v1, v5), exchange(v2, v6), exchange(v3, v7);
    exchange(v0, v1), exchange(v2, v3), exchange(v4, v5), exchange(v6, v7);
    exchange(v2, v4), exchange(v3, v5);
    exchange(v1, v4), exchange(v3, v6);
    exchange(v1, v2), exchange(v3, v4), exchange(v5, v6);
}

// The running list of the eleven smallest values of a column, ascending.
struct Lowest11 {
    float l0, l1, l2, l3, l4, l5, l6, l7, l8, l9, l10;
};

// Eight rows of one column, summed in row order (as the general kernel sums
// them), into the running maximum, and sorted.
struct Group8 {
    float g0, g1, g2, g3, g4, g5, g6, g7;
};

VARNEL_INLINE Group8 load_group(const float* __restrict col, std::ptrdiff_t st, float& total,
                                float& top) {
    Group8 g{col[0],      col[st],     col[2 * st], col[3 * st],
             col[4 * st], col[5 * st], col[6 * st], col[7 * st]};
    total = total + g.g0 + g.g1 + g.g2 + g.g3 + g.g4 + g.g5 + g.g6 + g.g7;
    sort8(g.g0, g.g1, g.g2, g.g3, g.g4, g.g5, g.g6, g.g7);
    top = top < g.g7 ? g.g7 : top;
    return g;
}

VARNEL_INLINE float min_of(float x, float y) {
    return y < x ? y : x;
}

// The eleven smallest of the list and a sorted group, ascending.
VARNEL_INLINE void keep_lowest11(Lowest11& l, const Group8& g) {
    // Pairs with the group reversed and padded with +infinity at its top;
    // positions 0 ... 2 meet the padding and keep their own value.
    float c0 = l.l0, c1 = l.l1, c2 = l.l2, c3 = min_of(l.l3, g.g7), c4 = min_of(l.l4, g.g6);
    float c5 = min_of(l.l5, g.g5), c6 = min_of(l.l6, g.g4), c7 = min_of(l.l7, g.g3);
    float c8 = min_of(l.l8, g.g2), c9 = min_of(l.l9, g.g1), c10 = min_of(l.l10, g.g0);
    exchange(c0, c8), exchange(c1, c9), exchange(c2, c10);
    exchange(c8, c4), exchange(c9, c5), exchange(c10, c6), exchange(c3, c7);
    exchange(c0, c2), exchange(c8, c10), exchange(c9, c3), exchange(c4, c6), exchange(c5, c7);
    exchange(c2, c1), exchange(c8, c9), exchange(c10, c3), exchange(c4, c5), exchange(c6, c7);
    // The merger leaves the ascending order in these places.
    l = Lowest11{c0, c2, c1, c8, c9, c10, c3, c4, c5, c6, c7};
}

// Every pointer a parameter of its own: GCC trusts restrict there, and
// otherwise wants hundreds of run-time overlap checks before it vectorises.
VARNEL_INLINE void lowest_body(const float* __restrict a, std::ptrdiff_t st, int width,
                               float* __restrict s0, float* __restrict s1, float* __restrict s2,
                               float* __restrict s3, float* __restrict s4, float* __restrict s5,
                               float* __restrict s6, float* __restrict s7, float* __restrict s8,
                               float* __restrict s9, float* __restrict s10, float* __restrict mx,
                               float* __restrict sum) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    for (int t = 0; t < width; ++t) {
        float total = 0.0f;
        float top = -INF;
        const Group8 g = load_group(a + t, st, total, top);
        Lowest11 l{g.g0, g.g1, g.g2, g.g3, g.g4, g.g5, g.g6, g.g7, INF, INF, INF};
        keep_lowest11(l, load_group(a + t + 8 * st, st, total, top));
        keep_lowest11(l, load_group(a + t + 16 * st, st, total, top));
        keep_lowest11(l, load_group(a + t + 24 * st, st, total, top));
        keep_lowest11(l, load_group(a + t + 32 * st, st, total, top));
        s0[t] = l.l0, s1[t] = l.l1, s2[t] = l.l2, s3[t] = l.l3, s4[t] = l.l4, s5[t] = l.l5;
        s6[t] = l.l6, s7[t] = l.l7, s8[t] = l.l8, s9[t] = l.l9, s10[t] = l.l10;
        mx[t] = top;
        sum[t] = total;
    }
}

// s: LOWEST_KEEP rows of w floats.
VARNEL_AVX2 void lowest_avx2(const float* __restrict a, std::ptrdiff_t st, int w,
                             float* __restrict s, float* __restrict mx, float* __restrict sum) {
    lowest_body(a, st, w, s, s + w, s + 2 * w, s + 3 * w, s + 4 * w, s + 5 * w, s + 6 * w,
                s + 7 * w, s + 8 * w, s + 9 * w, s + 10 * w, mx, sum);
}
void lowest_plain(const float* __restrict a, std::ptrdiff_t st, int w, float* __restrict s,
                  float* __restrict mx, float* __restrict sum) {
    lowest_body(a, st, w, s, s + w, s + 2 * w, s + 3 * w, s + 4 * w, s + 5 * w, s + 6 * w,
                s + 7 * w, s + 8 * w, s + 9 * w, s + 10 * w, mx, sum);
}

struct LoadArgs {
    const float* a;
    std::ptrdiff_t stride;
    int m;
    float* s;
    int width;
    float* mx;
    float* sum;
};

VARNEL_INLINE void load_body(const LoadArgs& l) {
    constexpr int G = ColumnPercentiles::GROUP;
    std::fill_n(l.mx, l.width, -std::numeric_limits<float>::infinity());
    std::fill_n(l.sum, l.width, 0.0f);
    int r = 0;
    for (; r + G <= l.m; r += G)
        load_sorted_group(l.a + r * l.stride, l.stride, l.s + r * l.width, l.width, l.mx, l.sum);
    load_rows(l.a + r * l.stride, l.stride, l.m - r, l.s + r * l.width, l.width, l.mx, l.sum);
}

VARNEL_AVX2 void load_avx2(const LoadArgs& l) {
    load_body(l);
}
void load_plain(const LoadArgs& l) {
    load_body(l);
}

}  // namespace

void ColumnPercentiles::compute(const float* a, int m, int stride, int k0, int width,
                                std::span<const bool> want, std::span<float* const> out,
                                float* scratch, float* colmax, float* colsum) const {
    std::size_t mask = 0;
    for (std::size_t q = 0; q < ps_.size() && q < want.size(); ++q)
        if (want[q]) mask |= std::size_t{1} << q;
    const Plan& plan = nets_[mask][m];
    // Scratch row that holds each order statistic once the kernels are done.
    const bool lowest = m == LOWEST_M && lowest_enough_[mask];
    auto row_of = [&](int rank) { return lowest ? rank : plan.row_of_rank[rank]; };
    if (lowest) {
        (cpu_has_avx2() ? lowest_avx2 : lowest_plain)(a + k0, stride, width, scratch, colmax,
                                                      colsum);
    } else {
        const LoadArgs l{a + k0, stride, m, scratch, width, colmax, colsum};
        cpu_has_avx2() ? load_avx2(l) : load_plain(l);
        run_network(plan.merge, scratch, width, width);
    }
    for (std::size_t q = 0; q < ps_.size(); ++q) {
        if (!(mask & (std::size_t{1} << q))) continue;
        const PercentileRank r = percentile_rank(m, ps_[q]);
        const float* lo = scratch + static_cast<std::ptrdiff_t>(row_of(r.lo)) * width;
        float* __restrict dst = out[q];
        if (r.frac == 0.0f) {
            std::memcpy(dst, lo, sizeof(float) * width);
        } else {
            const float* hi = scratch + static_cast<std::ptrdiff_t>(row_of(r.lo + 1)) * width;
            const float f = r.frac;
            for (int t = 0; t < width; ++t) dst[t] = lo[t] + f * (hi[t] - lo[t]);
        }
    }
}

}  // namespace varnel
