// The real Engine against the plain reference engine of reference_engine.h,
// side by side on simulated pile-ups: every shortcut of the real one (sorting
// networks, packed masks, level tables, the mixer's phase recurrence, the
// folded filter, split transforms) must leave its products as the plain
// formulas give them. Words and listen marks identical; waterfall levels
// identical but for rare differences of one level from rounding; audio
// within one least-significant bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "dsp/simd.h"
#include "reference_engine.h"
#include "sim/band.h"
#include "sim/receiver.h"
#include "sim/scenario.h"

namespace varnel {
namespace {

struct Outputs {
    std::vector<WaterfallRow> rows;
    std::vector<std::int16_t> audio;
    std::vector<WordEvent> words;
    std::vector<ListenEvent> listen;

    void add(Products p) {
        for (auto& r : p.rows) rows.push_back(std::move(r));
        for (const auto& a : p.audio) audio.insert(audio.end(), a.begin(), a.end());
        words.insert(words.end(), p.words.begin(), p.words.end());
        listen.insert(listen.end(), p.listen.begin(), p.listen.end());
    }
};

// A change the operator makes between two blocks, on both engines.
struct Change {
    double at_s;
    double bw_hz;
};

struct SideBySide {
    Outputs real, plain;
};

// Feeds both engines the same blocks, whose sizes vary from a single sample
// to many joined WAV blocks, as the DSP thread hands them over.
template <class Gen>
SideBySide run_both(double fs, double dx_off, double seconds, Gen&& generate,
                    const std::vector<Change>& changes = {}) {
    Engine real(fs, dx_off);
    reference::Engine plain(fs, dx_off);
    SideBySide out;
    std::mt19937 rng(5);
    const std::size_t sizes[] = {2048, 1, 4800, 7001, 64 * 2048, 333, 2048, 25000};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(sizes) - 1);
    const auto total = static_cast<std::size_t>(seconds * fs);
    std::vector<cf> block;
    std::size_t next_change = 0;
    for (std::size_t done = 0; done < total;) {
        while (next_change < changes.size() && done >= changes[next_change].at_s * fs) {
            real.set_bw(changes[next_change].bw_hz);
            plain.set_bw(changes[next_change].bw_hz);
            ++next_change;
        }
        block.resize(std::min(sizes[pick(rng)], total - done));
        generate(block);
        real.feed(block);
        plain.feed(block);
        out.real.add(real.take());
        out.plain.add(plain.take());
        done += block.size();
    }
    return out;
}

std::string describe(const WordEvent& w) {
    return w.w + " t=" + std::to_string(w.t) + " f=" + std::to_string(w.f) + (w.dx ? " dx" : "");
}

void expect_equivalent(const SideBySide& r, const std::string& what) {
    SCOPED_TRACE(what);
    // Words: the same, in the same order.
    const auto& a = r.real.words;
    const auto& b = r.plain.words;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool same =
            a[i].w == b[i].w && a[i].t == b[i].t && a[i].f == b[i].f && a[i].dx == b[i].dx;
        ASSERT_TRUE(same) << "word " << i << ": engine " << describe(a[i]) << ", plain "
                          << describe(b[i]);
    }
    ASSERT_EQ(a.size(), b.size()) << "words";

    ASSERT_EQ(r.real.listen.size(), r.plain.listen.size()) << "listen marks";
    for (std::size_t i = 0; i < r.real.listen.size(); ++i) {
        EXPECT_EQ(r.real.listen[i].t, r.plain.listen[i].t) << "listen mark " << i;
        EXPECT_EQ(r.real.listen[i].f, r.plain.listen[i].f) << "listen mark " << i;
    }

    // Rows: the same times; levels off by one at most, and rarely.
    ASSERT_EQ(r.real.rows.size(), r.plain.rows.size()) << "rows";
    std::size_t levels = 0, off_by_one = 0;
    for (std::size_t i = 0; i < r.real.rows.size(); ++i) {
        const auto& x = r.real.rows[i];
        const auto& y = r.plain.rows[i];
        ASSERT_EQ(x.t, y.t) << "row " << i;
        ASSERT_EQ(x.levels.size(), y.levels.size()) << "row " << i;
        for (std::size_t j = 0; j < x.levels.size(); ++j) {
            const int d = std::abs(int(x.levels[j]) - int(y.levels[j]));
            ASSERT_LE(d, 1) << "row " << i << " bin " << j << ": engine " << int(x.levels[j])
                            << ", plain " << int(y.levels[j]);
            off_by_one += d;
        }
        levels += x.levels.size();
    }
    EXPECT_LE(off_by_one * 10000, levels)
        << off_by_one << " of " << levels << " levels differ by one";

    // Audio: sample for sample, within one step.
    ASSERT_EQ(r.real.audio.size(), r.plain.audio.size()) << "audio samples";
    for (std::size_t i = 0; i < r.real.audio.size(); ++i)
        ASSERT_LE(std::abs(int(r.real.audio[i]) - int(r.plain.audio[i])), 1)
            << "audio sample " << i << ": engine " << r.real.audio[i] << ", plain "
            << r.plain.audio[i];
}

