#pragma once
// The DX audio channel: the DX shifted to 0 Hz, boxcar-decimated to about
// 8000 samples/s, low-pass filtered to the chosen width, gain-controlled and
// heard as a bfo-Hz tone, in signed 16-bit blocks.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/types.h"

namespace varnel {

// Decimation factor of the audio path at input rate fs_hz: fs/8000 rounded
// to the nearest integer (halves to even), at least 1.
int audio_decimation(double fs_hz);

// Tap count of the audio low-pass for width bw_hz at rate arate_hz: odd, 129 ... 1201.
int lowpass_tap_count(double bw_hz, double arate_hz);

// Blackman-windowed sinc low-pass with cut-off max(30, bw/2) Hz, normalised to
// unity gain at 0 Hz; an odd count of exactly symmetric taps.
std::vector<float> lowpass_taps(double bw_hz, double arate_hz);

// Unit phasors e^(i (phi0 + w l)) over a run of samples whose phase advances
// by w rad per sample: the exact phasor of every CHUNK-th sample (one cosine
// and one sine) times a table of e^(i w l) within a chunk, made once per
// step. The products, in double, differ from the exact phasors far below
// single precision, and the exact restart of every chunk keeps rounding from
// building up.
class PhaseSteps {
  public:
    static constexpr int CHUNK = 256;

    // Makes the table for w unless it is the table's already.
    void set(double w);
    const double* re() const { return re_.data(); }  // cos(w l), l = 0 ... CHUNK - 1
    const double* im() const { return im_.data(); }  // sin(w l)

  private:
    double w_ = 0.0;
    bool made_ = false;
    std::vector<double> re_, im_;
};

class DxAudio {
  public:
    static constexpr double MIN_BW = 50.0;    // Hz: narrowest DX filter
    static constexpr double MAX_BW = 3000.0;  // Hz: widest DX filter

    // fs > 0: input rate (Hz); bfo: pitch of the DX's carrier (Hz).
    explicit DxAudio(double fs, double bfo = 650.0);

    // bw = hz limited to MIN_BW ... MAX_BW; redesigns the filter (its state restarts at zero).
    void set_bw(double hz);
    // Designs alp for bw and arate and zeroes the filter state.
    void design_filter();

    // One IQ block: appends one AudioBlock to out when the block completes at
    // least one audio sample. dx_off_hz: the DX's offset from the centre, read
    // afresh for every block.
    void process(std::span<const cf> iq, double dx_off_hz, std::vector<AudioBlock>& out);

    // The mixer alone (process() runs it first): out[j] = iq[j] e^(i phi_j),
    // phi_j = nco_ph - 2 pi dx_off/fs j; advances nco_ph past the block.
    void mix(std::span<const cf> iq, double dx_off_hz, cf* out);

    // Filter outputs of the last block that produced audio (before gain).
    std::span<const cf> last_filtered() const { return {filt_.data(), nfilt_}; }
    int taps() const { return static_cast<int>(alp.size()); }
    // Mixed samples waiting for the next block to complete their group.
    std::span<const cf> box_tail() const { return {tail_.data(), ntail_}; }

    const double fs;     // input rate, Hz
    const double bfo;    // beat-note pitch, Hz
    const int adec;      // decimation factor
    const double arate;  // audio rate fs/adec, Hz

    double bw = 500.0;       // filter width (whole pass band), Hz
    std::vector<float> alp;  // filter taps, odd count, symmetric; written by design_filter only
    double nco_ph = 0.0;     // mixer phase of the next input sample, rad in [0, 2 pi)
    double bfo_ph = 0.0;     // beat-note phase of the next audio sample, rad in [0, 2 pi)
    double agc = 1e-6;       // level reference of the gain control

  private:
    // Mixer step for the offset: -2 pi dx_off/fs, rad per sample, with the
    // offset reduced modulo fs (only that matters to the mixer, and it keeps
    // the phase arithmetic finite for any offset the operator types).
    double mixer_step(double dx_off_hz) const;

    PhaseSteps mix_steps_;   // of the mixer
    PhaseSteps beat_steps_;  // of the beat note, 2 pi bfo/arate

    std::vector<cf> mixed_;  // tail + mixed block
    std::vector<cf> tail_;   // capacity adec
    std::size_t ntail_ = 0;
    // Filter input history then the block's decimated samples, split into
    // real and imaginary parts so the tap loop runs over contiguous floats.
    std::vector<float> zr_, zi_;
    std::vector<float> fr_, fi_;  // accumulators, one per output
    std::vector<cf> filt_;
    std::size_t nfilt_ = 0;
};

}  // namespace varnel
