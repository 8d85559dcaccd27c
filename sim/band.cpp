/*
 * Renders a band block by block as complex samples, white noise plus a sum of keyed carriers.
 * Band::generate puts noise into a double accumulator, lets the stations add themselves at the
 * current stream position, then narrows the sum to float and moves the position on. A station
 * holds the key intervals of one message at a time and lays out the next when those are rendered,
 * so its blocks must come in stream order. Sample n stands for the time n / fs, counted from the
 * start of the stream, so block sizes do not change the result.
 */
#include "sim/band.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace varnel::sim {
namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// Written out rather than std::complex's operator*, whose checks for
// infinities cost a library call per sample.
std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// First sample index whose time n / fs is at or after t.
std::uint64_t first_sample_at(double t, double fs) {
    // Written as a negation so that NaN also gives 0. An edge that starts before time zero lands
    // here too; otherwise 0.0101 s at 1000 Hz gives 10.1, hence sample 11.
    if (!(t > 0.0)) return 0;
    return static_cast<std::uint64_t>(std::ceil(t * fs));
}

}  // namespace

Oscillator::Oscillator(double freq_hz, double fs_hz, double phase_rad)
    : cycles_per_sample_(freq_hz / fs_hz),
      phase_cycles_(phase_rad / TWO_PI),
      step_(std::polar(1.0, TWO_PI * (freq_hz / fs_hz))) {}

std::complex<double> Oscillator::exact(std::uint64_t n) const {
    double c = cycles_per_sample_ * static_cast<double>(n) + phase_cycles_;
    // Dropping the whole turns keeps the angle small however large n grows. At 800 Hz and 96 kHz,
    // sample 1024 is at 8.533 cycles and leaves 0.533.
    c -= std::floor(c);
    return std::polar(1.0, TWO_PI * c);
}

std::complex<double> Oscillator::at(std::uint64_t n) {
    if (valid_ && n == n_ + 1 && n % ANCHOR != 0) {
        z_ = mul(z_, step_);
    } else {
        // After a jump the recursion restarts at the anchor below n: 2050 starts at 2048 and takes
        // two steps. These are the multiplications a consecutive run would have made, so the value
        // is the same to the last bit.
        const std::uint64_t a = n - n % ANCHOR;
        z_ = exact(a);
        for (std::uint64_t k = a; k < n; ++k) z_ = mul(z_, step_);
    }
    n_ = n;
    valid_ = true;
    return z_;
}

CwStation::CwStation(CwStationConfig cfg, double fs_hz)
    : cfg_(std::move(cfg)),
      fs_(fs_hz),
      amp_(std::pow(10.0, cfg_.level_dbfs / 20.0)),
      edge_s_(0.0),
      osc_(cfg_.offset_hz, fs_hz, cfg_.phase_rad) {
    if (!(fs_ > 0.0)) throw std::invalid_argument("sample rate must be positive");
    if (!(cfg_.wpm > 0.0)) throw std::invalid_argument("station speed must be positive");
    const double dot = dot_seconds(cfg_.wpm);
    // A gap shorter than a dot would let two messages' edges overlap.
    if (!(cfg_.gap_s >= dot)) throw std::invalid_argument("gap between messages below one dot");
    // Later code takes front() and back() of a message's intervals, which must therefore not be
    // empty.
    for (const auto& m : cfg_.messages)
        if (morse_units(m) == 0)
            throw std::invalid_argument("message without any Morse sign: '" + m + "'");
    // With the edge at most one dot long, the rise of a single dot ends no later than its fall
    // begins.
    edge_s_ = std::clamp(cfg_.edge_s, 0.0, dot);
    if (cfg_.messages.empty())
        done_ = true;
    else
        begin_message(cfg_.start_s);
}

// Needs at least one message, because of the modulo; the constructor marks a station without
// messages as done instead.
void CwStation::begin_message(double start_s) {
    cur_ = keying(cfg_.messages[msg_count_ % cfg_.messages.size()], cfg_.wpm, start_s);
    ++msg_count_;
    next_iv_ = 0;
}

// Envelope from 0 to 1 around one interval. With a 5 ms edge and key-down at 1 s it leaves 0 at
// 0.9975 s, passes 0.5 at 1 s and reaches 1 at 1.0025 s. A zero edge is handled first, as the
// slopes divide by it.
double CwStation::gain_at(double t, const KeyInterval& k) const {
    const double e = edge_s_;
    if (e <= 0.0) return (t >= k.on_s && t < k.off_s) ? 1.0 : 0.0;
    const double rise = t - (k.on_s - 0.5 * e);
    if (rise < 0.0) return 0.0;
    if (rise < e) return 0.5 * (1.0 - std::cos(std::numbers::pi * rise / e));
    const double fall = t - (k.off_s - 0.5 * e);
    if (fall < 0.0) return 1.0;
    if (fall < e) return 0.5 * (1.0 + std::cos(std::numbers::pi * fall / e));
    return 0.0;
}

