#include "dsp/column_percentiles.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dsp/grid.h"
#include "dsp/simd.h"

namespace varnel {

namespace {

// A full batch, and what its percentiles may ask of it (see lowest_body).
constexpr int LOWEST_M = BATCH;
constexpr int LOWEST_KEEP = 11;

}  // namespace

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
            next.push_back(merge_network(lists[i], lists[i + 1], keep, net));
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

// Loads eight rows of `width` columns, adds them to the running column sums
// in row order and to the column maxima, sorts each column's eight values in
// registers and stores them as eight rows of s.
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
        sort8(v0, v1, v2, v3, v4, v5, v6, v7);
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
static_assert(LOWEST_M == 5 * ColumnPercentiles::GROUP, "lowest_body loads five groups of eight");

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
VARNEL_INLINE void lowest_rows(const float* __restrict a, std::ptrdiff_t st, int w,
                               float* __restrict s, float* __restrict mx, float* __restrict sum) {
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

VARNEL_INLINE void load_groups(const LoadArgs& l) {
    constexpr int G = ColumnPercentiles::GROUP;
    std::fill_n(l.mx, l.width, -std::numeric_limits<float>::infinity());
    std::fill_n(l.sum, l.width, 0.0f);
    int r = 0;
    for (; r + G <= l.m; r += G)
        load_sorted_group(l.a + r * l.stride, l.stride, l.s + r * l.width, l.width, l.mx, l.sum);
    load_rows(l.a + r * l.stride, l.stride, l.m - r, l.s + r * l.width, l.width, l.mx, l.sum);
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
        dispatch<lowest_rows>(a + k0, stride, width, scratch, colmax, colsum);
    } else {
        dispatch<load_groups>(LoadArgs{a + k0, stride, m, scratch, width, colmax, colsum});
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
