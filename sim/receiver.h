#pragma once
// A scenario heard through a receiver: the IQ that a receiver tuned at a
// centre frequency and sampling at a rate would deliver, with the band noise.
// Streaming: samples come N at a time in constant memory and do not depend
// on how the stream is cut into blocks. The receiver can be retuned and its
// rate changed between blocks; the band stays where it is, so retuning moves
// it in the spectrum.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/rng.h"
#include "sim/scenario.h"

namespace varnel::sim {

// Whether a receiver tuned at center_hz with rate fs_hz hears a voice: its
// whole swing, and an FSK shift, must lie inside ±fs/2.
bool in_band(const Voice& v, double center_hz, double fs_hz);

class Receiver {
  public:
    using cf = std::complex<float>;

    // Sample 0 is scenario time start_s. Stations farther than fs/2 from the
    // centre are not heard (a real receiver's filters would remove them).
    Receiver(Scenario scenario, double fs_hz, double center_hz, std::uint64_t noise_seed,
             double start_s = 0.0);
    ~Receiver();
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;

    // The next out.size() samples.
    void generate(std::span<cf> out);

    // Both take effect from the next sample; time goes on.
    void set_center(double center_hz);
    void set_rate(double fs_hz);

    double fs() const { return fs_; }
    double center() const { return center_; }
    double time_s() const;  // scenario time of the next sample
    // Transmissions held for rendering: those under way or about to start.
    std::size_t held() const;
    const Scenario& scenario() const { return scenario_; }

  private:
    struct Active;
    void render(Active& a, std::span<std::complex<double>> acc, std::uint64_t n0);
    std::complex<double> tone(Active& a, std::uint64_t n);
    double time_of(std::uint64_t n) const { return t_base_ + static_cast<double>(n) / fs_; }
    std::uint64_t first_sample_at(double t) const;

    Scenario scenario_;
    double fs_;
    double center_;
    double t_base_;        // scenario time of sample 0 of the current rate
    std::uint64_t n_ = 0;  // samples since t_base_
    double noise_sigma_ = 0.0;
    Rng noise_;
    std::vector<Active> active_;
    std::vector<std::complex<double>> acc_;
};

}  // namespace varnel::sim