void CwStation::add_to(std::span<std::complex<double>> out, std::uint64_t n0) {
    const std::uint64_t n1 = n0 + out.size();
    while (!done_) {
        for (; next_iv_ < cur_.size(); ++next_iv_) {
            const KeyInterval& k = cur_[next_iv_];
            // The range is wider than the interval by half an edge at both ends, where gain_at is
            // already or still above zero.
            const std::uint64_t a = first_sample_at(k.on_s - 0.5 * edge_s_, fs_);
            const std::uint64_t b = first_sample_at(k.off_s + 0.5 * edge_s_, fs_);
            // Leaves next_iv_ as it is, so the next block takes this interval up again.
            if (a >= n1) return;
            for (std::uint64_t n = std::max(a, n0); n < std::min(b, n1); ++n) {
                const double g = amp_ * gain_at(static_cast<double>(n) / fs_, k);
                // The oscillator is not run through the gaps; its value depends on n alone, so the
                // carrier phase carries on across them.
                if (g != 0.0) out[n - n0] += g * osc_.at(n);
            }
            if (b > n1) return;  // the element goes on in the next block
        }
        if (!cfg_.repeat && msg_count_ >= cfg_.messages.size()) {
            done_ = true;
            break;
        }
        // Counts from the last key-up as computed, just as transmissions() does.
        begin_message(cur_.back().off_s + cfg_.gap_s);
    }
}

std::vector<Transmission> CwStation::transmissions(double until_s) const {
    std::vector<Transmission> out;
    if (cfg_.messages.empty()) return out;
    // Without a finite end the loop below would not stop. A station that sends once may be asked
    // with infinity.
    if (cfg_.repeat && !std::isfinite(until_s))
        throw std::invalid_argument("a repeating station sends for ever: give an end time");
    double start = cfg_.start_s;
    // The same arithmetic as the renderer, so truth and signal agree exactly.
    for (std::size_t k = 0; start < until_s; ++k) {
        if (!cfg_.repeat && k >= cfg_.messages.size()) break;
        const std::string& text = cfg_.messages[k % cfg_.messages.size()];
        const auto iv = keying(text, cfg_.wpm, start);
        // A message that starts before until_s is listed whole, even if it ends later.
        out.push_back({text, iv.front().on_s, iv.back().off_s});
        start = iv.back().off_s + cfg_.gap_s;
    }
    return out;
}

std::vector<KeyInterval> CwStation::key_down(double until_s) const {
    std::vector<KeyInterval> out;
    // Keying again from t.start_s gives the same intervals, since the first element of a message
    // lies exactly at its start.
    for (const auto& t : transmissions(until_s))
        for (const auto& k : keying(t.text, cfg_.wpm, t.start_s))
            if (k.on_s < until_s) out.push_back(k);
    return out;
}

double level_for_snr(double noise_dbfs_per_hz, double snr_db, double bw_hz) {
    // For example -105 dBFS in 1 Hz is about -78 in 500 Hz, so 28 dB of SNR gives about -50 dBFS.
    return noise_dbfs_per_hz + 10.0 * std::log10(bw_hz) + snr_db;
}

CwStationConfig keyed_station(std::vector<std::string> messages, double offset_hz, double wpm,
                              double snr_db, double start_s, double gap_s,
                              double noise_dbfs_per_hz) {
    CwStationConfig c;
    c.messages = std::move(messages);
    c.offset_hz = offset_hz;
    c.wpm = wpm;
    c.level_dbfs = level_for_snr(noise_dbfs_per_hz, snr_db);
    c.start_s = start_s;
    c.gap_s = gap_s;
    c.repeat = true;
    return c;
}

Band::Band(double fs_hz, double noise_dbfs_per_hz, std::uint64_t seed)
    : fs_(fs_hz),
      noise_db_(noise_dbfs_per_hz),
      // Complex noise of density N0 over fs: total power N0 fs, half per component.
      noise_sigma_(std::sqrt(std::pow(10.0, noise_dbfs_per_hz / 10.0) * fs_hz / 2.0)),
      rng_(seed) {
    if (!(fs_ > 0.0)) throw std::invalid_argument("sample rate must be positive");
}

void Band::add(CwStationConfig cfg) {
    stations_.emplace_back(std::move(cfg), fs_);
}

void Band::generate(std::span<cf> out) {
    acc_.assign(out.size(), {0.0, 0.0});
    // Noise of -infinity dB gives a sigma of 0, and then no random numbers are drawn.
    if (noise_sigma_ > 0.0) {
        for (auto& v : acc_) {
            const auto [i, q] = rng_.normal_pair();
            v = {i * noise_sigma_, q * noise_sigma_};
        }
    }
    for (auto& st : stations_) st.add_to(acc_, pos_);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = cf(static_cast<float>(acc_[i].real()), static_cast<float>(acc_[i].imag()));
    pos_ += out.size();
}

}  // namespace varnel::sim
