#pragma once
// The streaming DSP engine: IQ in, waterfall rows, decoded words, listen
// marks and DX audio out. Pure computation: no threads, no I/O, no clock.
// One engine serves one sample rate; a new rate means a new engine.
#include <span>

#include "dsp/types.h"

namespace varnel {

class Engine {
public:
    static constexpr int FRAMES_PER_S = 400;  // spectra per second
    static constexpr int ROW_EVERY = 4;       // frames per waterfall row (10 ms)
    static constexpr int MAX_BINS = 4096;     // most levels in a waterfall row

    // fs > 0 (Hz); dx_off_hz: DX offset from the centre (Hz); bfo: pitch of the
    // DX audio (Hz).
    explicit Engine(double fs, double dx_off_hz = 0.0, double bfo = 650.0);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Takes one block of IQ (full scale 1.0) and runs all it makes possible.
    void feed(std::span<const cf> iq);
    // Hands over and clears the pending rows, audio, words and listen marks.
    Products take();
    // DX offset from the centre, Hz.
    void set_dx(double off_hz);
    // DX audio filter width, Hz (limited to 50 ... 3000).
    void set_bw(double hz);
    // Engine clock: seconds of IQ consumed by framing (n_in / fs).
    double t() const;

    // Configuration, fixed at construction.
    double fs;      // input sample rate, Hz
    int nfft;       // transform length
    int hop;        // frame step, samples
    double binhz;   // bin spacing, Hz
    int pool;       // FFT bins per waterfall bin
    int nbins_out;  // levels per waterfall row
    int adec;       // DX audio decimation factor
    double arate;   // DX audio sample rate, Hz

    // Written by the Hub between calls.
    double min_snr = 5.0;  // peak/noise magnitude ratio a bin must exceed to count as active
    double up_lo = 150.0;  // listening window above the DX, Hz
    double up_hi = 10000.0;

    // Set by set_dx.
    double dx_off = 0.0;  // DX offset from the centre, Hz
    int dx_k = 0;         // FFT bin of the DX
};

}  // namespace varnel
