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
// [1, 1024): a bucket (0.004 dB) is narrower than the closest two thresholds
// (0.04 dB), so it holds at most one, and one comparison finishes the job.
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
            while (level < 255 && thr_[level + 1] <= start) ++level;
            bucket_[b] = static_cast<std::uint8_t>(level);
        }
    }

    std::uint8_t level(float x) const {
        const std::int32_t d = std::bit_cast<std::int32_t>(x) - ONE;
        const int b = std::clamp(d >> (23 - PER_OCTAVE_BITS), 0, BUCKETS - 1);
        const int l = bucket_[b];
        return static_cast<std::uint8_t>(l + (x >= thr_[l + 1] ? 1 : 0));
    }

  private:
    static constexpr std::int32_t ONE = 0x3f800000;  // bits of 1.0f
    float thr_[257];
    std::uint8_t bucket_[BUCKETS];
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
      middle_(nfft / pool) {}

namespace {

VARNEL_INLINE void add_power_body(const float* __restrict row, float* __restrict acc, int n) {
    for (int k = 0; k < n; ++k) acc[k] += row[k] * row[k];
}

VARNEL_AVX2 void add_power_avx2(const float* row, float* acc, int n) {
    add_power_body(row, acc, n);
}
void add_power_plain(const float* row, float* acc, int n) {
    add_power_body(row, acc, n);
}

}  // namespace

void Waterfall::accumulate(const float* a, int m, double tA, double fr_dt,
                           std::vector<WaterfallRow>& out) {
    const bool avx2 = cpu_has_avx2();
    for (int i = 0; i < m; ++i) {
        const float* row = a + std::ptrdiff_t(i) * nfft_;
        if (avx2)
            add_power_avx2(row, row_acc.data(), nfft_);
        else
            add_power_plain(row, row_acc.data(), nfft_);
        if (++row_n == ROW_EVERY) {
            emit_row(tA + i * fr_dt, out);
            std::fill(row_acc.begin(), row_acc.end(), 0.0f);
            row_n = 0;
        }
    }
}

void Waterfall::emit_row(double t, std::vector<WaterfallRow>& out) {
    // Frequency order: row bin 0 starts at FFT bin nfft/2 (-fs/2); a pool
    // never straddles the wrap because pool divides nfft/2.
    const int half = nfft_ / 2;
    const int pool = pool_;
    const float* acc = row_acc.data();
    for (int j = 0; j < nbins_out_; ++j) {
        const int x = j * pool;
        const float* src = acc + (x < half ? x + half : x - half);
        float mx = src[0];
        for (int q = 1; q < pool; ++q) mx = src[q] > mx ? src[q] : mx;
        pooled_[j] = mx / static_cast<float>(ROW_EVERY);
    }

    // The logarithm is monotonic, so the median of the levels in dB is the
    // mean of the dB values of the middle powers: two logarithms, not one per bin.
    const auto [lower, upper] = middle_(pooled_);
    const double fl = (static_cast<double>(power_db(lower)) + power_db(upper)) / 2.0;
    row_floor = row_floor_set ? 0.95 * row_floor + 0.05 * fl : fl;
    row_floor_set = true;

    // Levels from the power ratio to floor + 1 dB (see LevelMap).
    const LevelMap& map = level_map();
    const float inv_p1 = static_cast<float>(std::pow(10.0, -(row_floor + 1.0) / 10.0));
    WaterfallRow row;
    row.t = t;
    row.levels.resize(nbins_out_);
    std::uint8_t* lv = row.levels.data();
    for (int j = 0; j < nbins_out_; ++j) lv[j] = map.level((pooled_[j] + 1e-20f) * inv_p1);
    out.push_back(std::move(row));
}

}  // namespace varnel
