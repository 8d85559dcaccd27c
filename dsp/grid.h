#pragma once
// The engine's grid: analysis frames in time, grouped into batches and
// waterfall rows, and FFT bins in frequency. Every stage that counts frames
// or bins takes its numbers from here.
namespace varnel {

inline constexpr int FRAMES_PER_S = 400;  // spectra per second: hop = fs / 400
// Spacing that frame times are stamped with within a batch, s. hop / fs is
// not exactly this; each batch starts again from its own frame count.
inline constexpr double FRAME_DT = 1.0 / FRAMES_PER_S;
inline constexpr int BATCH = FRAMES_PER_S / 10;  // most frames in one batch (0.1 s)
inline constexpr int ROW_EVERY = 4;              // frames per waterfall row
inline constexpr int MAX_BINS = 4096;            // most levels in a waterfall row

// A batch's masks are handed on as one 64-bit word per bin (columns.h).
static_assert(BATCH <= 64, "a batch must fit the 64-bit mask columns");
static_assert(ROW_EVERY * 100 == FRAMES_PER_S, "a waterfall row every 10 ms");

// Offset from the centre of FFT bin k (0 = DC, then the positive offsets,
// then the negative ones from -fs/2 upwards), Hz.
inline double bin_off(int k, int nfft, double binhz) {
    return (k < nfft / 2 ? k : k - nfft) * binhz;
}

}  // namespace varnel
