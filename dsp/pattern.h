#pragma once
// Where the DX will listen for its next QSO, from where it listened for its
// last ones (the checked marks). A split DX rarely listens at random: it
// works a station, then listens about one step from it (up, down, or the
// same place, wrapping to the other end of its range at an edge) and answers
// whoever calls near there. ListeningPattern fits that step, and how widely
// the answered stations scatter around it, to the latest marks, and weighs
// the fit against a DX that listens anywhere in its range. Only a fit that
// explains the marks clearly better gives a prediction; otherwise it says
// there is none. Pure computation; one owner thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dsp/pile.h"

namespace varnel {

enum class ListenHabit {
    none,   // too few marks (or too old) to say anything
    stays,  // near the station last worked
    up,     // a step above it each QSO
    down,   // a step below it
    jumps,  // no pattern the marks show: anywhere
};
std::string_view listen_habit_name(ListenHabit h);

// Where to call for the next report over.
struct ListenPrediction {
    double t = 0.0;         // stream time of the latest mark it follows, s
    double fa = 0.0;        // absolute frequency where the DX should listen, Hz
    double lo = 0.0;        // the interval around it, Hz
    double hi = 0.0;        //
    double step_hz = 0.0;   // how far the DX moves per QSO: > 0 up, < 0 down
    double width_hz = 0.0;  // how widely its answers scatter (Laplace width), Hz
    ListenHabit habit = ListenHabit::stays;

    bool operator==(const ListenPrediction&) const = default;
};

struct ListenJudgement {
    ListenHabit habit = ListenHabit::none;
    std::optional<ListenPrediction> next;  // only with a usable pattern
    int marks = 0;                         // marks the judgement rests on
    double gain = 0.0;  // how much better the fit explains them than a DX anywhere, nats a QSO
};

class ListeningPattern {
  public:
    static constexpr std::size_t KEEP = 10;      // the latest marks fitted
    static constexpr int MIN_MARKS = 4;          // fewer: no pattern
    static constexpr double FORGET_S = 900.0;    // marks older than this are dropped
    static constexpr double STALE_S = 300.0;     // no prediction this long after the last mark
    static constexpr double MIN_STEP_HZ = 60.0;  // a step smaller than this is staying
    static constexpr double MAX_STEP_HZ = 600.0;
    static constexpr double STEP_GRID_HZ = 20.0;
    static constexpr double MIN_RANGE_HZ = 4500.0;  // a random DX listens over at least this
    static constexpr double GAIN_PER_MARK = 0.35;   // nats a transition must gain over random
    static constexpr double MIN_GAIN = 2.0;         // ... and all of them together (odds of 7)
    static constexpr double MOVE_GAIN = 1.0;        // nats a step must gain over staying
    static constexpr double OUTLIER = 0.05;         // share of answers anywhere in the range
    static constexpr double WRAP_CHANCE = 0.15;     // a wrap to the other end, per QSO
    static constexpr double MAX_HALF_HZ = 200.0;    // the interval: ± 1.5 widths, within these
    static constexpr double MIN_HALF_HZ = 120.0;
    static constexpr double MIN_PERIOD_S = 5.0;  // the QSO period is taken within these
    static constexpr double MAX_PERIOD_S = 120.0;
    static constexpr int MAX_STEPS_AHEAD = 3;  // more QSOs without a mark: no prediction

    // A mark decided by the pile reading (in order of time).
    void add(const CheckedMark& m);
    // The judgement at stream time now_s: computed when a mark came or aged
    // out since the last call, otherwise the one before.
    const ListenJudgement& judge(double now_s);
    void reset();

    // How much a mark counts: confirmed and found marks fully, the others less.
    static double weight(MarkFrom from);

  private:
    struct Mark {
        double t, fa, w;
    };
    // What a fit found, from which the prediction for any number of QSOs
    // ahead is placed.
    struct Model {
        bool usable = false;
        ListenHabit habit = ListenHabit::none;
        double step = 0.0, width = 0.0;
        bool wrapped = false;  // a wrap at an edge was seen
        double lo_edge = 0.0, hi_edge = 0.0;
        double period_s = 0.0;               // between two QSOs
        double base_fa = 0.0, base_t = 0.0;  // the mark the prediction steps from
        double last_t = 0.0;                 // the latest mark's time
    };
    void fit();
    ListenPrediction place(int steps) const;

    std::vector<Mark> marks_;  // newest last, at most KEEP
    Model model_;
    ListenJudgement cached_;
    bool dirty_ = true;
    bool stale_ = false;
    int steps_ = -1;  // QSOs ahead of the base mark in cached_.next (0: none, -1: not placed)
};

}  // namespace varnel
