#pragma once
// Order statistics: the plain percentile and median of a set of values, and
// the batch form that takes a percentile of every column of a frame-major
// block at once with a sorting network applied to whole rows, so that each
// compare-exchange is one loop over contiguous floats.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace varnel {

// p-th percentile (0 ... 100) with linear interpolation between order
// statistics: h = (M - 1) p / 100, v[floor h] + (h - floor h)(v[floor h + 1] -
// v[floor h]). M = 1 gives that value; M = 0 gives 0.
float percentile(std::span<const float> v, double p);

// Median; the mean of the two middle values for an even count; 0 when empty.
double median(std::span<const float> v);

// The two middle values of a set of non-negative floats: ranks (n - 1)/2 and
// n/2 of the sorted values (the same value twice when n is odd), so that the
// median is their mean. Made for a stream of similar sets (waterfall rows):
// the last result is a guess for the next. One vectorised pass counts the
// values below each of a few bounds around it, which gives the narrowest
// pair of bounds that holds the middle ranks; a second marks the values
// between them, and only the marked few are sorted. Otherwise (a move past
// the outermost bounds) a
// counting pass on the top bits of the floats, whose bit patterns order like
// the values when they are not negative, finds the bucket that holds the
// middle, and that bucket is partially sorted. Either way the result is exact.
class MiddlePair {
  public:
    explicit MiddlePair(std::size_t max_n);
    // v non-empty, at most max_n values, none negative or NaN.
    std::pair<float, float> operator()(std::span<const float> v);

  private:
    bool around_guess(std::span<const float> v, std::pair<float, float>& out);
    std::pair<float, float> by_buckets(std::span<const float> v);

    float guess_ = 0.0f;                // the lower middle value of the last set
    std::vector<std::uint8_t> inside_;  // per value: between the chosen bounds
    std::vector<std::uint32_t> hist_;
    std::vector<float> bucket_;
};

// Where the p-th percentile of m sorted values lies: v[lo] + frac (v[lo + 1] - v[lo]).
// frac is 0 when the percentile falls on v[lo] (then v[lo + 1] is not needed).
struct PercentileRank {
    int lo = 0;
    float frac = 0.0f;
};
PercentileRank percentile_rank(int m, double p);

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

// Applies a network to `width` columns of a block whose row r starts at
// s + r * stride. Every comparator is one vectorisable pass over a row pair.
void run_network(std::span<const Comparator> net, float* s, int stride, int width);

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
    // Per mask: a full batch of 40 rows needs only its 11 smallest values,
    // which a kernel of its own finds in registers.
    std::vector<bool> lowest_enough_;
};

}  // namespace varnel
