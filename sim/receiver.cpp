#include "sim/receiver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace varnel::sim {
namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();
// The carrier's phase is computed exactly once every ANCHOR samples and
// advanced by complex steps in between, so that rounding cannot build up and
// a sample's value does not depend on where a block began.
constexpr std::uint64_t ANCHOR = 1024;
constexpr double EDGE_S = 0.005;  // raised-cosine key edges, as in Band
constexpr double FSK_BAUD = 45.45;
constexpr double FSK_SHIFT_HZ = 170.0;

std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

std::complex<double> turn(double cycles) {
    cycles -= std::floor(cycles);
    return {std::cos(TWO_PI * cycles), std::sin(TWO_PI * cycles)};
}

// Raised-cosine edges centred on the nominal key-down and key-up, so that the
// half-amplitude points are the ground truth.
double envelope(double t, const KeyInterval& k, double e) {
    const double rise = t - (k.on_s - 0.5 * e);
    if (rise < 0.0) return 0.0;
    if (rise < e) return 0.5 * (1.0 - std::cos(std::numbers::pi * rise / e));
    const double fall = t - (k.off_s - 0.5 * e);
    if (fall < 0.0) return 1.0;
    if (fall < e) return 0.5 * (1.0 + std::cos(std::numbers::pi * fall / e));
    return 0.0;
}

// The FSK bit k of transmission id: +1 mark, -1 space.
double fsk_bit(std::uint64_t id, std::uint64_t k) {
    std::uint64_t x = id * 0x9E3779B97F4A7C15ull ^ (k + 0x632BE59BD9B4E019ull);
    return (splitmix64(x) & 1) ? 1.0 : -1.0;
}

}  // namespace

bool in_band(const Voice& v, double center_hz, double fs_hz) {
    return std::abs(v.freq_hz - center_hz) + v.wander_hz + FSK_SHIFT_HZ < fs_hz / 2.0;
}

struct Receiver::Active {
    Emission tx;
    double amp = 0.0;
    double edge_s = EDGE_S;
    std::size_t next_key = 0;  // first key interval not rendered to its end
    // Oscillator: the segment from anchor seg, its exact start z0 and step,
    // the fading gain at both its ends; z is the value at sample n_last.
    bool valid = false;
    std::uint64_t seg = 0;
    std::uint64_t n_last = 0;
    std::complex<double> z0, step, z;
    double g0 = 1.0, g1 = 1.0;
    // FSK: bit index and the sum of the bits before it.
    std::uint64_t bit = 0;
    double bit_sum = 0.0;
};

Receiver::Receiver(Scenario scenario, double fs_hz, double center_hz, std::uint64_t noise_seed,
                   double start_s)
    : scenario_(std::move(scenario)),
      fs_(fs_hz),
      center_(center_hz),
      t_base_(start_s),
      noise_(noise_seed) {
    set_rate(fs_hz);
}

Receiver::~Receiver() = default;
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;

std::size_t Receiver::held() const {
    return active_.size();
}

double Receiver::time_s() const {
    return time_of(n_);
}

void Receiver::set_center(double center_hz) {
    center_ = center_hz;
    for (auto& a : active_) a.valid = false;
}

void Receiver::set_rate(double fs_hz) {
    if (!(fs_hz > 0.0)) throw std::invalid_argument("sample rate must be positive");
    t_base_ = time_of(n_);
    n_ = 0;
    fs_ = fs_hz;
    // Complex noise of density N0 over fs: total power N0 fs, half per component.
    const double n0 = scenario_.config().noise_dbfs_per_hz;
    noise_sigma_ = std::isfinite(n0) ? std::sqrt(std::pow(10.0, n0 / 10.0) * fs_ / 2.0) : 0.0;
    for (auto& a : active_) a.valid = false;
}

std::uint64_t Receiver::first_sample_at(double t) const {
    if (!(t < std::numeric_limits<double>::infinity())) return NEVER;
    const double x = std::ceil((t - t_base_) * fs_);
    return x > 0.0 ? static_cast<std::uint64_t>(x) : 0;
}

