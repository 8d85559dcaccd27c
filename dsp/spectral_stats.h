#pragma once
// Per-bin statistics and activity masks of one batch of magnitude spectra.
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/column_percentiles.h"
#include "dsp/columns.h"
#include "dsp/grid.h"

namespace varnel {

// Holds the engine's slow per-bin statistics and, after each update(), the
// masks of the batch just seen. All arrays have nfft entries in FFT order
// (0 = centre, then positive offsets, then negative ones from -fs/2 up).
// Statistics are smoothed once per batch, whatever the batch's size.
class SpectralStats {
  public:
    explicit SpectralStats(int nfft);

    // One batch: a is m x nfft magnitudes, frame-major (1 <= m <= BATCH),
    // frame i at a + i * stride (stride >= nfft; nfft when not given).
    // min_snr: peak-to-floor magnitude ratio a bin must exceed to be active.
    void update(const float* a, int m, double min_snr) { update(a, nfft_, m, min_snr); }
    void update(const float* a, std::ptrdiff_t stride, int m, double min_snr);

    int nfft() const { return nfft_; }
    int frames() const { return m_; }  // frames of the last batch

    // Masks of the last batch as columns (see columns.h), nfft words each.
    MaskColumns act() const { return act_; }
    MaskColumns strong() const { return strong_; }

    bool nf_set = false;        // false until the first batch
    std::vector<float> nf;      // noise floor, magnitude units
    std::vector<float> pk;      // decaying peak magnitude
    std::vector<float> avg;     // smoothed mean magnitude / nf
    std::vector<float> duty;    // slow fraction of frames the bin was strong
    std::vector<float> duty_f;  // fast fraction of frames the bin was strong

  private:
    void update_tile(const float* a, std::ptrdiff_t stride, int m, int k0, int width,
                     float min_snr);

    int nfft_;
    int m_ = 0;
    ColumnPercentiles pct_;  // 25th and 30th percentiles
    std::vector<std::uint64_t> act_;
    std::vector<std::uint64_t> strong_;
    // Per-tile scratch, sized once.
    std::vector<float> sort_;
    std::vector<float> p25_, p30_, th_, s6_, sum_, cnt_;
    std::vector<std::uint32_t> act_lo_, act_hi_, strong_lo_, strong_hi_;
};

}  // namespace varnel
