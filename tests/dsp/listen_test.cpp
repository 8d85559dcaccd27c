#include "dsp/listen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cw_keyer.h"

namespace varnel {
namespace {

using test::Intervals;
using test::keyed_at;
using test::keying;
using ::testing::ElementsAre;

constexpr double DT = 1.0 / 400;

TEST(Listen, HotWords) {
    for (const char* w : {"5NN", "599", "5NNTU", "TU5NN", "ENN", "5N", "NN", "R5NN"})
        EXPECT_TRUE(is_hot(w)) << w;
    for (const char* w : {"TU", "5NN\u00B7", "5NNN", "R", "", "5nn", "DL1ABC", "RR5NN"})
        EXPECT_FALSE(is_hot(w)) << w;
}

// ---- Over tracking, with hand-picked times --------------------------------

// Opens an over at st with a single DX frame, moves its end to en, adds the
// words while it is open, then lets silence run to batch ends tend.
struct OverCase {
    const char* what;
    double st, en;
    std::vector<std::string> words;
    std::vector<double> silent_ends;  // batch ends after en, one frame each
    bool open_after, record;
};

TEST(Listen, OverEndAndQualification) {
    // 1.7 - 0.5 and 2.5 - 1.7 are exactly 1.2 and 0.8 in doubles; checked
    // below so the boundaries really are hit.
    ASSERT_EQ(1.7 - 0.5, 1.2);
    ASSERT_EQ(2.5 - 1.7, 0.8);
    const OverCase cases[] = {
        {"0.8 s of silence keeps it open", 0.45, 1.7, {"5NN"}, {2.5}, true, false},
        {"more than 0.8 s ends it", 0.45, 1.7, {"5NN"}, {2.5, 2.5001}, false, true},
        {"exactly 1.2 s long: no record", 0.5, 1.7, {"5NN"}, {2.6}, false, false},
        {"no report word", 0.45, 1.7, {"DL1ABC", "TU"}, {2.6}, false, false},
        {"no words", 0.45, 1.7, {}, {2.6}, false, false},
        {"TU5NN", 0.45, 1.7, {"DL1ABC", "TU5NN"}, {2.6}, false, true},
        {"599", 0.45, 1.7, {"599"}, {2.6}, false, true},
        {"ENN", 0.45, 1.7, {"ENN"}, {2.6}, false, true},
    };
    for (const auto& c : cases) {
        ListenDetector ld(64, 100.0);
        const std::uint8_t on[] = {1}, off[] = {0};
        ld.dx_track(on, c.st, DT);
        ld.add_dx_words(c.words);
        ld.dx_track(on, c.en, DT);
        ASSERT_TRUE(ld.over.has_value()) << c.what;
        EXPECT_EQ(ld.over->st, c.st) << c.what;
        EXPECT_EQ(ld.over->en, c.en) << c.what;
        for (double tend : c.silent_ends) ld.dx_track(off, tend - 0.5, 0.5);  // exact ends
        EXPECT_EQ(ld.over.has_value(), c.open_after) << c.what;
        EXPECT_EQ(ld.pending_listen.size(), c.record ? 1u : 0u) << c.what;
        if (c.record) {
            EXPECT_EQ(ld.pending_listen[0].en, c.en) << c.what;
        }
    }
}

TEST(Listen, WordsCountOnlyWhileTheOverIsOpen) {
    ListenDetector ld(64, 100.0);
    const std::vector<std::string> hot = {"5NN"};
    ld.add_dx_words(hot);  // no over yet
    const std::uint8_t on[] = {1}, off[] = {0};
    ld.dx_track(on, 1.0, DT);
    ld.dx_track(on, 3.0, DT);
    ld.dx_track(off, 4.0, DT);
    EXPECT_FALSE(ld.over.has_value());
    EXPECT_TRUE(ld.pending_listen.empty()) << "a word from before the over qualified it";
}

TEST(Listen, OverTimesComeFromTheFirstAndLastDxFrames) {
    ListenDetector ld(64, 100.0);
    std::vector<std::uint8_t> col(40, 0);
    col[3] = col[7] = col[38] = 1;
    ld.dx_track(col, 2.0, 1.0 / 64);  // exact frame times
    ASSERT_TRUE(ld.over.has_value());
    EXPECT_EQ(ld.over->st, 2.046875);
    EXPECT_EQ(ld.over->en, 2.59375);
}

// ---- The ring and accumulation --------------------------------------------

// A strong mask of m frames over nfft bins with the given bins strong in the
// given frames.
std::vector<std::uint8_t> mask(int m, int nfft, const std::map<int, std::vector<int>>& on) {
    std::vector<std::uint8_t> s(static_cast<std::size_t>(m) * nfft, 0);
    for (const auto& [k, frames] : on)
        for (int i : frames) s[static_cast<std::size_t>(i) * nfft + k] = 1;
    return s;
}

TEST(Listen, BeforeIsTheStrongFractionOverTheLastSecondAndAHalf) {
    // Frames 0.25 s apart keep every time exact. Batches of 4 frames at
    // 0, 1, 2, 3 s; en = 3.0 so [1.5, 3.0) holds frames 1.5, 1.75, 2.0,
    // 2.25, 2.5, 2.75: six frames.
    const int N = 16;
    ListenDetector ld(N, 100.0);
    std::vector<float> duty(N, 0.0f);
    ListenParams par{duty};
    ld.listen_accumulate(mask(4, N, {{3, {0, 1, 2, 3}}}), 4, 0.0, 0.25, par);
    ld.listen_accumulate(mask(4, N, {{3, {0, 1}}, {5, {2, 3}}, {6, {0, 1, 2, 3}}}), 4, 1.0, 0.25,
                         par);
    ld.listen_accumulate(mask(4, N, {{5, {0, 1, 2, 3}}, {6, {1}}}), 4, 2.0, 0.25, par);
    const std::uint8_t on[] = {1}, off[] = {0};
    ld.dx_track(on, 1.0, 0.25);
    ld.add_dx_words(std::vector<std::string>{"5NN"});
    ld.dx_track(on, 3.0, 0.25);
    ld.dx_track(off, 3.75, 0.25);  // tend 4.0: closes with the ring of 0 ... 2.75
    ASSERT_EQ(ld.pending_listen.size(), 1u);
    const auto& before = ld.pending_listen[0].before;
    EXPECT_FLOAT_EQ(before[3], 0.0f) << "frames before 1.5 s must not count";
    EXPECT_FLOAT_EQ(before[5], 1.0f);  // 1.5, 1.75, 2.0 ... 2.75
    EXPECT_FLOAT_EQ(before[6], 0.5f);  // 1.5, 1.75, 2.25 of six
    EXPECT_FLOAT_EQ(before[0], 0.0f);
}

TEST(Listen, EmptyRingGivesZeroBefore) {
    ListenDetector ld(16, 100.0);
    const std::uint8_t on[] = {1}, off[] = {0};
    ld.dx_track(on, 1.0, DT);
    ld.add_dx_words(std::vector<std::string>{"5NN"});
    ld.dx_track(on, 3.0, DT);
    ld.dx_track(off, 4.0, DT);
    ASSERT_EQ(ld.pending_listen.size(), 1u);
    for (float b : ld.pending_listen[0].before) EXPECT_EQ(b, 0.0f);
}

TEST(Listen, AccumulationCountsFramesAndRisesInTheAnswerWindow) {
    // en = 1.0; frames 0.25 s apart from 1.0: 1.0 is before en + 0.15,
    // 1.25 ... 3.25 are counted, 3.5 is not (en + 2.5), and the batch whose
    // last frame reaches 3.5 finishes the record.
    const int N = 16;
    ListenDetector ld(N, 100.0);
    PendingListen p;
    p.en = 1.0;
    p.acc.assign(N, 0);
    p.before.assign(N, 0.0f);
    p.edges.assign(N, 0);
    p.prev.assign(N, 0);
    ld.pending_listen.push_back(p);
    std::vector<float> duty(N, 0.0f);
    ListenParams par{duty};
    // Batch 1: frames 1.0, 1.25, 1.5, 1.75. Bin 2 strong in 1.25 (first
    // counted frame: no rise), off, on: one rise. Bin 3 on only in 1.0 (not
    // counted).
    ld.listen_accumulate(mask(4, N, {{2, {1, 3}}, {3, {0}}, {4, {3}}}), 4, 1.0, 0.25, par);
    ASSERT_EQ(ld.pending_listen.size(), 1u);
    const auto& q = ld.pending_listen[0];
    EXPECT_EQ(q.n, 3);
    EXPECT_EQ(q.acc[2], 2u);
    EXPECT_EQ(q.edges[2], 1u);
    EXPECT_EQ(q.acc[3], 0u);
    EXPECT_EQ(q.edges[4], 1u);
    EXPECT_TRUE(q.has_prev);
    // Batch 2: frames 2.0 ... 2.75. Bin 4 stays on across the batch border
    // (no rise), bin 2 rises again at 2.0 after ending the last batch on.
    ld.listen_accumulate(mask(4, N, {{2, {0}}, {4, {0, 1}}}), 4, 2.0, 0.25, par);
    EXPECT_EQ(ld.pending_listen[0].n, 7);
    EXPECT_EQ(ld.pending_listen[0].edges[2], 1u) << "2 was on at 1.75 and 2.0: no rise";
    EXPECT_EQ(ld.pending_listen[0].edges[4], 1u);
    EXPECT_EQ(ld.pending_listen[0].acc[4], 3u);
    // Batch 3: frames 3.0, 3.25, 3.5: the last reaches en + 2.5 and the
    // record is finished and dropped.
    ld.listen_accumulate(mask(3, N, {{2, {0}}}), 3, 3.0, 0.25, par);
    EXPECT_TRUE(ld.pending_listen.empty());
}

// The counts of a record do not depend on how its frames are cut into
// batches, up to the 64 frames that a mask column holds.
TEST(Listen, AccumulationIsTheSameInAnyBatchSize) {
    const int N = 96, FRAMES = 300;
    std::vector<std::uint8_t> all(static_cast<std::size_t>(FRAMES) * N);
    std::uint32_t x = 12345;
    for (auto& v : all) {
        x = x * 1664525u + 1013904223u;
        v = (x >> 28) < 5;  // strong about a third of the time, in runs of any length
    }
    auto counts = [&](int m) {
        ListenDetector ld(N, 100.0);
        PendingListen p;
        p.en = -1.0;  // frames from 0 s on lie in [en + 0.15, en + 2.5)
        p.acc.assign(N, 0);
        p.before.assign(N, 0.0f);
        p.edges.assign(N, 0);
        p.prev.assign(N, 0);
        ld.pending_listen.push_back(p);
        std::vector<float> duty(N, 0.0f);
        for (int f0 = 0; f0 < FRAMES; f0 += m) {
            const int mm = std::min(m, FRAMES - f0);
            std::span<const std::uint8_t> s(all.data() + static_cast<std::size_t>(f0) * N,
                                            static_cast<std::size_t>(mm) * N);
            ld.listen_accumulate(s, mm, f0 / 400.0, DT, ListenParams{duty});
        }
        return ld.pending_listen.at(0);
    };
    const PendingListen one = counts(64);
    EXPECT_EQ(one.n, FRAMES);
    // By hand for one bin: rises between consecutive frames.
    std::uint32_t rises = 0, on = 0;
    for (int i = 0; i < FRAMES; ++i) {
        on += all[i * N + 7];
        if (i > 0 && all[i * N + 7] && !all[(i - 1) * N + 7]) ++rises;
    }
    EXPECT_EQ(one.acc[7], on);
    EXPECT_EQ(one.edges[7], rises);
    for (int m : {1, 7, 40, 63}) {
        const PendingListen p = counts(m);
        EXPECT_EQ(p.n, one.n) << "batches of " << m;
        EXPECT_EQ(p.acc, one.acc) << "batches of " << m;
        EXPECT_EQ(p.edges, one.edges) << "batches of " << m;
        EXPECT_EQ(p.prev, one.prev) << "batches of " << m;
    }
}

TEST(Listen, RingKeepsAboutTwoAndAHalfSeconds) {
    const int N = 64;
    ListenDetector ld(N, 100.0);
    std::vector<float> duty(N, 0.0f);
    std::vector<std::uint8_t> s(40 * N, 1);
    for (int b = 0; b < 100; ++b) ld.listen_accumulate(s, 40, b * 0.1, DT, ListenParams{duty});
    const double tA = 99 * 0.1;
    EXPECT_GE(ld.ring_entry(0).tr, tA - 2.5);
    EXPECT_EQ(ld.ring_entry(ld.ring_size() - 1).tr, tA);
    EXPECT_LE(ld.ring_size(), 27u);
    EXPECT_GE(ld.ring_size(), 25u);
}

// ---- The decision, on hand-built records -----------------------------------

struct Sig {
    int k;
    std::uint32_t acc, edges;
    float before = 0.0f;
};

PendingListen record(int nfft, double en, int n, const std::vector<Sig>& sigs) {
    PendingListen p;
    p.en = en;
    p.n = n;
    p.acc.assign(nfft, 0);
    p.before.assign(nfft, 0.0f);
    p.edges.assign(nfft, 0);
    p.prev.assign(nfft, 0);
    p.has_prev = true;
    for (const auto& s : sigs) {
        p.acc[s.k] = s.acc;
        p.edges[s.k] = s.edges;
        p.before[s.k] = s.before;
    }
    return p;
}

struct DecisionCase {
    const char* what;
    std::vector<Sig> sigs;
    std::map<int, float> duty;
    double dx_off, up_lo, up_hi;
    std::vector<double> marks;  // f of the expected marks, Hz
};

TEST(Listen, DecisionRules) {
    // 128 bins of 25 Hz; 100 counted frames; the DX at the centre unless
    // said otherwise.
    const int N = 128;
    const DecisionCase cases[] = {
        {"a keyed newcomer wins", {{40, 50, 6}}, {}, 0, 150, 10000, {1000.0}},
        {"fewer than 4 rises around it", {{40, 50, 3}}, {}, 0, 150, 10000, {}},
        // 2 + 2 rises make 40 and 41 keyed; 39 (2 rises around it) is not.
        {"rises on its neighbours count", {{40, 80, 2}, {41, 0, 2}}, {}, 0, 150, 10000, {1000.0}},
        {"a carrier (frac 0.86) never wins",
         {{40, 86, 4}, {20, 10, 4}},
         {},
         0,
         150,
         10000,
         {500.0}},
        {"frac exactly 0.85 still scores", {{40, 85, 4}, {20, 10, 4}}, {}, 0, 150, 10000, {1000.0}},
        {"a busy bin never wins",
         {{40, 60, 8}, {20, 10, 4}},
         {{40, 0.23f}},
         0,
         150,
         10000,
         {500.0}},
        {"active before the over too",
         {{40, 60, 8, 0.5f}, {20, 10, 4}},
         {},
         0,
         150,
         10000,
         {500.0}},
        {"long-term duty raises the bar",
         {{40, 60, 8}, {20, 10, 4}},
         {{40, 0.2f}},
         0,
         150,
         10000,
         {1000.0}},  // 0.6 - 1.5*0.2 = 0.3 still beats 0.1
        {"below the window", {{5, 60, 8}}, {}, 0, 150, 10000, {}},
        {"above the window", {{40, 60, 8}}, {}, 0, 150, 900, {}},
        {"at up_lo exactly", {{10, 60, 8}}, {}, 0, 250, 10000, {250.0}},
        {"a hair inside up_lo", {{10, 60, 8}}, {}, 0, 250.5, 10000, {}},
        {"at up_hi exactly", {{20, 60, 8}}, {}, 0, 150, 500, {500.0}},
        {"a hair inside up_hi", {{20, 60, 8}}, {}, 0, 150, 499.5, {}},
        {"window relative to the DX", {{40, 60, 8}}, {}, 900, 150, 10000, {}},
        {"tie: lowest index", {{40, 60, 8}, {20, 60, 8}}, {}, 0, 150, 10000, {500.0}},
        {"tie: positive over negative",
         {{N - 40, 60, 8}, {40, 60, 8}},
         {},
         -2000,
         150,
         10000,
         {1000.0}},
        // Score 0.05 beside neighbours at 0 smooths to exactly 0.025.
        {"smoothed 0.025 is not enough", {{40, 5, 4}}, {}, 0, 150, 10000, {}},
        {"just above 0.025", {{40, 6, 4}}, {}, 0, 150, 10000, {1000.0}},
        // DX at -500 Hz: the window reaches below the centre. Bins 1 and
        // N - 1 score alike; DC between them, without wrap-around, smooths
        // 0 + 0 + 0.25 s, less than either, so bin 1 wins (lowest index).
        // Smoothing across the wrap would make DC the best.
        {"window across DC", {{1, 60, 8}, {N - 1, 60, 8}}, {}, -500, 150, 10000, {25.0}},
    };
    for (const auto& c : cases) {
        ListenDetector ld(N, 25.0);
        std::vector<float> duty(N, 0.0f);
        for (auto [k, v] : c.duty) duty[k] = v;
        ListenParams par{duty, c.dx_off, c.up_lo, c.up_hi};
        ld.listen_finish(record(N, 10.0, 100, c.sigs), par);
        std::vector<double> got;
        for (const auto& e : ld.out_listen) got.push_back(e.f);
        EXPECT_EQ(got, c.marks) << c.what;
        for (const auto& e : ld.out_listen) EXPECT_DOUBLE_EQ(e.t, 10.4) << c.what;
    }
}

TEST(Listen, NoCountedFramesNoMark) {
    ListenDetector ld(128, 25.0);
    std::vector<float> duty(128, 0.0f);
    auto p = record(128, 10.0, 0, {{40, 0, 8}});
    ld.listen_finish(p, ListenParams{duty});
    EXPECT_TRUE(ld.out_listen.empty());
}

// ---- A split QSO through the stage's own inputs ----------------------------

// The DX (bin 0, the centre) works "DL1ABC 5NN TU" at 25 WPM from 1 s; the
// station it answered comes back on bin 40 (800 Hz) 0.3 s after the over.
// Around it: a caller keying all along (bin 50), a carrier (bin 60), a busy
// bin (70), and the same answer keyed below the window (bin 5) and on a
// negative offset (bin N - 40).
struct Qso {
    static constexpr int N = 512;
    static constexpr double BINHZ = 20.0;
    std::vector<std::string> dx_words = {"DL1ABC", "5NN", "TU"};
    double cancel_at = -1;  // a DX change at this time, if set

