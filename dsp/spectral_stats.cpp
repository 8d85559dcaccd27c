#include "dsp/spectral_stats.h"

#include <algorithm>
#include <limits>

#include "dsp/simd.h"

namespace varnel {

namespace {

// Bins handled together: the batch's columns of a tile (40 x 256 floats) and
// its sorting scratch stay in the first-level cache between the passes.
constexpr int TILE = 256;

// The floor never falls below the guard it starts with: over a long run of
// digital silence it would otherwise decay to zero and the mean/floor ratio
// would turn into 0/0, poisoning `avg` for the rest of the engine's life.
constexpr float NF_MIN = 1e-9f;

// Kernels of one tile, each one pass over contiguous arrays; restrict-
// qualified parameters let the compiler vectorise them.

VARNEL_INLINE void start_floor(float* __restrict nf, const float* __restrict p30, int w) {
    for (int t = 0; t < w; ++t) nf[t] = p30[t] + 1e-9f;
}

VARNEL_INLINE void update_floor(float* __restrict nf, const float* __restrict p25, int w) {
    for (int t = 0; t < w; ++t) {
        const float f = nf[t];
        const float p = p25[t];
        const float g = p < f ? 0.8f * f + 0.2f * p : 0.985f * f + 0.015f * p;
        nf[t] = std::max(g, NF_MIN);
    }
}

// Peak hold, then the activity threshold halfway between floor and peak. A
// bin whose peak does not clear min_snr times the floor gets an infinite
// threshold, so the mask pass needs no second test. th holds the batch's
// column maxima on entry.
VARNEL_INLINE void peak_and_threshold(float* __restrict pk, const float* __restrict nf,
                                      float min_snr, float* __restrict th, int w) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    for (int t = 0; t < w; ++t) {
        const float p = std::max(0.85f * pk[t], th[t]);
        pk[t] = p;
        const float f = nf[t];
        th[t] = p > min_snr * f ? f + 0.5f * (p - f) : INF;
    }
}

VARNEL_INLINE void strong_level(const float* __restrict nf, float* __restrict s6, int w) {
    for (int t = 0; t < w; ++t) s6[t] = 6.0f * nf[t];
}

// One frame of the masks: the frame's bit (bit `sh` of a 32-bit half) in
// each bin's act and strong words.
VARNEL_INLINE void frame_bits(const float* __restrict row, const float* __restrict th,
                              const float* __restrict s6, unsigned sh,
                              std::uint32_t* __restrict act, std::uint32_t* __restrict strong,
                              int w) {
    for (int t = 0; t < w; ++t) {
        const float v = row[t];
        act[t] |= static_cast<std::uint32_t>(v > th[t]) << sh;
        strong[t] |= static_cast<std::uint32_t>(v > s6[t]) << sh;
    }
}

// Eight frames of the masks at once (bits sh ... sh + 7 of a 32-bit half):
// the words are read and written once for the eight.
VARNEL_INLINE void eight_frames_bits(const float* __restrict a, std::ptrdiff_t stride,
                                     const float* __restrict th, const float* __restrict s6,
                                     unsigned sh, std::uint32_t* __restrict act,
                                     std::uint32_t* __restrict strong, int w) {
    for (int t = 0; t < w; ++t) {
        const float h = th[t], s = s6[t];
        std::uint32_t above = 0, loud = 0;
        // Unrolled before vectorisation, so the loop over the bins has no
        // inner loop left.
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const float v = a[j * stride + t];
            above |= static_cast<std::uint32_t>(v > h) << j;
            loud |= static_cast<std::uint32_t>(v > s) << j;
        }
        act[t] |= above << sh;
        strong[t] |= loud << sh;
    }
}

VARNEL_INLINE void strong_counts(const std::uint32_t* __restrict lo,
                                 const std::uint32_t* __restrict hi, float* __restrict cnt, int w) {
    for (int t = 0; t < w; ++t) cnt[t] = static_cast<float>(bit_count(lo[t]) + bit_count(hi[t]));
}

VARNEL_INLINE void smooth_duty_avg(float* __restrict duty, float* __restrict duty_f,
                                   float* __restrict avg, const float* __restrict cnt,
                                   const float* __restrict sum, const float* __restrict nf, float m,
                                   int w) {
    for (int t = 0; t < w; ++t) {
        const float sm = cnt[t] / m;
        duty[t] = 0.997f * duty[t] + 0.003f * sm;
        duty_f[t] = 0.98f * duty_f[t] + 0.02f * sm;
        avg[t] = 0.97f * avg[t] + 0.03f * (sum[t] / m) / nf[t];
    }
}

