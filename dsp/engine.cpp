#include "dsp/engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/rounding.h"
#include "dsp/simd.h"
#include "dsp/window.h"

namespace varnel {

namespace {

constexpr std::int64_t MAX_NFFT = std::int64_t{1} << 24;

// Far above any real recording (integer formats arrive scaled to 1.0, float
// ones hold at most 32-bit counts), low enough that every power summed in a
// row stays finite in single precision at the largest transform.
constexpr float SAMPLE_LIMIT = 1e10f;

double checked_rate(double fs) {
    if (!(fs > 0.0) || !std::isfinite(fs) || nextpow2(fs / 47.0) > MAX_NFFT)
        throw std::invalid_argument("frequenza di campionamento non valida");
    return fs;
}

int transform_length(double fs) {
    return static_cast<int>(std::max<std::int64_t>(1024, nextpow2(fs / 47.0)));
}

VARNEL_INLINE void sanitise_floats(const float* __restrict x, float* __restrict y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        y[i] = std::isfinite(v) ? std::clamp(v, -SAMPLE_LIMIT, SAMPLE_LIMIT) : 0.0f;
    }
}

void sanitise(const cf* in, cf* out, std::size_t n) {
    dispatch<sanitise_floats>(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out),
                              2 * n);
}

}  // namespace

Engine::Engine(double fs_hz, double dx_off_hz, double bfo_hz)
    : fs(checked_rate(fs_hz)),
      nfft(transform_length(fs)),
      hop(static_cast<int>(std::max(1LL, round_half_even(fs / FRAMES_PER_S)))),
      binhz(fs / nfft),
      pool(std::max(1, nfft / MAX_BINS)),
      nbins_out(nfft / pool),
      adec(audio_decimation(fs)),
      arate(fs / adec),
      bfo(bfo_hz),
      fft_(hann(nfft)),
      mag_stride_(nfft + 16),
      mag_(static_cast<std::size_t>(BATCH) * mag_stride_, 0.0f),
      stats_(nfft),
      wf_(nfft, pool),
      audio_(fs, bfo_hz),
      decoder_(nfft, binhz),
      listener_(nfft, binhz),
      dx_col_(static_cast<std::size_t>(BATCH), 0) {
    set_dx(dx_off_hz);
}

Engine::~Engine() = default;

void Engine::feed(std::span<const cf> iq) {
    if (iq.empty()) return;

    // Append the block to the framing buffer, then play the DX audio from
    // it, whether or not frames follow.
    const std::size_t old = buf_.size();
    buf_.resize(old + iq.size());
    sanitise(iq.data(), buf_.data() + old, iq.size());
    audio_.process(std::span<const cf>(buf_.data() + old, iq.size()), dx_off, out_.audio);

    // Count the complete frames in the buffer; under a full batch they wait.
    const auto len = static_cast<std::int64_t>(buf_.size());
    const std::int64_t nfr = len < nfft ? 0 : (len - nfft) / hop + 1;
    if (nfr < BATCH) return;

    // Run them as batches of BATCH frames and one with the remainder.
    for (std::int64_t done = 0; done < nfr;) {
        const int m = static_cast<int>(std::min<std::int64_t>(BATCH, nfr - done));
        transform(buf_.data() + done * hop, m);
        frames(m);
        done += m;
    }

    // Drop the framed samples: fewer than nfft remain, the first of them
    // starting the next frame.
    buf_.erase(buf_.begin(), buf_.begin() + nfr * hop);
    n_in_ += nfr * hop;
}

double Engine::batch_start() const {
    return static_cast<double>(frame_no_ * hop) / fs + (nfft / 2) / fs;
}

void Engine::transform(const cf* src, int m) {
    // Each frame's power goes into the waterfall with its magnitudes, in
    // the same pass over its spectrum; rows take their frames in order, so a
    // row may take them from two batches.
    const double tA = batch_start();
    for (int i = 0; i < m; ++i) {
        const cf* frame = src + static_cast<std::ptrdiff_t>(i) * hop;
        float* mag = mag_.data() + i * mag_stride_;
        wf_.add_frame(tA + i * FRAME_DT, out_.rows, [&](float* power, bool first) {
            fft_.magnitudes_and_power(frame, mag, power, first);
        });
    }
}

void Engine::frames(int m) {
    // Frames of a batch are stamped FRAME_DT apart, and the next batch
    // starts from its own frame count (see grid.h).
    const double tA = batch_start();
    const double tend = tA + m * FRAME_DT;

    // Spectral statistics: noise floor, peak hold, the act and strong masks,
    // duty, duty_f and avg.
    stats_.update(mag_.data(), mag_stride_, m, min_snr);

    // Channel upkeep, then Morse decoding of every channel.
    decoder_.update_channels(tend, stats_.duty_f, stats_.avg, dx_k);
    decoder_.decode(stats_.act(), m, tA, FRAME_DT);
    const std::size_t first_word = out_.words.size();
    decoder_.take_words(out_.words, sources_);
    // Speed from the dot length (PARIS: 50 dots a word, so wpm = 1.2 / dot
    // in seconds); strength from the bin's decaying peak over its floor.
    for (std::size_t i = first_word; i < out_.words.size(); ++i) {
        const WordSource& src = sources_[i - first_word];
        const double nf = stats_.nf[src.k], pk = stats_.pk[src.k];
        out_.traits.push_back(
            {1.2 / src.u_s, nf > 0.0 && pk > 0.0 ? 20.0 * std::log10(pk / nf) : 0.0});
    }
    sources_.clear();
    // The DX's words of this batch join the over as it stood before this
    // batch's tracking: a word completed in the batch that opens an over does
    // not count, one completed in the batch that closes it does.
    listener_.add_dx_words(decoder_.take_dx_words());

    // DX over tracking, on the frames where the DX bin is both strong and active.
    const std::uint64_t dx = stats_.act()[dx_k] & stats_.strong()[dx_k];
    for (int i = 0; i < m; ++i) dx_col_[i] = holds(dx, i);
    listener_.dx_track(std::span<const std::uint8_t>(dx_col_.data(), m), tA, FRAME_DT);

    // Listen accumulation; finished listen windows may give marks.
    listener_.listen_accumulate(stats_.strong(), m, tA, FRAME_DT,
                                ListenParams{stats_.duty, dx_off, up_lo, up_hi});
    listener_.take_listen(out_.listen);

    frame_no_ += m;
}

Products Engine::take() {
    Products p = std::move(out_);
    out_ = Products{};
    return p;
}

void Engine::set_dx(double off_hz) {
    if (!std::isfinite(off_hz)) return;
    dx_off = off_hz;
    // Reduced in floating point: an offset far outside the band must not
    // overflow the integer.
    double k = std::fmod(nearest_even(off_hz / binhz), static_cast<double>(nfft));
    if (k < 0.0) k += nfft;
    dx_k = static_cast<int>(k);
    // Even an unchanged DX loses its channel, its over and the pending
    // listen windows; a fresh DX channel follows at the next batch.
    decoder_.remove_dx();
    listener_.cancel();
}

void Engine::set_bw(double hz) {
    audio_.set_bw(hz);
}

double Engine::t() const {
    return static_cast<double>(n_in_) / fs;
}

}  // namespace varnel
