#include "dsp/waterfall.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "dsp/simd.h"

namespace varnel {

namespace {

float power_db(float p) {
    return 10.0f * std::log10(p + 1e-20f);
}

}  // namespace

std::uint8_t row_level(double rel_db) {
    const double q = (rel_db - 1.0) / 30.0;
    // Written so that NaN falls to 0 rather than into an undefined conversion.
    if (!(q > 0.0)) return 0;
    if (q >= 1.0) return 255;
    return static_cast<std::uint8_t>(std::pow(q, 0.8) * 255.0);
}

namespace {

// The levels as a function of the power ratio x to floor + 1 dB, without a
// logarithm or a power per bin. Level L is reached where 255 q^0.8 >= L, that
// is q >= (L/255)^1.25, i.e. at x >= 10^(3 (L/255)^1.25) (1.0067 for level 1,
// 1000 for 255). x is bucketed by its float bits, 2^10 buckets per octave over
// [1, 1024): a bucket (0.003 dB) is narrower than the closest two thresholds
// (0.04 dB), so it holds at most one, and one comparison finishes the job.
// Only one bucket in forty holds a threshold, and the table says which, so
// most bins take their level from the table alone.
class LevelMap {
  public:
    static constexpr int PER_OCTAVE_BITS = 10;
    static constexpr int BUCKETS = 10 << PER_OCTAVE_BITS;

    LevelMap() {
        thr_[0] = 0.0f;
        for (int level = 1; level <= 255; ++level)
            thr_[level] = static_cast<float>(std::pow(10.0, 3.0 * std::pow(level / 255.0, 1.25)));
        thr_[256] = std::numeric_limits<float>::infinity();
        int level = 0;
        for (int b = 0; b < BUCKETS; ++b) {
            const float start = std::bit_cast<float>(ONE + (b << (23 - PER_OCTAVE_BITS)));
            const float end = std::bit_cast<float>(ONE + ((b + 1) << (23 - PER_OCTAVE_BITS)));
            while (level < 255 && thr_[level + 1] <= start) ++level;
            // The last bucket also takes every larger x; its level is 255 throughout.
            const bool split = b < BUCKETS - 1 && thr_[level + 1] < end;
            bucket_[b] = static_cast<std::uint16_t>(level | (split ? SPLIT : 0));
        }
    }

    // The bucket of x: plain arithmetic on its bits, which vectorises.
    static std::int32_t bucket(float x) {
        const std::int32_t d = std::bit_cast<std::int32_t>(x) - ONE;
        const std::int32_t b = d >> (23 - PER_OCTAVE_BITS);
        return b < 0 ? 0 : (b > BUCKETS - 1 ? BUCKETS - 1 : b);
    }

    // The level of x, whose bucket is b: a table read, and in the few
    // buckets that a threshold splits a second one and a comparison.
    std::uint8_t level(std::int32_t b, float x) const {
        const unsigned t = bucket_[b];
        const unsigned l = t & 0xff;
        if (!(t & SPLIT)) return static_cast<std::uint8_t>(l);
        return static_cast<std::uint8_t>(l + (x >= thr_[l + 1] ? 1 : 0));
    }

    std::uint8_t level(float x) const { return level(bucket(x), x); }