// Everything of one tile after its percentiles, dispatched as one unit so the
// kernels above are inlined into each instruction-set build.
struct TileArgs {
    const float* a;  // the batch, at the tile's first column
    int stride;      // nfft
    int m;
    int width;
    bool first;  // the engine's first batch: nf starts from p30
    float min_snr;
    const float* p25;
    const float* p30;
    float* nf;
    float* pk;
    float* th;         // the column maxima on entry
    float* s6;         // scratch
    float* cnt;        // strong frames per bin
    const float* sum;  // the column sums
    float* duty;
    float* duty_f;
    float* avg;
    // Frames 0 ... 31 and 32 ... 63 of each bin's masks.
    std::uint32_t* act_lo;
    std::uint32_t* act_hi;
    std::uint32_t* strong_lo;
    std::uint32_t* strong_hi;
};

VARNEL_INLINE void tile_kernels(const TileArgs& t) {
    const int w = t.width;
    if (t.first) start_floor(t.nf, t.p30, w);
    update_floor(t.nf, t.p25, w);
    peak_and_threshold(t.pk, t.nf, t.min_snr, t.th, w);
    strong_level(t.nf, t.s6, w);
    for (std::uint32_t* bits : {t.act_lo, t.act_hi, t.strong_lo, t.strong_hi})
        std::fill_n(bits, w, 0u);
    // Groups of eight frames never straddle the two halves.
    int i = 0;
    for (; i + 8 <= t.m; i += 8) {
        const bool low = i < 32;
        eight_frames_bits(t.a + std::ptrdiff_t(i) * t.stride, t.stride, t.th, t.s6,
                          static_cast<unsigned>(i % 32), low ? t.act_lo : t.act_hi,
                          low ? t.strong_lo : t.strong_hi, w);
    }
    for (; i < t.m; ++i) {
        const bool low = i < 32;
        frame_bits(t.a + std::ptrdiff_t(i) * t.stride, t.th, t.s6, static_cast<unsigned>(i % 32),
                   low ? t.act_lo : t.act_hi, low ? t.strong_lo : t.strong_hi, w);
    }
    strong_counts(t.strong_lo, t.strong_hi, t.cnt, w);
    smooth_duty_avg(t.duty, t.duty_f, t.avg, t.cnt, t.sum, t.nf, static_cast<float>(t.m), w);
}

}  // namespace

SpectralStats::SpectralStats(int nfft)
    : nf(nfft, 0.0f),
      pk(nfft, 0.0f),
      avg(nfft, 0.0f),
      duty(nfft, 0.0f),
      duty_f(nfft, 0.0f),
      nfft_(nfft),
      pct_(BATCH, {25.0, 30.0}),
      act_(nfft, 0),
      strong_(nfft, 0),
      sort_(static_cast<std::size_t>(BATCH) * TILE),
      p25_(TILE),
      p30_(TILE),
      th_(TILE),
      s6_(TILE),
      sum_(TILE),
      cnt_(TILE),
      act_lo_(TILE),
      act_hi_(TILE),
      strong_lo_(TILE),
      strong_hi_(TILE) {}

void SpectralStats::update(const float* a, std::ptrdiff_t stride, int m, double min_snr) {
    m = std::clamp(m, 1, BATCH);
    m_ = m;
    const float snr = static_cast<float>(min_snr);
    for (int k0 = 0; k0 < nfft_; k0 += TILE)
        update_tile(a, stride, m, k0, std::min(TILE, nfft_ - k0), snr);
    nf_set = true;
}

void SpectralStats::update_tile(const float* a, std::ptrdiff_t n, int m, int k0, int width,
                                float min_snr) {
    // Noise floor: on the engine's first batch it starts from the 30th
    // percentile, then every batch (the first included) pulls it toward the
    // 25th, falling fast and rising slowly. The column maxima and sums come
    // with the percentiles.
    const bool want[2] = {true, !nf_set};
    float* const out[2] = {p25_.data(), p30_.data()};
    pct_.compute(a, m, static_cast<int>(n), k0, width, want, out, sort_.data(), th_.data(),
                 sum_.data());
    const TileArgs t{a + k0,
                     static_cast<int>(n),
                     m,
                     width,
                     !nf_set,
                     min_snr,
                     p25_.data(),
                     p30_.data(),
                     nf.data() + k0,
                     pk.data() + k0,
                     th_.data(),
                     s6_.data(),
                     cnt_.data(),
                     sum_.data(),
                     duty.data() + k0,
                     duty_f.data() + k0,
                     avg.data() + k0,
                     act_lo_.data(),
                     act_hi_.data(),
                     strong_lo_.data(),
                     strong_hi_.data()};
    dispatch<tile_kernels>(t);
    for (int j = 0; j < width; ++j) {
        act_[k0 + j] = act_lo_[j] | std::uint64_t{act_hi_[j]} << 32;
        strong_[k0 + j] = strong_lo_[j] | std::uint64_t{strong_hi_[j]} << 32;
    }
}

}  // namespace varnel
