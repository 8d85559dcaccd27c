#pragma once
// The streaming median of the waterfall rows: the two middle values of one
// set after another, each found from a guess that the last set gives.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace varnel {

// The two middle values of a set of non-negative floats: ranks (n - 1)/2 and
// n/2 of the sorted values (the same value twice when n is odd), so that the
// median is their mean. Made for a stream of similar sets (waterfall rows):
// the last result is a guess for the next. One vectorised pass counts the
// values below each of a few bounds around it, which gives the narrowest
// pair of bounds that holds the middle ranks; a second marks the values
// between them, and only the marked few are sorted. Otherwise (a move past
// the outermost bounds) a counting pass on the top bits of the floats, whose
// bit patterns order like the values when they are not negative, finds the
// bucket that holds the middle, and that bucket is partially sorted. Either
// way the result is exact.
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

}  // namespace varnel