  private:
    static constexpr std::int32_t ONE = 0x3f800000;  // bits of 1.0f
    static constexpr unsigned SPLIT = 0x100;         // a threshold lies inside the bucket
    float thr_[257];
    std::uint16_t bucket_[BUCKETS];  // level at the bucket's start, and SPLIT
};

const LevelMap& level_map() {
    static const LevelMap map;
    return map;
}

}  // namespace

Waterfall::Waterfall(int nfft, int pool)
    : row_acc(nfft, 0.0f),
      nfft_(nfft),
      pool_(pool),
      nbins_out_(nfft / pool),
      pooled_(nfft / pool),
      halve_(nfft / 4),
      halve2_(nfft / 4),
      ratio_(nfft / pool),
      bucket_(nfft / pool),
      middle_(nfft / pool) {}

namespace {

VARNEL_INLINE void add_power(const float* __restrict row, float* __restrict acc, int n) {
    for (int k = 0; k < n; ++k) acc[k] += row[k] * row[k];
}

// Maxima of neighbouring pairs: out[j] = max(in[2j], in[2j + 1]).
VARNEL_INLINE void pair_maxima(const float* __restrict in, float* __restrict out, int n_out) {
    for (int j = 0; j < n_out; ++j) {
        const float x = in[2 * j], y = in[2 * j + 1];
        out[j] = x < y ? y : x;
    }
}

VARNEL_INLINE void scale(float* __restrict x, float f, int n) {
    for (int j = 0; j < n; ++j) x[j] *= f;
}

// The power ratio of every row bin to floor + 1 dB, and its bucket in the
// level table.
VARNEL_INLINE void ratios_and_buckets(const float* __restrict p, float inv_p1, float* __restrict x,
                                      std::int32_t* __restrict b, int n) {
    for (int j = 0; j < n; ++j) {
        const float r = (p[j] + 1e-20f) * inv_p1;
        x[j] = r;
        b[j] = LevelMap::bucket(r);
    }
}

}  // namespace

void Waterfall::accumulate(const float* a, int m, double tA, double fr_dt,
                           std::vector<WaterfallRow>& out) {
    for (int i = 0; i < m; ++i) {
        dispatch<add_power>(a + std::ptrdiff_t(i) * nfft_, row_acc.data(), nfft_);
        if (++row_n == ROW_EVERY) {
            emit_row(tA + i * fr_dt, out);
            std::fill(row_acc.begin(), row_acc.end(), 0.0f);
            row_n = 0;
        }
    }
}

void Waterfall::pool_into(const float* src, float* dst) {
    // Maxima over groups of `pool` neighbours, by halving: the maximum is
    // exact, so the order of the comparisons does not matter.
    const int n = nfft_ / 2;
    if (pool_ == 1) {
        std::copy_n(src, n, dst);
        return;
    }
    const float* in = src;
    for (int len = n / 2; len >= n / pool_; len /= 2) {
        float* o = len == n / pool_ ? dst : (in == halve_.data() ? halve2_.data() : halve_.data());
        dispatch<pair_maxima>(in, o, len);
        in = o;
    }
}

void Waterfall::emit_row(double t, std::vector<WaterfallRow>& out) {
    // Frequency order: row bin 0 starts at FFT bin nfft/2 (-fs/2); a pool
    // never straddles the wrap because pool divides nfft/2.
    const int half_out = nbins_out_ / 2;
    pool_into(row_acc.data() + nfft_ / 2, pooled_.data());
    pool_into(row_acc.data(), pooled_.data() + half_out);
    // Dividing by a power of two is exact, so the mean power of the four
    // frames is the same value whichever way it is taken.
    static_assert((ROW_EVERY & (ROW_EVERY - 1)) == 0, "the mean of a row must be exact");
    constexpr float MEAN = 1.0f / ROW_EVERY;
    dispatch<scale>(pooled_.data(), MEAN, nbins_out_);

    // The logarithm is monotonic, so the median of the levels in dB is the
    // mean of the dB values of the middle powers: two logarithms, not one per bin.
    const auto [lower, upper] = middle_(pooled_);
    const double fl = (static_cast<double>(power_db(lower)) + power_db(upper)) / 2.0;
    row_floor = row_floor_set ? 0.95 * row_floor + 0.05 * fl : fl;
    row_floor_set = true;

    // Levels from the power ratio to floor + 1 dB (see LevelMap): the ratios
    // and buckets vectorised, then a table read and a comparison per bin.
    const LevelMap& map = level_map();
    const float inv_p1 = static_cast<float>(std::pow(10.0, -(row_floor + 1.0) / 10.0));
    dispatch<ratios_and_buckets>(pooled_.data(), inv_p1, ratio_.data(), bucket_.data(), nbins_out_);
    WaterfallRow row;
    row.t = t;
    row.levels.resize(nbins_out_);
    std::uint8_t* lv = row.levels.data();
    for (int j = 0; j < nbins_out_; ++j) lv[j] = map.level(bucket_[j], ratio_[j]);
    out.push_back(std::move(row));
}

}  // namespace varnel
