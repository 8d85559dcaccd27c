// Where the DX listens next: the pattern of its last checked marks, or none.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dsp/pattern.h"

using namespace varnel;

namespace {

constexpr double DX = 14025000.0;

// A small deterministic scatter in [-1, 1).
struct Scatter {
    std::uint32_t s;
    double next() {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) / double(1u << 23) - 1.0;
    }
};

CheckedMark mark(double t, double fa, MarkFrom from = MarkFrom::confirmed) {
    CheckedMark m;
    m.t = t;
    m.fa = fa;
    m.f = fa - DX;
    m.from = from;
    return m;
}

struct Seq {
    std::vector<CheckedMark> marks;
    double now() const { return marks.empty() ? 0.0 : marks.back().t + 1.0; }
};

// n marks 20 s apart from `start`, moving by `step` each (wrapping inside
// [lo, hi] when given), scattered by ± `scatter` Hz.
Seq walk(int n, double start, double step, double scatter, std::uint32_t seed, double lo = 0.0,
         double hi = 0.0) {
    Seq q;
    Scatter r{seed};
    double f = start;
    for (int i = 0; i < n; ++i) {
        q.marks.push_back(mark(20.0 * (i + 1), f + scatter * r.next()));
        f += step;
        if (hi > lo && f > hi) f = lo + (f - hi);
        if (hi > lo && f < lo) f = hi - (lo - f);
    }
    return q;
}

}  // namespace

TEST(ListeningPattern, MarkSequences) {
    struct Case {
        const char* name;
        Seq seq;
        ListenHabit habit;
        std::optional<double> next;  // where the next QSO should be, when one is predicted
    };
    const double lo = DX + 500.0, hi = DX + 5000.0;
    // A climb of 200 Hz a QSO that went past the top and goes on from the
    // bottom.
    Seq wrap = walk(10, hi - 1300.0, 200.0, 40.0, 7, lo, hi);
    Seq outlier = walk(9, DX + 1000.0, 200.0, 40.0, 11);
    outlier.marks[5].fa = DX + 4300.0;  // a rise mark on another signal
    outlier.marks[5].from = MarkFrom::rise;
    Seq random;
    {
        Scatter r{5};
        for (int i = 0; i < 10; ++i)
            random.marks.push_back(mark(20.0 * (i + 1), DX + 2750.0 + 2250.0 * r.next()));
    }
    const Case cases[] = {
        {"steady climb", walk(8, DX + 1000.0, 200.0, 50.0, 1), ListenHabit::up,
         DX + 1000.0 + 8 * 200.0},
        {"climb that wraps to the bottom", wrap, ListenHabit::up, lo + 700.0},
        {"slow descent", walk(8, DX + 4000.0, -120.0, 30.0, 3), ListenHabit::down,
         DX + 4000.0 - 8 * 120.0},
        {"stays put", walk(8, DX + 2300.0, 0.0, 80.0, 4), ListenHabit::stays, DX + 2300.0},
        {"random jumps", random, ListenHabit::jumps, std::nullopt},
        {"too few marks", walk(3, DX + 1000.0, 200.0, 10.0, 6), ListenHabit::none, std::nullopt},
        {"unconfirmed outlier in a climb", outlier, ListenHabit::up, DX + 1000.0 + 9 * 200.0},
    };
    for (const auto& c : cases) {
        ListeningPattern p;
        for (const auto& m : c.seq.marks) p.add(m);
        const ListenJudgement& j = p.judge(c.seq.now());
        EXPECT_EQ(listen_habit_name(j.habit), listen_habit_name(c.habit)) << c.name;
        const bool moves = c.habit == ListenHabit::up || c.habit == ListenHabit::down ||
                           c.habit == ListenHabit::stays;
        ASSERT_EQ(j.next.has_value(), moves) << c.name << ": a prediction only with a pattern";
        if (!j.next) continue;
        EXPECT_EQ(j.next->habit, j.habit) << c.name;
        EXPECT_LE(j.next->hi - j.next->lo, 400.0) << c.name;
        EXPECT_GE(j.next->fa, j.next->lo) << c.name;
        EXPECT_LE(j.next->fa, j.next->hi) << c.name;
        EXPECT_DOUBLE_EQ(j.next->t, c.seq.marks.back().t) << c.name;
        if (c.next) {
            EXPECT_GE(*c.next, j.next->lo) << c.name << ": predicted " << j.next->fa;
            EXPECT_LE(*c.next, j.next->hi) << c.name << ": predicted " << j.next->fa;
        }
    }
}

