#pragma once
// Sorting networks: fixed sequences of compare-exchanges, which sort columns
// of a block one whole row pair at a time (each comparator one vectorisable
// pass) or a few values held in registers. Builders here, and the one
// register network of eight values that the column kernels share.
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/simd.h"

namespace varnel {

// One compare-exchange: afterwards row a holds the smaller and row b the larger.
struct Comparator {
    std::uint8_t a;
    std::uint8_t b;
};

// Batcher's odd-even merge sort for m values (m <= 256): the network for the
// next power of two with every comparator that touches a row >= m removed,
// which is exact when the missing rows are thought of as +infinity.
std::vector<Comparator> sorting_network(int m);

// The comparators of net that can influence the given rows at its end; they
// leave those rows exactly as the whole network would.
std::vector<Comparator> prune_network(std::span<const Comparator> net, std::span<const int> rows);

// Merges two sorted lists of rows (row numbers, smallest value first) into
// one by Batcher's odd-even merge, appending its comparators to net; returns
// the first `keep` rows of the merged list.
std::vector<int> merge_network(const std::vector<int>& x, const std::vector<int>& y,
                               std::size_t keep, std::vector<Comparator>& net);

// Applies a network to `width` columns of a block whose row r starts at
// s + r * stride. Every comparator is one vectorisable pass over a row pair.
void run_network(std::span<const Comparator> net, float* s, int stride, int width);

// One compare-exchange of two values: x gets the smaller, y the larger. By
// value rather than through std::min's references, which would leave the
// compiler a load through a chosen address instead of a vector minimum.
VARNEL_INLINE void exchange(float& x, float& y) {
    const float lo = y < x ? y : x;
    const float hi = y < x ? x : y;
    x = lo;
    y = hi;
}

// Sorts eight values ascending with an optimal network of 19 comparators.
VARNEL_INLINE void sort8(float& v0, float& v1, float& v2, float& v3, float& v4, float& v5,
                         float& v6, float& v7) {
    exchange(v0, v2), exchange(v1, v3), exchange(v4, v6), exchange(v5, v7);
    exchange(v0, v4), exchange(v1, v5), exchange(v2, v6), exchange(v3, v7);
    exchange(v0, v1), exchange(v2, v3), exchange(v4, v5), exchange(v6, v7);
    exchange(v2, v4), exchange(v3, v5);
    exchange(v1, v4), exchange(v3, v6);
    exchange(v1, v2), exchange(v3, v4), exchange(v5, v6);
}

}  // namespace varnel
