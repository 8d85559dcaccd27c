#include "dsp/sorting_network.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace varnel {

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

}  // namespace

std::vector<int> merge_network(const std::vector<int>& x, const std::vector<int>& y,
                               std::size_t keep, std::vector<Comparator>& net) {
    // The shorter list is padded with +infinity up to a power of two: a
    // comparator with the padding above does nothing, one with the padding
    // below only exchanges the two rows' places in the list.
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

namespace {

VARNEL_INLINE void apply_network(std::span<const Comparator> net, float* s, int stride, int width) {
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

}  // namespace

void run_network(std::span<const Comparator> net, float* s, int stride, int width) {
    dispatch<apply_network>(net, s, stride, width);
}

}  // namespace varnel
