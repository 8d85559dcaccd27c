// The pile-up scenario: Morse timing of what is keyed, the shape of a split
// pile-up (callers above the DX, an answer after every report, on the
// caller's frequency), determinism, and the receiver that renders it.
#include "sim/scenario.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <set>
#include <sstream>
#include <vector>

#include "sim/callsigns.h"
#include "sim/receiver.h"
#include "tools/score/score.h"

namespace varnel::sim {
namespace {

std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A human fist with no jitter and standard weights is the keyer itself, and
// draws nothing: the plan of every other station is unchanged by it.
TEST(HumanKeying, PerfectFistIsMorseTiming) {
    Rng a(5), b(5);
    const auto human = keying("DL1ABC 5NN", 24.0, 2.0, Fist{}, a);
    const auto exact = keying("DL1ABC 5NN", 24.0, 2.0);
    ASSERT_EQ(human.size(), exact.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
        EXPECT_EQ(human[i].on_s, exact[i].on_s) << i;
        EXPECT_EQ(human[i].off_s, exact[i].off_s) << i;
    }
    EXPECT_EQ(a.next(), b.next()) << "a perfect fist drew from the generator";
}

// With jitter, marks and gaps scatter around their nominal lengths (dot 1,
// dash dash_dots, inside a sign 1, between letters letter_gap_dots) and a dot
// stays distinguishable from a dash.
TEST(HumanKeying, JitterScattersAroundTheFist) {
    Fist f;
    f.element_jitter = 0.1;
    f.gap_jitter = 0.1;
    f.dash_dots = 3.3;
    f.letter_gap_dots = 4.0;
    Rng rng(11);
    const double dot = dot_seconds(20.0);  // 0.06 s
    std::vector<double> dots, dashes, inner, letter;
    for (int rep = 0; rep < 200; ++rep) {
        // "ET": a dot, a letter gap, a dash. "A": dot, inner gap, dash.
        const auto et = keying("ET", 20.0, 0.0, f, rng);
        const auto a = keying("A", 20.0, 0.0, f, rng);
        ASSERT_EQ(et.size(), 2u);
        ASSERT_EQ(a.size(), 2u);
        dots.push_back((et[0].off_s - et[0].on_s) / dot);
        letter.push_back((et[1].on_s - et[0].off_s) / dot);
        dashes.push_back((et[1].off_s - et[1].on_s) / dot);
        inner.push_back((a[1].on_s - a[0].off_s) / dot);
    }
    auto mean = [](const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / v.size();
    };
    EXPECT_NEAR(mean(dots), 1.0, 0.03);
    EXPECT_NEAR(mean(dashes), 3.3, 0.1);
    EXPECT_NEAR(mean(inner), 1.0, 0.03);
    EXPECT_NEAR(mean(letter), 4.0, 0.12);
    EXPECT_LT(*std::max_element(dots.begin(), dots.end()),
              *std::min_element(dashes.begin(), dashes.end()));
    double var = 0.0;
    for (double d : dots) var += (d - 1.0) * (d - 1.0);
    EXPECT_NEAR(std::sqrt(var / dots.size()), 0.1, 0.03) << "element jitter";
}

TEST(CallBook, CallsAreCallsignShapedAndUnique) {
    CallBook book(0.3);
    Rng rng(3);
    std::set<std::string> seen;
    int with_suffix = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string c = book.caller(rng);
        EXPECT_TRUE(score::is_callsign(c)) << c;
        EXPECT_TRUE(seen.insert(c).second) << "drawn twice: " << c;
        with_suffix += c.find('/') != std::string::npos;
    }
    EXPECT_NEAR(with_suffix / 2000.0, 0.3, 0.05);
    for (int i = 0; i < 20; ++i) {
        const std::string c = book.dx(rng);
        EXPECT_TRUE(score::is_callsign(c)) << c;
        EXPECT_EQ(c.find('/'), std::string::npos) << c;
    }
}

const Emission* answer_to(const Plan& p, const ReportOver& o) {
    for (const auto& t : p.transmissions)
        if (t.kind == Kind::answer && t.call == o.worked && t.start_s > o.end_s &&
            t.start_s < o.end_s + 2.0)
            return &t;
    return nullptr;
}

// What makes it a split pile-up, for every preset over ten minutes.
TEST(Scenario, EveryPresetIsASplitPileup) {
    for (const auto& name : preset_names()) {
        SCOPED_TRACE(name);
        const ScenarioConfig cfg = preset(name);
        const Plan p = plan(cfg, 7, 600.0);
        const Scenario probe(cfg, 7);
        const double dx = cfg.dx_hz;
        EXPECT_GE(probe.dx_wpm(), 22.0);
        EXPECT_LE(probe.dx_wpm(), 32.0);

        std::set<std::string> callers;
        int calls = 0;
        for (const auto& t : p.transmissions) {
            if (t.role == Role::dx) {
                // The DX is a keyer: exact Morse timing at its speed.
                EXPECT_EQ(t.voice.freq_hz, dx);
                const auto exact = keying(t.text, probe.dx_wpm(), t.start_s);
                ASSERT_EQ(t.keys.size(), exact.size()) << t.text;
                EXPECT_NEAR(t.keys.back().off_s, exact.back().off_s, 1e-9) << t.text;
                EXPECT_NEAR(t.end_s, exact.back().off_s, 1e-9) << t.text;
                continue;
            }
            if (t.role != Role::caller) {
                // Unrelated signals keep out of the pile-up.
                EXPECT_FALSE(t.voice.freq_hz > dx - 500 && t.voice.freq_hz < dx + 5500)
                    << t.station << " at " << t.voice.freq_hz - dx << " Hz from the DX";
                continue;
            }
            ++calls;
            callers.insert(t.call);
            EXPECT_GE(t.voice.freq_hz - dx, 500.0) << t.call;
            EXPECT_LE(t.voice.freq_hz - dx, 5000.0) << t.call;
            EXPECT_GE(t.wpm, 18.0);
            EXPECT_LE(t.wpm, 35.0);
            EXPECT_GE(t.voice.snr_db, cfg.caller_snr_db.lo);
            EXPECT_LE(t.voice.snr_db, cfg.caller_snr_db.hi);
            EXPECT_TRUE(score::is_callsign(t.call)) << t.call;
            if (t.kind == Kind::call) {
                EXPECT_EQ(split(t.text).front(), t.call);
            }
        }
        EXPECT_GT(calls, 50);
        EXPECT_GT(callers.size(), static_cast<std::size_t>(cfg.crowd));  // the crowd renews

        ASSERT_GE(p.overs.size(), 25u) << "a QSO every 20 s or better";
        for (const auto& o : p.overs) {
            SCOPED_TRACE(o.text);
            if (o.answer_start_s >= 600.0) continue;  // planned, but after the end
            const auto w = split(o.text);
            EXPECT_TRUE(std::any_of(w.begin(), w.end(), score::is_report)) << "no report word";
            EXPECT_NE(std::find(w.begin(), w.end(), o.worked), w.end());
            // The worked station answers 0.2 to 1.0 s after the over, where
            // it called.
            const Emission* a = answer_to(p, o);
            ASSERT_NE(a, nullptr) << "no answer from " << o.worked;
            EXPECT_GE(a->start_s - o.end_s, 0.2);
            EXPECT_LE(a->start_s - o.end_s, 1.0);
            EXPECT_EQ(a->start_s, o.answer_start_s);
            EXPECT_NEAR(o.answer_hz, a->voice.mean_freq(a->start_s, a->end_s), 1e-6);
            bool called_there = false;
            for (const auto& t : p.transmissions)
                called_there |= t.kind == Kind::call && t.call == o.worked && t.end_s < o.start_s &&
                                std::abs(t.voice.freq_hz - a->voice.freq_hz) < 1e-9;
            EXPECT_TRUE(called_there) << o.worked << " answered where it had not called";
            // The DX does not send while the answer comes.
            for (const auto& t : p.transmissions) {
                if (t.role == Role::dx) {
                    EXPECT_FALSE(t.start_s < a->end_s && t.end_s > a->start_s) << t.text;
                }
            }
        }
        // Overs with no report never make an over of the truth.
        for (const auto& t : p.transmissions)
            if (t.role == Role::dx && t.kind != Kind::report) {
                const auto w = split(t.text);
                EXPECT_FALSE(std::any_of(w.begin(), w.end(), score::is_report)) << t.text;
            }
    }
}

// The DX tends to work the next station near the last one: consecutive
// worked stations lie closer than two random calling frequencies would
// (1.5 kHz apart on average over 0.5 ... 5 kHz).
TEST(Scenario, NextWorkedStationTendsToBeNearTheLast) {
    ScenarioConfig cfg = preset("contest");
    cfg.habit = Habit::stays;
    const Plan p = plan(cfg, 3, 1200.0);
    std::vector<double> f;
    for (const auto& o : p.overs) f.push_back(o.answer_hz);
    ASSERT_GT(f.size(), 60u);
    double sum = 0.0;
    for (std::size_t i = 1; i < f.size(); ++i) sum += std::abs(f[i] - f[i - 1]);
    EXPECT_LT(sum / (f.size() - 1), 1000.0);
}

// With a habit, the DX listens a step above or below the station it last
// worked (wrapping at the edge of the calling range), or anywhere, and
// answers a station calling near there; the truth keeps where it listened.
TEST(Scenario, TheDxListensWhereItsHabitTakesIt) {
    struct Case {
        Habit habit;
        double step;  // expected listen - last answer, when not a wrap
    };
    const Case cases[] = {{Habit::up, 200.0}, {Habit::down, -300.0}, {Habit::jumps, 0.0}};
    for (const auto& c : cases) {
        ScenarioConfig cfg = preset("contest");
        cfg.habit = c.habit;
        cfg.step_hz = std::abs(c.step);
        const double lo = cfg.dx_hz + cfg.spread_hz.lo, hi = cfg.dx_hz + cfg.spread_hz.hi;
        const Plan p = plan(cfg, 4, 1200.0);
        ASSERT_GT(p.overs.size(), 60u);
        int stepped = 0, wrapped = 0, near = 0;
        double moved = 0.0;
        for (std::size_t i = 1; i < p.overs.size(); ++i) {
            const auto& o = p.overs[i];
            EXPECT_GE(o.listen_hz, lo - 1.0) << habit_name(c.habit);
            EXPECT_LE(o.listen_hz, hi + 1.0) << habit_name(c.habit);
            near += std::abs(o.answer_hz - o.listen_hz) < 500.0;
            const double d = o.listen_hz - p.overs[i - 1].answer_hz;
            moved += std::abs(d);
            if (c.habit == Habit::jumps) continue;
            if (std::abs(d - c.step) <= cfg.step_jitter_hz + 100.0)
                ++stepped;  // the station worked may have drifted a little
            else if (std::abs(d) > 2000.0 && (d > 0) != (c.step > 0))
                ++wrapped;
        }
        const int n = static_cast<int>(p.overs.size()) - 1;
        EXPECT_GE(near * 10, n * 7) << habit_name(c.habit) << ": answers near where it listens";
        if (c.habit == Habit::jumps) {
            EXPECT_GT(moved / n, 1000.0) << "a DX that jumps moves far";
        } else {
            EXPECT_EQ(stepped + wrapped, n) << habit_name(c.habit);
            EXPECT_GE(wrapped, 1) << habit_name(c.habit) << ": over 20 minutes it wraps";
        }
    }
}

// Planning in small steps or at once, and again with the same seed, gives
// the same plan; another seed another one.
TEST(Scenario, PlanDependsOnlyOnTheSeed) {
    const ScenarioConfig cfg = preset("contest");
    auto digest = [](const std::vector<Emission>& v) {
        std::vector<std::string> out;
        for (const auto& t : v) {
            std::ostringstream s;
            s.precision(17);
            s << t.id << ' ' << t.station << ' ' << t.text << ' ' << t.start_s << ' ' << t.end_s
              << ' ' << t.voice.freq_hz << ' ' << t.voice.level_dbfs << ' ' << t.keys.size();
            out.push_back(s.str());
        }
        return out;
    };
    Scenario whole(cfg, 42), steps(cfg, 42), other(cfg, 43);
    whole.plan_until(200.0);
    for (double t = 0.5; t < 200.0; t += 0.37) steps.plan_until(t);
    steps.plan_until(200.0);
    other.plan_until(200.0);
    const auto a = digest(whole.take()), b = digest(steps.take()), c = digest(other.take());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(whole.take_overs().size(), steps.take_overs().size());
}

TEST(Scenario, RefusesWhatCannotBeLaidOut) {
    ScenarioConfig c = preset("easy");
    c.crowd = 4;
    EXPECT_THROW(Scenario(c, 1), std::invalid_argument);
    c = preset("easy");
    c.caller_wpm = {30.0, 20.0};
    EXPECT_THROW(Scenario(c, 1), std::invalid_argument);
    EXPECT_THROW(preset("hard"), std::invalid_argument);
}

using cf = std::complex<float>;

// Power spectrum of x[from, from + n), Hann-windowed, as (offset Hz, power)
// peaks inside [lo_hz, hi_hz].
double peak_offset(const std::vector<cf>& x, std::size_t from, int n, double fs, double lo_hz,
                   double hi_hz) {
    std::vector<cf> buf(n);
    for (int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
        buf[i] = x[from + i] * static_cast<float>(w);
    }
    fftwf_plan plan = fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(buf.data()),
                                        reinterpret_cast<fftwf_complex*>(buf.data()), FFTW_FORWARD,
                                        FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    double best_f = 0.0, best_p = -1.0;
    for (int k = 0; k < n; ++k) {
        const double f = (k < n / 2 ? k : k - n) * fs / n;
        if (f < lo_hz || f > hi_hz) continue;
        if (std::norm(buf[k]) > best_p) best_p = std::norm(buf[k]), best_f = f;
    }
    return best_f;
}

std::vector<cf> render(Receiver& rx, std::size_t n, std::size_t block) {
    std::vector<cf> out;
    std::vector<cf> buf;
    while (out.size() < n) {
        buf.resize(std::min(block, n - out.size()));
        rx.generate(buf);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    return out;
}

// The truth's listen frequency is where the answer is heard: while the
// worked station answers, the strongest signal above the DX is at the
// over's answer frequency.
TEST(Receiver, AnswerIsHeardAtTheTruthsListenFrequency) {
    ScenarioConfig cfg = preset("easy");
    const double fs = 48000.0, center = cfg.dx_hz - 2000.0;  // DX below the centre
    const double seconds = 90.0;
    Receiver rx(Scenario(cfg, 5), fs, center, 99);
    const auto x = render(rx, static_cast<std::size_t>(seconds * fs), 9000);
    const Plan p = plan(cfg, 5, seconds);
    int checked = 0;
    for (const auto& o : p.overs) {
        if (o.answer_start_s + 0.7 > seconds) continue;
        // 0.68 s of the answer from its start: 1.5 Hz bins.
        const int n = 32768;
        const auto from = static_cast<std::size_t>(o.answer_start_s * fs);
        const double dx_off = cfg.dx_hz - center;
        const double got = peak_offset(x, from, n, fs, dx_off + 300.0, dx_off + 5500.0);
        EXPECT_NEAR(got, o.answer_hz - center, 3.0) << o.worked << " after '" << o.text << "'";
        ++checked;
    }
    EXPECT_GE(checked, 4);
}

// Cut into any blocks, the receiver gives the same samples bit for bit.
TEST(Receiver, BlockSizesDoNotChangeTheSamples) {
    const ScenarioConfig cfg = preset("contest");
    const double fs = 48000.0;
    const std::size_t total = 25 * 48000;
    Receiver whole_rx(Scenario(cfg, 8), fs, cfg.dx_hz, 1);
    const auto whole = render(whole_rx, total, total);
    for (std::size_t block : {std::size_t{1000}, std::size_t{4093}, std::size_t{65536}}) {
        Receiver rx(Scenario(cfg, 8), fs, cfg.dx_hz, 1);
        const auto cut = render(rx, total, block);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < total; ++i) differ += !(cut[i] == whole[i]);
        EXPECT_EQ(differ, 0u) << "blocks of " << block;
    }
}

// The band sits at absolute frequencies: retuning moves it in the spectrum,
// and what lies outside ±fs/2 is not heard.
TEST(Receiver, RetuningMovesTheBand) {
    ScenarioConfig cfg = preset("easy");
    const double fs = 48000.0, c = cfg.dx_hz;
    const double carrier = -3300.0;  // the steady carrier's place below the DX
    Receiver rx(Scenario(cfg, 2), fs, c, 4);
    const auto a = render(rx, 16384, 4096);
    EXPECT_NEAR(peak_offset(a, 0, 16384, fs, -4500.0, -2000.0), carrier, 3.0);
    rx.set_center(c + 2000.0);
    const auto b = render(rx, 16384, 4096);
    EXPECT_NEAR(peak_offset(b, 0, 16384, fs, -6000.0, -4500.0), carrier - 2000.0, 3.0);

    // Tuned 200 kHz away the band is noise alone: -105 dBFS/Hz over 48 kHz.
    rx.set_center(c + 200000.0);
    const auto q = render(rx, 48000 * 30, 48000);
    double p = 0.0;
    for (const auto& v : q) p += std::norm(v);
    p /= q.size();
    EXPECT_NEAR(10.0 * std::log10(p), -105.0 + 10.0 * std::log10(fs), 0.1);
}

// A long pile-up in constant memory: only what is under way is held.
TEST(Receiver, HoldsOnlyWhatIsUnderWay) {
    ScenarioConfig cfg = preset("contest");
    const double fs = 16000.0;
    Receiver rx(Scenario(cfg, 6), fs, cfg.dx_hz, 1);
    std::vector<cf> buf(16000 * 5);
    std::size_t most = 0;
    for (int i = 0; i < 12 * 10; ++i) {  // 10 minutes
        rx.generate(buf);
        most = std::max(most, rx.held());
    }
    EXPECT_NEAR(rx.time_s(), 600.0, 1e-6);
    EXPECT_LT(most, 80u);
}

// A change of rate keeps the time going and the band where it is.
TEST(Receiver, RateChangeKeepsTimeAndPlace) {
    ScenarioConfig cfg = preset("easy");
    Receiver rx(Scenario(cfg, 2), 48000.0, cfg.dx_hz, 4);
    std::vector<cf> buf(24000);
    rx.generate(buf);
    rx.set_rate(96000.0);
    EXPECT_DOUBLE_EQ(rx.time_s(), 0.5);
    std::vector<cf> b(32768);
    rx.generate(b);
    EXPECT_NEAR(rx.time_s(), 0.5 + 32768 / 96000.0, 1e-12);
    EXPECT_NEAR(peak_offset(b, 0, 32768, 96000.0, -4500.0, -2000.0), -3300.0, 3.0);
}

}  // namespace
}  // namespace varnel::sim