// A simulated pile-up heard through a receiver tuned below the DX, so the DX
// and its whole listening window lie on the positive side of the band.
struct Pileup {
    sim::ScenarioConfig cfg;
    double dx_off;
    sim::Receiver rx;

    Pileup(const std::string& preset, double fs, double dx_off_hz, std::uint64_t seed)
        : cfg(make_cfg(preset, fs)),
          dx_off(dx_off_hz),
          rx(sim::Scenario(cfg, seed), fs, cfg.dx_hz - dx_off_hz, seed + 100) {}

    static sim::ScenarioConfig make_cfg(const std::string& preset, double fs) {
        sim::ScenarioConfig c = sim::preset(preset);
        c.rate_hz = fs;
        c.others_span_hz = std::min(c.others_span_hz, fs / 2 - 2000.0);
        return c;
    }
    void operator()(std::span<cf> out) { rx.generate(out); }
};

// A DX working split whose over ends with 5NN; the station it answered comes
// back 2 kHz up while another caller keys on regardless, with a beacon and
// unkeyed noise elsewhere.
struct SplitQso {
    static constexpr double FS = 48000.0;
    static constexpr double NOISE = -105.0;  // dBFS in 1 Hz
    static constexpr double DX_OFF = 520.0;
    sim::Band band{FS, NOISE, 5};

    static sim::CwStationConfig station(std::vector<std::string> messages, double off_hz,
                                        double wpm, double snr_db, double start_s, double gap_s) {
        return sim::keyed_station(std::move(messages), off_hz, wpm, snr_db, start_s, gap_s, NOISE);
    }

    SplitQso() {
        const auto dx =
            station({"TU UP", "W1AW 5NN TU", "QRZ UP", "K3LR 5NN"}, DX_OFF, 26, 25, 0.5, 1.2);
        const auto tx = sim::CwStation(dx, FS).transmissions(60.0);
        // Each worked station answers on its calling frequency 0.3 s after
        // the DX's report ends.
        auto answer = [&](std::string call, double off, std::size_t report) {
            auto c = station({call + " " + call, "5NN TU"}, off, 24, 18, 0.0, 1.0);
            c.repeat = false;
            const double calls_end = sim::CwStation(c, FS).transmissions(60.0).at(0).end_s;
            c.start_s = tx.at(report - 1).end_s + 0.4 - calls_end;
            c.gap_s = tx.at(report).end_s + 0.3 - (c.start_s + calls_end);
            band.add(c);
        };
        band.add(dx);
        answer("W1AW", DX_OFF + 2010.0, 1);
        answer("K3LR", DX_OFF + 3390.0, 3);
        band.add(station({"G4ABC"}, DX_OFF + 4260.0, 22, 18, 0.4, 0.6));
        band.add(station({"VVV DE DL0BCN"}, -7300.0, 20, 30, 0.1, 1.0));
    }
    void operator()(std::span<cf> out) { band.generate(out); }
};

TEST(Equivalence, SplitQsoAt48kHz) {
    SplitQso q;
    const SideBySide r = run_both(SplitQso::FS, SplitQso::DX_OFF, 24.0, q, {{11.0, 250.0}});
    ASSERT_GE(r.plain.listen.size(), 2u) << "both answers must give listen marks";
    expect_equivalent(r, "split QSO at 48000 Hz");
}

TEST(Equivalence, ContestPileupAt96kHz) {
    Pileup p("contest", 96000.0, 1200.0, 3);
    const SideBySide r = run_both(96000.0, p.dx_off, 20.0, p, {{9.0, 50.0}, {15.0, 2400.0}});
    ASSERT_GT(r.plain.words.size(), 20u) << "the pile-up must decode";
    expect_equivalent(r, "contest at 96000 Hz");
}

TEST(Equivalence, WideBandAt250kHz) {
    Pileup p("wide", 250000.0, -20000.0, 8);
    const SideBySide r = run_both(250000.0, p.dx_off, 10.0, p, {{5.0, 50.0}});
    ASSERT_GT(r.plain.words.size(), 40u) << "the band must decode";
    expect_equivalent(r, "wide at 250000 Hz");
}

// The plain instruction-set builds of the hot loops, as a processor without
// AVX2 (and the 32-bit build) runs them.
TEST(Equivalence, PlainBuildsOfTheHotLoops) {
    avx2_allowed() = false;
    Pileup p("contest", 125000.0, 3000.0, 11);
    const SideBySide r = run_both(125000.0, p.dx_off, 8.0, p);
    avx2_allowed() = true;
    ASSERT_GT(r.plain.words.size(), 5u) << "the pile-up must decode";
    expect_equivalent(r, "contest at 125000 Hz, plain builds");
}

}  // namespace
}  // namespace varnel
