#pragma once
// The streaming DSP engine: IQ in, waterfall rows, decoded words, listen
// marks and DX audio out. Pure computation: no threads, no I/O, no clock.
// One engine serves one sample rate; a new rate means a new engine.
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/audio.h"
#include "dsp/decoder.h"
#include "dsp/fft.h"
#include "dsp/grid.h"
#include "dsp/listen.h"
#include "dsp/spectral_stats.h"
#include "dsp/types.h"
#include "dsp/waterfall.h"

namespace varnel {

class Engine {
  public:
    // The grid's numbers under the engine's name, for its callers.
    static constexpr int FRAMES_PER_S = varnel::FRAMES_PER_S;
    static constexpr int ROW_EVERY = varnel::ROW_EVERY;
    static constexpr int MAX_BINS = varnel::MAX_BINS;
    static constexpr int BATCH = varnel::BATCH;

    // fs > 0 (Hz); dx_off_hz: DX offset from the centre (Hz); bfo: pitch of the
    // DX audio (Hz). Throws std::invalid_argument for a rate that is not a
    // positive finite number or too high to analyse (transform above 2^24 points).
    explicit Engine(double fs, double dx_off_hz = 0.0, double bfo = 650.0);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Takes one block of IQ (full scale 1.0) and runs all it makes possible.
    // Non-finite samples are taken as 0 and magnitudes above 1e10 are clipped,
    // so one bad value in a float recording cannot poison the statistics.
    void feed(std::span<const cf> iq);
    // Hands over and clears the pending rows, audio, words and listen marks.
    Products take();
    // DX offset from the centre, Hz. A non-finite offset is ignored.
    void set_dx(double off_hz);
    // DX audio filter width, Hz (limited to DxAudio::MIN_BW ... MAX_BW).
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
    double bfo;     // pitch of the DX's carrier in the audio, Hz

    // Written by the Hub between calls.
    double min_snr = 5.0;  // peak/noise magnitude ratio a bin must exceed to count as active
    double up_lo = 150.0;  // listening window above the DX, Hz
    double up_hi = 10000.0;

    // Set by set_dx.
    double dx_off = 0.0;  // DX offset from the centre, Hz
    int dx_k = 0;         // FFT bin of the DX

    // Waterfall geometry as the clients draw it: seconds between rows, width
    // of one row bin (Hz) and the offset of the middle of row bin 0 from the
    // centre (Hz), row bins being `pool` FFT bins from -nfft/2 up.
    static constexpr double ROW_DT = static_cast<double>(ROW_EVERY) / FRAMES_PER_S;
    double row_bin_hz() const { return binhz * pool; }
    double row_f0_hz() const { return (-nfft / 2.0 + (pool - 1) / 2.0) * binhz; }

    // Offset of FFT bin k from the centre, Hz: k binhz below nfft/2, (k - nfft) binhz above.
    double off(int k) const { return bin_off(k, nfft, binhz); }

    // Read-only views of the internals, for the stages and the tests.
    std::int64_t n_in() const { return n_in_; }           // samples removed from the framing buffer
    std::int64_t frame_no() const { return frame_no_; }   // frames processed
    std::size_t buffered() const { return buf_.size(); }  // samples waiting for framing
    const SpectralStats& stats() const { return stats_; }
    const Waterfall& waterfall() const { return wf_; }
    const DxAudio& audio() const { return audio_; }
    const CwDecoder& decoder() const { return decoder_; }
    const ListenDetector& listener() const { return listener_; }

  private:
    // Window centre of the next batch's first frame, s.
    double batch_start() const;
    // Transforms, magnitudes (into mag_) and waterfall rows of the m frames
    // from src on, hop samples apart.
    void transform(const cf* src, int m);
    // The batch step after the transforms: statistics, masks and the later
    // stages for the m frames whose magnitudes are in mag_.
    void frames(int m);

    std::vector<cf> buf_;  // framing buffer; starts at the next unprocessed frame
    std::int64_t n_in_ = 0;
    std::int64_t frame_no_ = 0;
    FrameFft fft_;  // with the Hann window of nfft points
    // Magnitudes of one batch, BATCH frames of nfft, frame-major, frame i at
    // i * mag_stride_. The stride is a cache line more than nfft: frames a
    // power of two apart would all fall into the same few cache sets, and the
    // statistics read one column of every frame at a time.
    std::ptrdiff_t mag_stride_;
    std::vector<float> mag_;
    SpectralStats stats_;
    Waterfall wf_;
    DxAudio audio_;
    CwDecoder decoder_;
    ListenDetector listener_;
    std::vector<WordSource> sources_;   // scratch: the batch's words' bins and dot lengths
    std::vector<std::uint8_t> dx_col_;  // per frame of a batch: the DX bin strong and active
    Products out_;
};

}  // namespace varnel