    Intervals dx = keying("DL1ABC 5NN TU", 25, 1.0);
    double dx_end = dx.back().second;
    Intervals answer = keying("W1AW", 25, dx_end + 0.3);
    Intervals caller = keying("K1ABC K1ABC K1ABC K1ABC K1ABC", 22, 0.2);

    // The time of the last frame in which the DX was keyed, frame times
    // built as the stage builds them.
    double last_dx_frame(int m) const {
        double en = -1;
        for (int f0 = 0; f0 < frames(); f0 += m)
            for (int i = 0; i < m && f0 + i < frames(); ++i)
                if (keyed_at(dx, f0 * DT + i * DT)) en = f0 * DT + i * DT;
        return en;
    }
    int frames() const { return static_cast<int>((dx_end + 4.0) * 400); }

    std::vector<ListenEvent> run(int m) {
        ListenDetector ld(N, BINHZ);
        std::vector<float> duty(N, 0.0f);
        duty[70] = 0.3f;
        ListenParams par{duty, 0.0, 150.0, 10000.0};
        bool words_given = false;
        std::vector<std::uint8_t> s, col;
        for (int f0 = 0; f0 < frames(); f0 += m) {
            const int mm = std::min(m, frames() - f0);
            const double tA = f0 * DT;
            s.assign(static_cast<std::size_t>(mm) * N, 0);
            col.assign(mm, 0);
            for (int i = 0; i < mm; ++i) {
                const double t = tA + i * DT;
                auto row = s.begin() + static_cast<std::ptrdiff_t>(i) * N;
                col[i] = row[0] = keyed_at(dx, t);
                row[50] = keyed_at(caller, t);
                row[60] = 1;
                const bool a = keyed_at(answer, t);
                row[40] = row[70] = row[5] = row[N - 40] = a;
            }
            if (!words_given && ld.over && tA > 2.0) {
                ld.add_dx_words(dx_words);
                words_given = true;
            }
            ld.dx_track(col, tA, DT);
            ld.listen_accumulate(s, mm, tA, DT, par);
            if (cancel_at >= 0 && tA <= cancel_at && cancel_at < tA + mm * DT) ld.cancel();
        }
        return ld.out_listen;
    }
};

TEST(Listen, SplitQsoGivesOneMarkAtTheAnsweringStation) {
    for (int m : {40, 25, 7, 100}) {  // 100: more frames than one 64-bit word
        Qso q;
        const auto marks = q.run(m);
        ASSERT_EQ(marks.size(), 1u) << "batches of " << m;
        EXPECT_DOUBLE_EQ(marks[0].f, 800.0) << "batches of " << m;
        const double en = q.last_dx_frame(m);
        EXPECT_DOUBLE_EQ(marks[0].t, std::nearbyint((en + 0.4) * 100) / 100) << "batches of " << m;
    }
}

TEST(Listen, SplitQsoWithoutAReportGivesNoMark) {
    Qso q;
    q.dx_words = {"DL1ABC", "TU"};
    EXPECT_TRUE(q.run(40).empty());
}

TEST(Listen, DxChangeAfterTheOverCancelsTheMark) {
    Qso q;
    q.cancel_at = q.dx_end + 1.5;  // after the over closed, before en + 2.5
    EXPECT_TRUE(q.run(40).empty());
}

}  // namespace
}  // namespace varnel
