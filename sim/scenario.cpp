/*
 * Plans a band's radio traffic as timed emissions drawn from a seed, with nothing rendered here. A
 * Scenario owns a set of Stream sources (a pile-up, CQ stations, a beacon, a carrier, RTTY), each
 * holding its own generator and a horizon up to which it has planned. plan_until keeps asking the
 * stream with the earliest horizon for its next piece, numbers the new emissions and buffers them
 * until take and take_overs hand them out. The Voice methods then give frequency, phase and fading
 * as closed functions of time, so a receiver can evaluate them at whatever instant it needs.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "sim/band.h"
#include "sim/callsigns.h"

namespace varnel::sim {
namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr double INF = std::numeric_limits<double>::infinity();

double draw(Rng& rng, Range r) {
    return rng.uniform(r.lo, r.hi);
}

// uniform() lies in [0, 1), so p = 0 is never true and p = 1 always is. One number is drawn
// whatever p is, which keeps the later draws in step when only a probability's value changes.
bool chance(Rng& rng, double p) {
    return rng.uniform() < p;
}

template <class T>
const T& one_of(Rng& rng, const std::vector<T>& v) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(rng.uniform() * v.size()))];
}

// A template with "{C}" for a callsign.
std::string fill(std::string_view tpl, const std::string& call) {
    std::string out;
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        // Near the end substr returns fewer than three characters, so the comparison just fails.
        // After a match, i += 2 and the loop's own increment together step over the three
        // characters of the mark.
        if (tpl.substr(i, 3) == "{C}") {
            out += call;
            i += 2;
        } else {
            out += tpl[i];
        }
    }
    return out;
}

// Picks a template by weight.
struct Weighted {
    const char* text;
    double weight;
};

// Walks the table, taking each weight off r until r falls inside one. With REPORTS the total is
// 9.5: r = 7 passes the first entry (6), leaves 1, and lands in the second (2). If rounding
// carries r past every entry, the last one is used. The table must not be empty.
std::string pick(Rng& rng, const std::vector<Weighted>& table, const std::string& call) {
    double total = 0.0;
    for (const auto& w : table) total += w.weight;
    double r = rng.uniform() * total;
    for (const auto& w : table) {
        if (r < w.weight) return fill(w.text, call);
        r -= w.weight;
    }
    return fill(table.back().text, call);
}

// What the DX sends. The report overs all carry a word of the engine's
// report set (5NN, 599, R5NN); the inviting overs carry none.
const std::vector<Weighted> REPORTS{
    {"{C} 5NN", 6}, {"{C} 599", 2}, {"{C} {C} 5NN", 1}, {"{C} R5NN", 0.5}};
const std::vector<Weighted> INVITES{{"TU", 4},  {"TU UP 2", 2}, {"UP 2", 1},
                                    {"QRZ", 1}, {"TU QRZ", 1},  {"TU UP", 1}};
const std::vector<Weighted> OPENINGS{{"CQ {C} UP", 1}, {"CQ {C} UP 2", 1}, {"{C} UP", 1}};
// What the worked station sends back.
const std::vector<Weighted> ANSWERS{{"{C} 5NN TU", 3}, {"R 5NN TU", 2}, {"TU 5NN", 1.5},
                                    {"R 5NN", 1.5},    {"5NN TU", 1},   {"{C} 599 TU", 1}};

// Fading and drift are each decided by a draw of their own, and their parameters are drawn only
// when the effect is on. With may_fade or may_drift false, not even the chance is drawn, so
// changing a flag shifts every later draw from the same generator.
Voice make_voice(Rng& rng, const ScenarioConfig& cfg, double freq_hz, double snr_db, bool may_fade,
                 bool may_drift) {
    Voice v;
    v.freq_hz = freq_hz;
    v.snr_db = snr_db;
    v.level_dbfs = level_for_snr(cfg.noise_dbfs_per_hz, snr_db);
    v.phase_rad = rng.uniform(0.0, TWO_PI);
    if (may_fade && chance(rng, cfg.qsb_chance)) {
        v.qsb_depth_db = draw(rng, cfg.qsb_depth_db);
        v.qsb_period_s = draw(rng, cfg.qsb_period_s);
        v.qsb_phase_rad = rng.uniform(0.0, TWO_PI);
    }
    if (may_drift && chance(rng, cfg.drift_chance)) {
        v.wander_hz = draw(rng, cfg.drift_hz);
        v.wander_period_s = draw(rng, cfg.drift_period_s);
        v.wander_phase_rad = rng.uniform(0.0, TWO_PI);
    }
    return v;
}

// A second draw splits those who are not hand-keyed: with hand_chance 0.4, 40 % get a hand, 30 % a
// paddle and 30 % keep the default Fist, for which keying() draws nothing from rng.
Fist make_fist(Rng& rng, const ScenarioConfig& cfg) {
    Fist f;
    if (chance(rng, cfg.hand_chance)) {
        // A bug or a straight key: marks and spaces both wander, the weight
        // and the spacing are the operator's own.
        f.element_jitter = rng.uniform(0.3, 1.0) * cfg.max_jitter;
        f.gap_jitter = rng.uniform(0.5, 1.5) * cfg.max_jitter;
        f.dash_dots = rng.uniform(2.7, 3.6);
        f.letter_gap_dots = rng.uniform(2.8, 4.5);
        f.word_gap_dots = rng.uniform(6.5, 10.0);
    } else if (chance(rng, 0.5)) {
        // A paddle keyer: perfect signs, human spaces.
        f.gap_jitter = rng.uniform(0.2, 0.6) * cfg.max_jitter;
        f.letter_gap_dots = rng.uniform(3.0, 4.0);
        f.word_gap_dots = rng.uniform(7.0, 9.0);
    }
    return f;
}

// Runs before any stream is built, since the planners rely on these limits without testing them
// again: a crowd that is not empty, speeds and periods that can be divided by, and a listening
// width usable as a divisor.
void check(const ScenarioConfig& c) {
    auto range = [](Range r, const char* what) {
        // Written as a negated comparison so that a NaN bound, which compares false with
        // everything, is rejected too. Equal bounds pass and give a constant. The same form is
        // used for the floating-point limits below.
        if (!(r.lo <= r.hi)) throw std::invalid_argument(std::string("empty range: ") + what);
    };
    if (c.crowd < 5 || c.crowd > 40) throw std::invalid_argument("crowd must be 5 ... 40 callers");
    range(c.dx_wpm, "dx_wpm");
    range(c.spread_hz, "spread_hz");
    range(c.caller_wpm, "caller_wpm");
    range(c.caller_snr_db, "caller_snr_db");
    range(c.call_delay_s, "call_delay_s");
    range(c.qsb_depth_db, "qsb_depth_db");
    range(c.qsb_period_s, "qsb_period_s");
    range(c.drift_hz, "drift_hz");
    range(c.drift_period_s, "drift_period_s");
    if (!(c.dx_wpm.lo >= 5.0 && c.caller_wpm.lo >= 5.0))
        throw std::invalid_argument("speeds below 5 WPM");
    if (!(c.spread_hz.lo > 0.0)) throw std::invalid_argument("callers must call above the DX");
    if (!(c.qsb_period_s.lo > 0.0 && c.drift_period_s.lo > 0.0))
        throw std::invalid_argument("periods must be positive");
    if (!(c.step_hz >= 0.0 && c.step_jitter_hz >= 0.0 && c.listen_width_hz > 0.0))
        throw std::invalid_argument("the DX's habit needs a step >= 0 and a width > 0");
    if (c.cq_stations < 0 || c.cq_stations > 200)
        throw std::invalid_argument("cq_stations must be 0 ... 200");
}

// One source of transmissions with its own generator, planned a piece at a
// time. Every transmission it plans later starts at or after horizon().
class Stream {
  public:
    virtual ~Stream() = default;
    // plan_until compares horizons to choose who plans next, so each plan_next has to move its
    // horizon forward or the loop would not end.
    double horizon() const { return horizon_; }
    virtual void plan_next(std::vector<Emission>& out, std::vector<ReportOver>& overs) = 0;

  protected:
    double horizon_ = 0.0;
};

// Start and end are taken from the first and last key interval, so keys must not be empty and must
// be in time order. The call serves as the station name as well.
Emission keyed(Role role, Kind kind, const std::string& call, std::string text, double wpm,
               const Voice& voice, std::vector<KeyInterval> keys) {
    Emission t;
    t.role = role;
    t.kind = kind;
    t.station = call;
    t.call = call;
    t.text = std::move(text);
    t.wpm = wpm;
    t.voice = voice;
    t.keys = std::move(keys);
    t.start_s = t.keys.front().on_s;
    t.end_s = t.keys.back().off_s;
    return t;
}

// The DX and its crowd, one QSO per plan_next.
class Pileup final : public Stream {
  public:
    Pileup(const ScenarioConfig& cfg, std::uint64_t seed, CallBook& book, std::string dx_call,
           double dx_wpm)
        : cfg_(cfg), rng_(seed), book_(book), dx_call_(std::move(dx_call)), dx_wpm_(dx_wpm) {
        // The DX neither fades nor drifts, and one voice serves all its overs. It is drawn before
        // the crowd, and that order is part of what a seed reproduces.
        dx_voice_ = make_voice(rng_, cfg_, cfg_.dx_hz, cfg_.dx_snr_db, false, false);
        for (int i = 0; i < cfg_.crowd; ++i) crowd_.push_back(newcomer(false));
    }

    // Plans a whole round in causal order: calls timed from the end of the last invitation, the
    // DX's choice, its report, the answer, late calls over the answer, and the next invitation.
    // Emissions are appended in that order, not sorted by start time, and calls overlap freely.
    void plan_next(std::vector<Emission>& out, std::vector<ReportOver>& overs) override {
        if (!opened_) {
            opened_ = true;
            const std::string text = pick(rng_, OPENINGS, dx_call_);
            out.push_back(dx_over(Kind::cq, text, rng_.uniform(0.3, 0.8)));
            invite_end_ = out.back().end_s;
        }
        // Who calls this time; somebody always does.
        std::vector<std::size_t> calling;
        for (std::size_t i = 0; i < crowd_.size(); ++i)
            if (chance(rng_, crowd_[i].eagerness)) calling.push_back(i);
        // With nobody eager enough, one member is picked at random, so calling has at least one
        // entry and the choice below always has a candidate.
        if (calling.empty())
            calling.push_back(std::min(crowd_.size() - 1,
                                       static_cast<std::size_t>(rng_.uniform() * crowd_.size())));
        std::vector<std::vector<KeyInterval>> keys(calling.size());
        std::vector<bool> twice(calling.size());
        for (std::size_t j = 0; j < calling.size(); ++j) {
            const Member& m = crowd_[calling[j]];
            twice[j] = chance(rng_, cfg_.twice_chance);
            const std::string text = twice[j] ? m.call + " " + m.call : m.call;
            // The keying is worked out for every caller before the choice, because the DX's start
            // depends on when the chosen call ends and the others are cut short relative to that
            // start.
            keys[j] =
                keying(text, m.wpm, invite_end_ + draw(rng_, cfg_.call_delay_s), m.fist, rng_);
        }

        // The DX picks one, preferring strong calls near where it listens:
        // near the last one worked, or where its habit takes it.
        const double listen = listen_place();
        // The distance in Hz over which the DX's preference falls to 1/e: a caller that far from
        // the listening place keeps about 37 % of its weight.
        const double near = cfg_.habit == Habit::stays ? cfg_.near_last_hz : cfg_.listen_width_hz;
        std::vector<double> weight(calling.size());
        double total = 0.0;
        for (std::size_t j = 0; j < calling.size(); ++j) {
            const Member& m = crowd_[calling[j]];
            // Strength counts linearly in dB, and signals below 0 dB count as 0: 20 dB gives 3, 0
            // dB gives 1. At 20 dB and one "near" away from the listening place the weight is
            // about 1.1. In a first round with no place to listen yet, strength alone decides.
            double w = 1.0 + std::max(0.0, m.voice.snr_db) / 10.0;
            if (has_last_ || cfg_.habit == Habit::jumps)
                w *= std::exp(-std::abs(m.voice.freq_hz - listen) / near);
            // The small constant keeps the total above zero even when the exponential vanishes for
            // every caller.
            weight[j] = w + 1e-9;
            total += weight[j];
        }
        // Starts at the last caller, which stands if rounding leaves r at or above every remaining
        // weight.
        std::size_t pick_j = calling.size() - 1;
        double r = rng_.uniform() * total;
        for (std::size_t j = 0; j < calling.size(); ++j) {
            if (r < weight[j]) {
                pick_j = j;
                break;
            }
            r -= weight[j];
        }
        // A copy, not a reference: this member is erased from crowd_ further down, while its call
        // is still needed for the invitation after that.
        const Member worked = crowd_[calling[pick_j]];
        // The chosen station finishes all it is sending, second copy included, before the DX
        // answers. This has to be read here, since the next loop moves the key intervals out.
        const double dx_start = keys[pick_j].back().off_s + rng_.uniform(0.3, 0.9);

        // The others stop when they hear the DX come back: a second copy of a
        // call not begun by then is not sent.
        for (std::size_t j = 0; j < calling.size(); ++j) {
            const Member& m = crowd_[calling[j]];
            std::string text = twice[j] ? m.call + " " + m.call : m.call;
            // The first copy has one key interval per dot or dash, so this count is also the index
            // of the second copy's first mark. For the text PARIS it is 4 + 2 + 3 + 2 + 3 = 14.
            const std::size_t one = elements(m.call);
            // With dx_start at 10.0 s, a second copy due at 10.2 s is still sent, while one due at
            // 10.4 s is dropped and the text shortened to match. A copy already begun is not
            // broken off.
            if (j != pick_j && twice[j] && keys[j][one].on_s > dx_start + REACTION_S) {
                keys[j].resize(one);
                text = m.call;
            }
            out.push_back(
                keyed(Role::caller, Kind::call, m.call, text, m.wpm, m.voice, std::move(keys[j])));
        }

        std::string report = pick(rng_, REPORTS, worked.call);
        // merge_ still holds the previous round's decision here; it is redrawn for the next round
        // near the end.
        if (merge_) report = "TU " + report;
        out.push_back(dx_over(Kind::report, report, dx_start));
        // Saved now because out.back() becomes the answer after the next push, and both the answer
        // and the late calls are timed from the end of the report.
        const double en = out.back().end_s;

        const std::string answer_text = pick(rng_, ANSWERS, worked.call);
        out.push_back(
            keyed(Role::caller, Kind::answer, worked.call, answer_text, worked.wpm, worked.voice,
                  keying(answer_text, worked.wpm, en + rng_.uniform(0.2, 1.0), worked.fist, rng_)));
        const double answer_start = out.back().start_s, answer_end = out.back().end_s;
        // The truth record of this QSO. The frequency is averaged over the answer, since a
        // drifting caller has no single one. In a first round without a listening place, the
        // caller's own nominal frequency stands in for it.
        overs.push_back({dx_start, en, report, worked.call, answer_start, answer_end,
                         worked.voice.mean_freq(answer_start, answer_end),
                         has_last_ || cfg_.habit == Habit::jumps ? listen : worked.voice.freq_hz});

        // Those who did not listen call again over the answer.
        for (std::size_t j = 0; j < calling.size(); ++j) {
            if (j == pick_j || !chance(rng_, cfg_.tail_chance)) continue;
            const Member& m = crowd_[calling[j]];
            out.push_back(keyed(Role::caller, Kind::tail, m.call, m.call, m.wpm, m.voice,
                                keying(m.call, m.wpm, en + rng_.uniform(0.05, 1.2), m.fist, rng_)));
        }

        // Must be set before newcomer(true), which may place the new caller near this frequency.
        last_hz_ = worked.voice.freq_hz;
        has_last_ = true;
        // Calling holds indices into crowd_, so the erase has to wait until the last loop over the
        // callers is done. One leaves and one joins, which keeps the crowd at its configured size.
        crowd_.erase(crowd_.begin() + static_cast<std::ptrdiff_t>(calling[pick_j]));
        crowd_.push_back(newcomer(true));

        merge_ = chance(rng_, cfg_.merge_chance);
        if (merge_) {
            // The crowd calls as soon as the answer ends; the DX's "TU"
            // rides on its next report.
            invite_end_ = answer_end;
        } else {
            const std::string text = pick(rng_, INVITES, worked.call);
            out.push_back(dx_over(Kind::listen, text, answer_end + rng_.uniform(0.2, 0.6)));
            invite_end_ = out.back().end_s;
        }
        // The next round's calls are timed from this same instant.
        horizon_ = invite_end_;
    }

  private:
    static constexpr double REACTION_S = 0.3;  // to hear the DX and stop

    // Where the DX listens for this QSO (draws from the generator only for
    // the habits that move, so a DX that stays plans as it always did).
    double listen_place() {
        // The window is absolute: the configured spread is an offset above the DX's own frequency.
        const double lo = cfg_.dx_hz + cfg_.spread_hz.lo, hi = cfg_.dx_hz + cfg_.spread_hz.hi;
        switch (cfg_.habit) {
            case Habit::stays:
                return last_hz_;
            case Habit::jumps:
                return rng_.uniform(lo, hi);
            case Habit::up:
            case Habit::down: {
                // With nobody worked yet there is no place to step from. The value returned is not
                // used by plan_next in that case, as it checks has_last_ first.
                if (!has_last_) return last_hz_;
                const double step =
                    cfg_.step_hz + rng_.uniform(-cfg_.step_jitter_hz, cfg_.step_jitter_hz);
                double f = last_hz_ + (cfg_.habit == Habit::up ? step : -step);
                // Running off one edge re-enters at the other by the amount of the overshoot: in a
                // window of 1000 to 3000 Hz, 2900 plus a step of 200 gives 3100, which becomes
                // 1100. The clamp catches steps longer than the window itself.
                if (f > hi) f = lo + (f - hi);
                if (f < lo) f = hi - (lo - f);
                return std::clamp(f, lo, hi);
            }
        }
        return last_hz_;
    }

    static std::size_t elements(const std::string& text) {
        std::size_t n = 0;
        for (char c : text) n += morse_pattern(c).size();
        return n;
    }

    struct Member {
        std::string call;
        Voice voice;
        double wpm;
        Fist fist;
        double eagerness;
    };

    // With cluster set, and someone already worked, the newcomer may settle within 400 Hz of the
    // last worked station, held inside the window. The spread is drawn first in either case.
    Member newcomer(bool cluster) {
        Member m;
        m.call = book_.caller(rng_);
        double f = cfg_.dx_hz + draw(rng_, cfg_.spread_hz);
        if (cluster && has_last_ && chance(rng_, cfg_.cluster_chance))
            f = std::clamp(last_hz_ + rng_.uniform(-400.0, 400.0), cfg_.dx_hz + cfg_.spread_hz.lo,
                           cfg_.dx_hz + cfg_.spread_hz.hi);
        m.voice = make_voice(rng_, cfg_, f, draw(rng_, cfg_.caller_snr_db), true, true);
        m.wpm = draw(rng_, cfg_.caller_wpm);
        m.fist = make_fist(rng_, cfg_);
        // Each member has a lasting eagerness of 0.5 to 1.5 times call_chance, capped at 1: for
        // 0.45 that is about 0.23 to 0.68. Some therefore call in most rounds and others seldom.
        m.eagerness = std::min(1.0, cfg_.call_chance * rng_.uniform(0.5, 1.5));
        return m;
    }

    // Uses the keying() without a Fist, so the DX is sent with perfect timing and draws nothing
    // for it.
    Emission dx_over(Kind kind, const std::string& text, double start) {
        return keyed(Role::dx, kind, dx_call_, text, dx_wpm_, dx_voice_,
                     keying(text, dx_wpm_, start));
    }

    ScenarioConfig cfg_;  // a copy: the Scenario that owns this stream may move
    Rng rng_;
    // A reference into the Streams object on the heap, which stays where it is when the owning
    // Scenario is moved.
    CallBook& book_;
    std::string dx_call_;
    double dx_wpm_;
    Voice dx_voice_;
    std::vector<Member> crowd_;
    bool opened_ = false;
    bool merge_ = false;
    bool has_last_ = false;
    double last_hz_ = 0.0;
    double invite_end_ = 0.0;
};

// A station calling CQ over and over, listening a few seconds between.
class CqStation final : public Stream {
  public:
    CqStation(const ScenarioConfig& cfg, std::uint64_t seed, CallBook& book, double freq_hz)
        : rng_(seed) {
        call_ = book.caller(rng_);
        voice_ = make_voice(rng_, cfg, freq_hz, rng_.uniform(8.0, 28.0), true, true);
        wpm_ = rng_.uniform(20.0, 32.0);
        fist_ = make_fist(rng_, cfg);
        // A random first start, so that several stations do not begin together.
        horizon_ = rng_.uniform(0.2, 6.0);
    }

    void plan_next(std::vector<Emission>& out, std::vector<ReportOver>&) override {
        static const std::vector<Weighted> CQ{
            {"CQ CQ DE {C} {C} K", 2}, {"CQ {C} {C} TEST", 1}, {"CQ DX {C} K", 1}};
        const std::string text = pick(rng_, CQ, call_);
        out.push_back(keyed(Role::cq, Kind::cq, call_, text, wpm_, voice_,
                            keying(text, wpm_, horizon_, fist_, rng_)));
        // The pause is drawn now and becomes the exact start of the next call.
        horizon_ = out.back().end_s + rng_.uniform(3.0, 8.0);
    }

  private:
    Rng rng_;
    std::string call_;
    Voice voice_;
    double wpm_;
    Fist fist_;
};

// A beacon: its call, then a long dash, over and over.
class Beacon final : public Stream {
  public:
    Beacon(const ScenarioConfig& cfg, std::uint64_t seed, CallBook& book, double freq_hz)
        : rng_(seed) {
        call_ = book.caller(rng_);
        // A suffix the drawn call may carry is cut before "/B" is added, so AB/P becomes AB/B and
        // not AB/P/B. The result is no longer the call the book handed out, hence the separate
        // reserve.
        if (const auto slash = call_.find('/'); slash != std::string::npos) call_.resize(slash);
        call_ += "/B";
        book.reserve(call_);
        voice_ = make_voice(rng_, cfg, freq_hz, 18.0, true, false);
        horizon_ = rng_.uniform(0.5, 3.0);
    }

    void plan_next(std::vector<Emission>& out, std::vector<ReportOver>&) override {
        const std::string text = "VVV DE " + call_;
        auto keys = keying(text, WPM, horizon_);
        // The dash follows a word gap: at 22 WPM a dot is about 0.055 s, so it starts some 0.38 s
        // after the text and lasts 4 s. It is appended as a key interval only and does not appear
        // in the emission's text.
        const double dash_on = keys.back().off_s + 7 * dot_seconds(WPM);
        keys.push_back({dash_on, dash_on + 4.0});
        out.push_back(keyed(Role::beacon, Kind::beacon, call_, text, WPM, voice_, keys));
        horizon_ = out.back().end_s + 3.0;
    }

  private:
    static constexpr double WPM = 22.0;
    Rng rng_;
    std::string call_;
    Voice voice_;
};

// A steady carrier that never stops: planned once.
class Carrier final : public Stream {
  public:
    Carrier(const ScenarioConfig& cfg, std::uint64_t seed, double freq_hz) : rng_(seed) {
        voice_ = make_voice(rng_, cfg, freq_hz, 24.0, false, false);
    }

    void plan_next(std::vector<Emission>& out, std::vector<ReportOver>&) override {
        Emission t;
        t.role = Role::carrier;
        t.kind = Kind::carrier;
        t.station = "portante";
        t.voice = voice_;
        t.keys = {{0.0, INF}};
        t.start_s = 0.0;
        t.end_s = INF;
        out.push_back(std::move(t));
        // An infinite horizon takes this stream out of the running for every finite planning time.
        horizon_ = INF;
    }

  private:
    Rng rng_;
    Voice voice_;
};

// An RTTY station (45.45 Bd, 170 Hz shift) sending bursts; the bits are drawn
// by the receiver from the transmission's id.
class Fsk final : public Stream {
  public:
    Fsk(const ScenarioConfig& cfg, std::uint64_t seed, double freq_hz) : rng_(seed) {
        voice_ = make_voice(rng_, cfg, freq_hz, 20.0, true, false);
        horizon_ = rng_.uniform(0.5, 5.0);
    }

    void plan_next(std::vector<Emission>& out, std::vector<ReportOver>&) override {
        Emission t;
        t.role = Role::fsk;
        t.kind = Kind::fsk;
        t.station = "rtty";
        t.voice = voice_;
        t.start_s = horizon_;
        t.end_s = horizon_ + rng_.uniform(6.0, 20.0);
        // One key-down for the whole burst; the shifting happens inside it. The bits depend on the
        // id, which plan_until assigns, so the order of planning also settles the data sent.
        t.keys = {{t.start_s, t.end_s}};
        out.push_back(std::move(t));
        horizon_ = out.back().end_s + rng_.uniform(4.0, 15.0);
    }

  private:
    Rng rng_;
    Voice voice_;
};

}  // namespace

double Voice::freq_at(double t) const {
    if (wander_hz == 0.0) return freq_hz;
    return freq_hz + wander_hz * std::sin(TWO_PI * t / wander_period_s + wander_phase_rad);
}

namespace {
// Integral of the wander from 0 to t, in cycles.
double wander_cycles(const Voice& v, double t) {
    if (v.wander_hz == 0.0) return 0.0;
    const double k = v.wander_hz * v.wander_period_s / TWO_PI;
    return -k * (std::cos(TWO_PI * t / v.wander_period_s + v.wander_phase_rad) -
                 std::cos(v.wander_phase_rad));
}
}  // namespace

// The exact mean, from the cycles gained divided by the time, with no sampling. An empty, reversed
// or endless interval has no usable quotient and gives the frequency at t0.
double Voice::mean_freq(double t0, double t1) const {
    if (!(t1 > t0) || !std::isfinite(t1)) return freq_at(t0);
    return freq_hz + (wander_cycles(*this, t1) - wander_cycles(*this, t0)) / (t1 - t0);
}

// Cycles rather than radians, relative to the receiver's centre and not reduced to one turn, so
// differences between two instants give the true number of turns.
double Voice::phase_cycles(double t, double center_hz) const {
    return (freq_hz - center_hz) * t + wander_cycles(*this, t) + phase_rad / TWO_PI;
}

double Voice::gain_at(double t) const {
    if (qsb_depth_db == 0.0) return 1.0;
    // Runs between 0 and 1, so fading only ever lowers the signal: a depth of 6 dB moves the gain
    // between 1 and about 0.5, and the voice's level is its peak.
    const double down = 0.5 - 0.5 * std::cos(TWO_PI * t / qsb_period_s + qsb_phase_rad);
    return std::pow(10.0, -qsb_depth_db * down / 20.0);
}

std::string_view habit_name(Habit h) {
    switch (h) {
        case Habit::stays:
            return "stays";
        case Habit::up:
            return "up";
        case Habit::down:
            return "down";
        case Habit::jumps:
            return "jumps";
    }
    return "stays";
}

// Searches by way of habit_name, so the spelling is kept in one place; a new habit has to be added
// to this list to be found. The match is exact, including case.
Habit habit_from_name(std::string_view name) {
    for (Habit h : {Habit::stays, Habit::up, Habit::down, Habit::jumps})
        if (habit_name(h) == name) return h;
    throw std::invalid_argument("unknown habit '" + std::string(name) +
                                "' (stays, up, down, jumps)");
}

std::string_view role_name(Role r) {
    switch (r) {
        case Role::dx:
            return "dx";
        case Role::caller:
            return "caller";
        case Role::cq:
            return "cq";
        case Role::beacon:
            return "beacon";
        case Role::carrier:
            return "carrier";
        case Role::fsk:
            return "fsk";
    }
    return "?";
}

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::cq:
            return "cq";
        case Kind::listen:
            return "listen";
        case Kind::report:
            return "report";
        case Kind::call:
            return "call";
        case Kind::answer:
            return "answer";
        case Kind::tail:
            return "tail";
        case Kind::beacon:
            return "beacon";
        case Kind::carrier:
            return "carrier";
        case Kind::fsk:
            return "fsk";
    }
    return "?";
}

// Each branch overrides only what differs from the defaults of ScenarioConfig, so a change to a
// default reaches every preset that does not set it. The names must match those in preset_names.
ScenarioConfig preset(std::string_view name) {
    ScenarioConfig c;
    c.name = std::string(name);
    if (name == "easy") {
        // A polite pile-up of strong, machine-sent calls, a few at a time.
        c.crowd = 8;
        // With a crowd of 8 this makes about 3 callers in an opening round, against about 16 for
        // the contest's 35 at 0.45.
        c.call_chance = 0.35;
        c.twice_chance = 0.2;
        c.caller_snr_db = {12.0, 30.0};
        c.caller_wpm = {20.0, 30.0};
        c.dx_snr_db = 28.0;
        c.hand_chance = 0.15;
        c.max_jitter = 0.06;
        c.qsb_chance = 0.2;
        c.qsb_depth_db = {2.0, 6.0};
        c.drift_chance = 0.0;
        c.merge_chance = 0.2;
    } else if (name == "contest") {
        // A dense, unruly pile-up: many calls at once, tail-enders, more
        // stations elsewhere, one of them inside the listening window.
        c.crowd = 35;
        c.call_chance = 0.45;
        c.twice_chance = 0.35;
        c.caller_snr_db = {3.0, 30.0};
        c.dx_snr_db = 22.0;
        c.tail_chance = 0.08;
        c.merge_chance = 0.5;
        c.hand_chance = 0.4;
        c.max_jitter = 0.12;
        c.qsb_chance = 0.5;
        c.drift_chance = 0.15;
        c.cq_stations = 4;
        c.cq_in_window = true;
        c.habit = Habit::up;  // tunes up about 200 Hz a QSO
    } else if (name == "weak") {
        // Everything near the noise, with deep fading.
        c.crowd = 12;
        c.call_chance = 0.4;
        c.caller_snr_db = {0.0, 10.0};
        c.dx_snr_db = 10.0;
        c.qsb_chance = 0.6;
        c.qsb_depth_db = {4.0, 15.0};
        c.drift_chance = 0.05;
    } else if (name == "drift") {
        // Old rigs: most callers wander by tens of hertz.
        c.crowd = 25;
        c.call_chance = 0.4;
        c.caller_snr_db = {8.0, 30.0};
        c.drift_chance = 0.8;
        c.drift_hz = {20.0, 80.0};
        c.drift_period_s = {30.0, 150.0};
        c.habit = Habit::down;
        c.step_hz = 300.0;
    } else if (name == "wide") {
        // The widest rate: the pile-up plus a busy band around it.
        c.rate_hz = 250000.0;
        c.crowd = 25;
        c.call_chance = 0.4;
        c.caller_snr_db = {5.0, 30.0};
        c.tail_chance = 0.03;
        c.cq_stations = 14;
        // At this rate a receiver reaches 125 kHz either side of its centre, so stations up to 110
        // kHz from the DX are heard when it is tuned near the DX.
        c.others_span_hz = 110000.0;
        c.habit = Habit::jumps;
    } else {
        throw std::invalid_argument("unknown preset '" + std::string(name) + "'");
    }
    return c;
}

std::vector<std::string> preset_names() {
    return {"easy", "contest", "weak", "drift", "wide"};
}

struct Scenario::Streams {
    // Declared before the streams, so it is destroyed after them: some of them hold a reference to
    // it.
    CallBook book;
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<Emission> fresh;
    std::vector<ReportOver> fresh_overs;
    std::uint64_t next_id = 0;
};

Scenario::Scenario(ScenarioConfig cfg, std::uint64_t seed)
    : cfg_(std::move(cfg)), s_(std::make_unique<Streams>()) {
    check(cfg_);
    // Each stream draws from a generator of its own, so one stream's plan
    // does not depend on how far the others have been planned.
    std::uint64_t sm = seed;
    // Seeds are handed out in order of construction, and only to sources that are switched on.
    // Turning one off changes the seeds of those built after it, but not the pile-up's, which
    // comes first.
    auto stream_seed = [&sm] { return splitmix64(sm); };
    Rng rng(stream_seed());
    dx_call_ = s_->book.dx(rng);
    dx_wpm_ = draw(rng, cfg_.dx_wpm);
    s_->streams.push_back(
        std::make_unique<Pileup>(cfg_, stream_seed(), s_->book, dx_call_, dx_wpm_));

    // Unrelated signals: the first few at fixed distances from the DX, the
    // other CQ-ing stations anywhere outside the pile-up.
    const double dx = cfg_.dx_hz;
    const double span = cfg_.others_span_hz;
    std::vector<double> taken{dx};
    // Tries up to 100 times for a spot more than 400 Hz from every frequency taken, then accepts
    // whatever comes, so a crowded span cannot hang the constructor.
    auto free_spot = [&](double lo, double hi) {
        for (int tries = 0; tries < 100; ++tries) {
            const double f = dx + rng.uniform(lo, hi);
            bool ok = true;
            for (double g : taken) ok &= std::abs(f - g) > 400.0;
            if (ok) return f;
        }
        return dx + rng.uniform(lo, hi);
    };
    // Fixed spots that a narrow receiver does not reach are simply not heard.
    auto spot = [&](double off) { return dx + off; };
    if (cfg_.carrier) {
        taken.push_back(spot(-3300.0));
        s_->streams.push_back(std::make_unique<Carrier>(cfg_, stream_seed(), taken.back()));
    }
    if (cfg_.beacon) {
        taken.push_back(spot(-11300.0));
        s_->streams.push_back(
            std::make_unique<Beacon>(cfg_, stream_seed(), s_->book, taken.back()));
    }
    if (cfg_.fsk) {
        taken.push_back(spot(13700.0));
        s_->streams.push_back(std::make_unique<Fsk>(cfg_, stream_seed(), taken.back()));
    }
    // The first station has a fixed spot, and so has the second when one is wanted in the window.
    // The rest go below the DX or above 11 kHz, half each; a span under 12 kHz leaves too little
    // room above, so all of them go below.
    for (int i = 0; i < cfg_.cq_stations; ++i) {
        double f;
        if (i == 0)
            f = spot(-6100.0);
        else if (i == 1 && cfg_.cq_in_window)
            f = spot(7200.0);
        else if (chance(rng, 0.5) || span < 12000.0)
            f = free_spot(-span, -1500.0);
        else
            f = free_spot(11000.0, span);
        taken.push_back(f);
        s_->streams.push_back(std::make_unique<CqStation>(cfg_, stream_seed(), s_->book, f));
    }
}

Scenario::~Scenario() = default;
Scenario::Scenario(Scenario&&) noexcept = default;
Scenario& Scenario::operator=(Scenario&&) noexcept = default;

// Because the earliest horizon always goes first, planning in many small steps gives the same
// emissions with the same ids as one large step. A piece is planned whole, so the buffer may hold
// emissions that start after t_s. The time must be finite, as the repeating streams have no end.
void Scenario::plan_until(double t_s) {
    for (;;) {
        Stream* first = nullptr;
        for (auto& s : s_->streams)
            if (!first || s->horizon() < first->horizon()) first = s.get();
        if (!first || first->horizon() >= t_s) return;
        const std::size_t before = s_->fresh.size();
        first->plan_next(s_->fresh, s_->fresh_overs);
        // Ids follow the order of planning, not of start times.
        for (std::size_t i = before; i < s_->fresh.size(); ++i) s_->fresh[i].id = s_->next_id++;
    }
}

std::vector<Emission> Scenario::take() {
    // The buffer is left empty, so each emission is handed out once. The overs have a buffer of
    // their own, which grows until take_overs is called.
    return std::exchange(s_->fresh, {});
}

std::vector<ReportOver> Scenario::take_overs() {
    return std::exchange(s_->fresh_overs, {});
}

Plan plan(const ScenarioConfig& cfg, std::uint64_t seed, double until_s) {
    Scenario s(cfg, seed);
    s.plan_until(until_s);
    Plan p;
    // Planning runs past until_s to finish a piece, so what starts later is dropped here; what
    // starts before and ends after is kept whole.
    for (auto& t : s.take())
        if (t.start_s < until_s) p.transmissions.push_back(std::move(t));
    for (auto& o : s.take_overs())
        if (o.start_s < until_s) p.overs.push_back(std::move(o));
    // Streams append their pieces in turn, so start times come out mixed. The stable sort leaves
    // emissions with equal starts in planning order, which keeps the result reproducible.
    std::stable_sort(p.transmissions.begin(), p.transmissions.end(),
                     [](const auto& a, const auto& b) { return a.start_s < b.start_s; });
    std::stable_sort(p.overs.begin(), p.overs.end(),
                     [](const auto& a, const auto& b) { return a.start_s < b.start_s; });
    return p;
}

}  // namespace varnel::sim
