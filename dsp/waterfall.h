#pragma once
// Waterfall rows: power summed over ROW_EVERY frames, reduced to at most
// MAX_BINS bins by maxima, mapped to 8-bit levels above the smoothed median.
#include <cstdint>
#include <vector>

#include "dsp/grid.h"
#include "dsp/middle_pair.h"
#include "dsp/types.h"

namespace varnel {

// Level of a row bin whose power is rel_db decibels above the row floor:
// clip((rel_db - 1) / 30, 0, 1)^0.8 * 255, truncated. 0 up to 1 dB above the
// floor, 255 from 31 dB above it.
std::uint8_t row_level(double rel_db);

class Waterfall {
  public:
    // nfft: transform length (even); pool: FFT bins per row bin (divides nfft / 2).
    Waterfall(int nfft, int pool);

    int nbins_out() const { return nbins_out_; }

    // Adds the power of each of the m frames (a: m x nfft magnitudes, frame-major)
    // in order; every ROW_EVERY-th frame completes a row stamped with that
    // frame's time tA + i * fr_dt (s). The partial row carries over to the next call.
    void accumulate(const float* a, int m, double tA, double fr_dt, std::vector<WaterfallRow>& out);

    // Takes one frame, stamped t (s), whose power make_power(acc, first)
    // puts into the row being built: its nfft values |X[k]|^2, FFT order,
    // written over acc[0 ... nfft - 1] when `first` (the row's first frame)
    // and added to it otherwise. So the transform can make the power in the
    // same pass as the magnitudes, while the spectrum is in the cache. A
    // completed row is appended to out.
    template <class MakePower>
    void add_frame(double t, std::vector<WaterfallRow>& out, MakePower&& make_power) {
        make_power(row_acc.data(), row_n == 0);
        if (++row_n == ROW_EVERY) {
            emit_row(t, out);
            row_n = 0;
        }
    }

    // Turns row_acc into one row stamped t and appends it to out; does not
    // clear row_acc.
    void emit_row(double t, std::vector<WaterfallRow>& out);

    std::vector<float> row_acc;  // power summed over the frames of the row being built, FFT order
    int row_n = 0;               // frames in row_acc
    bool row_floor_set = false;  // row_floor is unset until the first row
    double row_floor = 0.0;      // smoothed median level of the rows, dB

  private:
    int nfft_;
    int pool_;
    int nbins_out_;
    // Maxima over the pools of half the spectrum into dst.
    void pool_into(const float* src, float* dst);

    std::vector<float> pooled_;          // mean power per row bin, frequency order
    std::vector<float> halve_, halve2_;  // steps of the pooling
    std::vector<float> ratio_;           // power / (floor + 1 dB) per row bin
    std::vector<std::int32_t> bucket_;   // its bucket in the level table
    MiddlePair middle_;                  // for the median
};

}  // namespace varnel
