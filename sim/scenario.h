#pragma once
// A split pile-up placed at absolute frequencies: a DX, the crowd calling it
// above its frequency, the QSOs it makes one after another, and unrelated
// signals elsewhere on the band. The plan is made lazily, a QSO at a time,
// so a scenario runs for as long as anyone listens, in constant memory; the
// same configuration and seed always give the same plan. Receiver (in
// sim/receiver.h) turns the plan into samples for a receiver tuned anywhere.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/morse.h"

namespace varnel::sim {

// How one station's signal sounds over time. Times are scenario seconds.
struct Voice {
    double freq_hz = 0.0;       // absolute; the middle of any wander
    double level_dbfs = -60.0;  // unfaded carrier power relative to full scale
    double snr_db = 0.0;        // the same level as SNR in 500 Hz of band noise
    double qsb_depth_db = 0.0;  // slow fading between 0 and -depth dB
    double qsb_period_s = 10.0;
    double qsb_phase_rad = 0.0;
    double wander_hz = 0.0;  // drift: the frequency swings slowly by ± this
    double wander_period_s = 120.0;
    double wander_phase_rad = 0.0;
    double phase_rad = 0.0;  // carrier phase at t = 0

    double freq_at(double t_s) const;
    // Mean frequency over [t0_s, t1_s]: where a transmission is heard.
    double mean_freq(double t0_s, double t1_s) const;
    // Carrier phase in cycles at t_s as heard by a receiver tuned at
    // center_hz: the integral of the offset from 0 plus phase_rad.
    double phase_cycles(double t_s, double center_hz) const;
    // Amplitude factor of the fading, 1 at the top of a swell.
    double gain_at(double t_s) const;
};

enum class Role { dx, caller, cq, beacon, carrier, fsk };

enum class Kind {
    cq,      // a CQ from an unrelated station (or the DX's opening call)
    listen,  // a DX over that invites calls: "TU", "QRZ", "UP 2"
    report,  // a DX over with a report: "K3ABC 5NN"
    call,    // a caller sending its call
    answer,  // the worked station answering the report on its calling frequency
    tail,    // a caller calling again after a report that was not for it
    beacon,
    carrier,  // an unkeyed carrier
    fsk,      // a frequency-shift-keyed (RTTY) burst
};

std::string_view role_name(Role r);
std::string_view kind_name(Kind k);

struct Emission {
    std::uint64_t id = 0;  // order of planning; also seeds the FSK bits
    Role role = Role::caller;
    Kind kind = Kind::call;
    std::string station;   // the sender's callsign, or a name for a signal without one
    std::string call;      // the sender's callsign; empty for a carrier or FSK
    std::string text;      // as keyed; empty for a carrier or FSK
    double wpm = 0.0;      // 0 for a carrier or FSK
    double start_s = 0.0;  // first key-down
    double end_s = 0.0;    // last key-up; infinite for a carrier that never stops
    Voice voice;
    // Key-down stretches in scenario seconds; a carrier or an FSK burst is one.
    std::vector<KeyInterval> keys;
};

// A DX over that carried a report, and the answer it drew.
struct ReportOver {
    double start_s = 0.0;
    double end_s = 0.0;  // last key-up: what the engine's over end measures
    std::string text;
    std::string worked;  // the callsign the report was for
    double answer_start_s = 0.0;
    double answer_end_s = 0.0;
    double answer_hz = 0.0;  // absolute: where the worked station called and answered
    double listen_hz = 0.0;  // absolute: where the DX listened for this QSO (its habit's place)
};

struct Range {
    double lo = 0.0;
    double hi = 0.0;
};

// Where the DX listens for its next QSO. `stays`: near the station it last
// worked; `up` and `down`: a step above or below it, wrapping to the other
// end of the calling range at its edge; `jumps`: anywhere in the range.
enum class Habit { stays, up, down, jumps };
std::string_view habit_name(Habit h);
// Throws std::invalid_argument for a name that is none of the above.
Habit habit_from_name(std::string_view name);

struct ScenarioConfig {
    std::string name = "easy";
    double rate_hz = 96000.0;  // the receiver rate the scenario is laid out for
    double dx_hz = 14025000.0;
    double noise_dbfs_per_hz = -105.0;  // band noise density

    Range dx_wpm{22.0, 32.0};
    double dx_snr_db = 25.0;

    int crowd = 12;                  // callers waiting at any moment, 5 ... 40
    Range spread_hz{500.0, 5000.0};  // calling frequencies above the DX
    Range caller_wpm{18.0, 35.0};
    Range caller_snr_db{0.0, 30.0};
    double call_chance = 0.5;      // a waiting caller calls in a given round
    double twice_chance = 0.3;     // and sends its call twice
    Range call_delay_s{0.1, 1.3};  // from the DX's invitation to the first key-down
    double near_last_hz = 800.0;   // the DX prefers calls near the last one worked
    Habit habit = Habit::stays;
    double step_hz = 200.0;          // up, down: how far the DX moves per QSO
    double step_jitter_hz = 50.0;    // ... give or take this much
    double listen_width_hz = 120.0;  // up, down, jumps: it answers calls this near where it listens
    double cluster_chance = 0.3;     // a newcomer calls near the last one worked
    double tail_chance = 0.0;        // a caller not picked calls again after the report
    double merge_chance = 0.3;       // the DX skips "TU"/"QRZ" and sends "TU CALL 5NN"
    double hand_chance = 0.4;        // callers keying by hand, with jitter; the rest by keyer
    double max_jitter = 0.12;        // relative sd of hand-keyed elements
    double qsb_chance = 0.4;
    Range qsb_depth_db{3.0, 12.0};
    Range qsb_period_s{6.0, 30.0};
    double drift_chance = 0.1;
    Range drift_hz{5.0, 30.0};
    Range drift_period_s{60.0, 240.0};

    int cq_stations = 1;        // unrelated stations calling CQ
    bool cq_in_window = false;  // one of them inside the DX's listening window
    bool beacon = true;
    bool carrier = true;
    bool fsk = true;
    double others_span_hz = 40000.0;  // unrelated signals lie within ± this of the DX
};

// The named layouts: "easy", "contest", "weak", "drift", "wide". Throws
// std::invalid_argument for any other name.
ScenarioConfig preset(std::string_view name);
std::vector<std::string> preset_names();

class Scenario {
  public:
    // Throws std::invalid_argument for a configuration that cannot be laid
    // out (crowd outside 5 ... 40, empty ranges).
    Scenario(ScenarioConfig cfg, std::uint64_t seed);
    ~Scenario();
    Scenario(Scenario&&) noexcept;
    Scenario& operator=(Scenario&&) noexcept;

    // Plans at least every transmission that starts before t_s.
    void plan_until(double t_s);
    // Hands over the transmissions and report overs planned since the last
    // call, each in order of planning (not strictly of time).
    std::vector<Emission> take();
    std::vector<ReportOver> take_overs();

    const ScenarioConfig& config() const { return cfg_; }
    const std::string& dx_call() const { return dx_call_; }
    double dx_wpm() const { return dx_wpm_; }

  private:
    struct Streams;
    ScenarioConfig cfg_;
    std::string dx_call_;
    double dx_wpm_ = 0.0;
    std::unique_ptr<Streams> s_;
};

// Everything a scenario plans that starts before until_s, for ground truth
// (a fresh Scenario with the same configuration and seed plans the same).
struct Plan {
    std::vector<Emission> transmissions;  // sorted by start
    std::vector<ReportOver> overs;        // sorted by start
};
Plan plan(const ScenarioConfig& cfg, std::uint64_t seed, double until_s);

}  // namespace varnel::sim