std::complex<double> Receiver::tone(Active& a, std::uint64_t n) {
    if (a.valid && n == a.n_last + 1 && n % ANCHOR != 0) {
        a.z = mul(a.z, a.step);
    } else {
        const std::uint64_t anchor = n - n % ANCHOR;
        if (!a.valid || anchor != a.seg) {
            const double ta = time_of(anchor), tb = time_of(anchor + ANCHOR);
            const double p0 = a.tx.voice.phase_cycles(ta, center_);
            const double p1 = a.tx.voice.phase_cycles(tb, center_);
            a.z0 = turn(p0);
            a.step = turn((p1 - p0) / static_cast<double>(ANCHOR));
            a.g0 = a.tx.voice.gain_at(ta);
            a.g1 = a.tx.voice.gain_at(tb);
            a.seg = anchor;
        }
        a.z = a.z0;
        for (std::uint64_t k = anchor; k < n; ++k) a.z = mul(a.z, a.step);
        a.valid = true;
    }
    a.n_last = n;
    const double g =
        a.g0 + (a.g1 - a.g0) * static_cast<double>(n - a.seg) / static_cast<double>(ANCHOR);
    return a.z * g;
}

void Receiver::render(Active& a, std::span<std::complex<double>> acc, std::uint64_t n0) {
    const std::uint64_t n1 = n0 + acc.size();
    const bool fsk = a.tx.kind == Kind::fsk;
    const double tb = 1.0 / FSK_BAUD;
    for (; a.next_key < a.tx.keys.size(); ++a.next_key) {
        const KeyInterval& k = a.tx.keys[a.next_key];
        const std::uint64_t from = first_sample_at(k.on_s - 0.5 * a.edge_s);
        const std::uint64_t to = first_sample_at(k.off_s + 0.5 * a.edge_s);
        if (from >= n1) return;
        for (std::uint64_t n = std::max(from, n0); n < std::min(to, n1); ++n) {
            const double t = time_of(n);
            const double env = a.amp * envelope(t, k, a.edge_s);
            if (env == 0.0) continue;
            std::complex<double> v = tone(a, n);
            if (fsk) {
                // Phase-continuous: the deviation integrates the bits.
                while (t >= a.tx.start_s + static_cast<double>(a.bit + 1) * tb) {
                    a.bit_sum += fsk_bit(a.tx.id, a.bit);
                    ++a.bit;
                }
                const double into = t - (a.tx.start_s + static_cast<double>(a.bit) * tb);
                const double dev = 0.5 * FSK_SHIFT_HZ *
                                   (a.bit_sum * tb + fsk_bit(a.tx.id, a.bit) * std::max(0.0, into));
                v = mul(v, turn(dev));
            }
            acc[n - n0] += env * v;
        }
        if (to > n1) return;  // the interval goes on in the next block
    }
}

void Receiver::generate(std::span<cf> out) {
    if (out.empty()) return;
    const std::uint64_t n0 = n_, n1 = n_ + out.size();
    const double t0 = time_of(n0), t1 = time_of(n1);

    // Everything that starts within the block (and a little after) is planned.
    scenario_.plan_until(t1 + 1.0);
    for (auto& tx : scenario_.take()) {
        Active a;
        a.amp = std::pow(10.0, tx.voice.level_dbfs / 20.0);
        if (tx.wpm > 0.0) a.edge_s = std::min(EDGE_S, dot_seconds(tx.wpm));
        a.tx = std::move(tx);
        active_.push_back(std::move(a));
    }
    scenario_.take_overs();  // the truth is not needed here
    std::erase_if(active_,
                  [t0](const Active& a) { return a.tx.end_s + a.edge_s < t0 - 1.0 / 1000.0; });

    acc_.assign(out.size(), {0.0, 0.0});
    if (noise_sigma_ > 0.0)
        for (auto& v : acc_) {
            const auto [i, q] = noise_.normal_pair();
            v = {i * noise_sigma_, q * noise_sigma_};
        }
    for (auto& a : active_) {
        if (a.tx.start_s - a.edge_s > t1 || !in_band(a.tx.voice, center_, fs_)) continue;
        render(a, acc_, n0);
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = cf(static_cast<float>(acc_[i].real()), static_cast<float>(acc_[i].imag()));
    n_ = n1;
}

}  // namespace varnel::sim