// After the wrap the climb goes on from the bottom; once the marks near
// the top again, the prediction wraps with them.
TEST(ListeningPattern, AClimbWrapsAtTheTopOnceAWrapHasBeenSeen) {
    const double lo = DX + 500.0, hi = DX + 5000.0;
    // Climbing 250 Hz a QSO through the top once, then up to near it again.
    Seq q = walk(30, lo + 200.0, 250.0, 30.0, 9, lo, hi);
    ListeningPattern p;
    std::size_t shown = 0, right = 0;
    for (std::size_t i = 0; i + 1 < q.marks.size(); ++i) {
        p.add(q.marks[i]);
        const ListenJudgement& j = p.judge(q.marks[i].t + 1.0);
        if (!j.next) continue;
        ++shown;
        const double want = q.marks[i + 1].fa;
        right += want >= j.next->lo && want <= j.next->hi;
    }
    EXPECT_GE(shown, 20u);
    EXPECT_GE(right, shown - 2) << "of " << shown << " predictions";
}

// An over that leaves no mark still moves the DX: once a QSO period (here
// 20 s) has passed without a mark, the prediction steps on; after three
// such QSOs, or a DX silent for long, there is none. Old marks age out and
// a reset forgets everything.
TEST(ListeningPattern, PredictionsStepOnWithoutMarksThenLapse) {
    Seq q = walk(8, DX + 1000.0, 200.0, 30.0, 2);
    ListeningPattern p;
    for (const auto& m : q.marks) p.add(m);
    const double last = q.marks.back().t;
    const double next1 = DX + 1000.0 + 8 * 200.0;
    struct Case {
        double after_s;
        std::optional<double> at;
    };
    const Case cases[] = {
        {1.0, next1}, {19.0, next1}, {21.0, next1 + 200.0}, {41.0, next1 + 400.0}, {61.0, {}}};
    for (const auto& c : cases) {
        const ListenJudgement& j = p.judge(last + c.after_s);
        ASSERT_EQ(j.next.has_value(), c.at.has_value()) << c.after_s << " s after the last mark";
        if (c.at) {
            EXPECT_NEAR(j.next->fa, *c.at, 60.0) << c.after_s << " s after the last mark";
        }
        EXPECT_EQ(j.habit, ListenHabit::up) << c.after_s;
    }
    EXPECT_EQ(p.judge(last + ListeningPattern::STALE_S + 1.0).habit, ListenHabit::none);
    EXPECT_EQ(p.judge(last + ListeningPattern::FORGET_S + 1.0).marks, 0);
    p.add(mark(last + 2000.0, DX + 3000.0));
    EXPECT_EQ(p.judge(last + 2001.0).marks, 1) << "the old marks are forgotten";
    p.reset();
    EXPECT_EQ(p.judge(0.0).marks, 0);
}

// A climb whose marks miss an over now and then is still a climb of one
// step a QSO, not of a bigger one.
TEST(ListeningPattern, AMissedOverCountsAsAQso) {
    Seq q = walk(12, DX + 800.0, 200.0, 30.0, 3);
    q.marks.erase(q.marks.begin() + 7);
    q.marks.erase(q.marks.begin() + 4);
    ListeningPattern p;
    for (const auto& m : q.marks) p.add(m);
    const ListenJudgement& j = p.judge(q.now());
    ASSERT_TRUE(j.next);
    EXPECT_NEAR(j.next->step_hz, 200.0, 40.0);
    EXPECT_NEAR(j.next->fa, DX + 800.0 + 12 * 200.0, 60.0);
}

// A latest mark far off the climb: from a rise alone it is passed over and
// the climb goes on; confirmed, the DX did listen there, and the next step
// is taken from it.
TEST(ListeningPattern, AnUnconfirmedLatestMarkOffTheClimbIsPassedOver) {
    for (MarkFrom from : {MarkFrom::rise, MarkFrom::confirmed}) {
        Seq q = walk(9, DX + 1000.0, 200.0, 30.0, 1);
        q.marks.back().fa = DX + 4200.0;
        q.marks.back().from = from;
        ListeningPattern p;
        for (const auto& m : q.marks) p.add(m);
        const ListenJudgement& j = p.judge(q.now());
        ASSERT_TRUE(j.next) << mark_from_name(from);
        const double want = from == MarkFrom::rise ? DX + 1000.0 + 9 * 200.0 : DX + 4400.0;
        EXPECT_LE(std::abs(j.next->fa - want), 60.0)
            << mark_from_name(from) << ": predicted " << j.next->fa;
    }
}
