#pragma once
// A streaming band generator: complex white noise plus keyed CW stations,
// produced N samples at a time with constant memory, the same samples
// whatever the block sizes. Each station is an object with its own state, so
// that fading, drift and scheduled exchanges can be added per station.
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/morse.h"
#include "sim/rng.h"

namespace varnel::sim {

using cf = std::complex<float>;

struct CwStationConfig {
    std::string name;                   // label for the ground truth (a callsign)
    std::vector<std::string> messages;  // sent in order, gap_s apart
    double offset_hz = 0.0;             // from the centre
    double wpm = 20.0;
    // Carrier power relative to full scale (amplitude squared), dB. See
    // level_for_snr for a level given as SNR.
    double level_dbfs = -40.0;
    double start_s = 0.0;  // first key-down of the first message
    double gap_s = 3.0;    // last key-up of a message to the first key-down of the next
    bool repeat = false;   // cycle through the messages for ever
    // Raised-cosine rise and fall, centred on the nominal key-down and key-up
    // times so that the half-amplitude points are the ground truth; limited
    // to one dot at high speed.
    double edge_s = 0.005;
    double phase_rad = 0.0;  // carrier phase at sample 0
};

// One message as sent: its text and its first key-down and last key-up, s.
struct Transmission {
    std::string text;
    double start_s = 0.0;
    double end_s = 0.0;
};

// A carrier e^{j(2π f n / fs + φ)} by complex recursion, re-anchored on an
// exact value every ANCHOR samples so that rounding cannot build up and the
// value at a sample does not depend on where rendering started.
class Oscillator {
  public:
    static constexpr std::uint64_t ANCHOR = 1024;
    Oscillator(double freq_hz, double fs_hz, double phase_rad);
    // Cheapest when called for consecutive samples.
    std::complex<double> at(std::uint64_t n);

  private:
    std::complex<double> exact(std::uint64_t n) const;
    double cycles_per_sample_;
    double phase_cycles_;
    std::complex<double> step_;
    std::uint64_t n_ = 0;
    bool valid_ = false;
    std::complex<double> z_{1.0, 0.0};
};

class CwStation {
  public:
    CwStation(CwStationConfig cfg, double fs_hz);

    // Adds this station's signal for samples n0 .. n0 + out.size() - 1.
    // Blocks must come in stream order.
    void add_to(std::span<std::complex<double>> out, std::uint64_t n0);

    // Ground truth, computed from the configuration alone: every message
    // (and every key-down interval) that starts before until_s.
    std::vector<Transmission> transmissions(double until_s) const;
    std::vector<KeyInterval> key_down(double until_s) const;

    const CwStationConfig& config() const { return cfg_; }
    double amplitude() const { return amp_; }

  private:
    void begin_message(double start_s);
    double gain_at(double t, const KeyInterval& k) const;

    CwStationConfig cfg_;
    double fs_;
    double amp_;
    double edge_s_;
    Oscillator osc_;
    // The message being rendered, in absolute seconds; nothing else is kept.
    std::size_t msg_count_ = 0;  // messages begun so far
    std::vector<KeyInterval> cur_;
    std::size_t next_iv_ = 0;  // first interval of cur_ not yet rendered to its end
    bool done_ = false;
};

// Level in dBFS of a carrier that stands snr_db above the noise measured in
// bw_hz.
double level_for_snr(double noise_dbfs_per_hz, double snr_db, double bw_hz = 500.0);

// A station keying its messages over and over (set `repeat` false for once),
// its level given as SNR above a band noise of noise_dbfs_per_hz.
CwStationConfig keyed_station(std::vector<std::string> messages, double offset_hz, double wpm,
                              double snr_db, double start_s, double gap_s,
                              double noise_dbfs_per_hz);

class Band {
  public:
    // noise_dbfs_per_hz: noise power density relative to full scale, dB in
    // 1 Hz (so a level is the same SNR at every rate); -infinity for none.
    Band(double fs_hz, double noise_dbfs_per_hz, std::uint64_t seed);

    // Stations are summed in the order they were added.
    void add(CwStationConfig cfg);

    // Writes the next out.size() samples of the band.
    void generate(std::span<cf> out);

    double fs() const { return fs_; }
    double noise_dbfs_per_hz() const { return noise_db_; }
    std::uint64_t position() const { return pos_; }  // samples generated so far
    const std::vector<CwStation>& stations() const { return stations_; }

  private:
    double fs_;
    double noise_db_;
    double noise_sigma_;  // per real component
    Rng rng_;
    std::uint64_t pos_ = 0;
    std::vector<CwStation> stations_;
    std::vector<std::complex<double>> acc_;  // reused between calls
};

}  // namespace varnel::sim
