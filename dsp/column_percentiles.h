#pragma once
// Percentiles of every column of a frame-major block at once: a sorting
// network applied to whole rows, so that each compare-exchange is one loop
// over contiguous floats.
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/percentile.h"
#include "dsp/sorting_network.h"

namespace varnel {

// Percentiles of every column of frame-major blocks of 1 ... max_m rows, for a
// fixed list of percentiles. The rows are taken eight at a time and each
// group of eight is sorted column by column in registers as it is loaded;
// the sorted groups are then merged by a network that keeps only what the
// wanted order statistics need. Networks for every row count are made at
// construction, so compute() never allocates.
class ColumnPercentiles {
  public:
    static constexpr int GROUP = 8;  // rows sorted together as they are loaded

    // max_m <= 256; ps: the percentiles (0 ... 100) that compute() may be asked for.
    ColumnPercentiles(int max_m, std::vector<double> ps);

    // For columns [k0, k0 + width) of the m-row block `a` (row r at a + r * stride):
    // out[q][t] = percentile ps[q] of column k0 + t, for each q with want[q]
    // (out[q] unused otherwise). scratch holds at least m * width floats.
    // Since every value passes by anyway, colmax[t] receives the column's
    // largest value and colsum[t] its sum, added in row order.
    // width is at most the tile width the caller chose; out[q], colmax and
    // colsum are indexed from 0.
    void compute(const float* a, int m, int stride, int k0, int width, std::span<const bool> want,
                 std::span<float* const> out, float* scratch, float* colmax, float* colsum) const;

    int max_m() const { return max_m_; }
    // Comparators applied after the groups of eight are sorted, for m rows
    // and the bit set `mask` of ps.
    std::size_t merge_size(int m, std::size_t mask) const { return nets_[mask][m].merge.size(); }

  private:
    struct Plan {
        std::vector<Comparator> merge;  // on the scratch rows, after the group sorts
        std::vector<int> row_of_rank;   // scratch row that ends up holding each rank
    };
    static Plan make_plan(int m, std::span<const int> ranks);

    int max_m_;
    std::vector<double> ps_;
    // nets_[mask][m]: the plan for m rows that yields the percentiles in the
    // bit set `mask` of ps_.
    std::vector<std::vector<Plan>> nets_;
    // Per mask: a full batch needs only its 11 smallest values, which a
    // kernel of its own finds in registers.
    std::vector<bool> lowest_enough_;
};

}  // namespace varnel
