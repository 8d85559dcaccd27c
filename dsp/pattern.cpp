#include "dsp/pattern.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace varnel {

std::string_view listen_habit_name(ListenHabit h) {
    switch (h) {
        case ListenHabit::none:
            return "none";
        case ListenHabit::stays:
            return "stays";
        case ListenHabit::up:
            return "up";
        case ListenHabit::down:
            return "down";
        case ListenHabit::jumps:
            return "jumps";
    }
    return "none";
}

double ListeningPattern::weight(MarkFrom from) {
    switch (from) {
        case MarkFrom::confirmed:
            return 1.0;
        case MarkFrom::call:
            return 0.8;
        case MarkFrom::rise:
            return 0.5;
    }
    return 0.5;
}

void ListeningPattern::add(const CheckedMark& m) {
    if (!std::isfinite(m.t) || !std::isfinite(m.fa)) return;
    marks_.push_back({m.t, m.fa, weight(m.from)});
    if (marks_.size() > KEEP) marks_.erase(marks_.begin());
    dirty_ = true;
}

void ListeningPattern::reset() {
    marks_.clear();
    cached_ = {};
    model_ = {};
    dirty_ = true;
    stale_ = false;
    steps_ = -1;
}

const ListenJudgement& ListeningPattern::judge(double now_s) {
    const auto old = std::remove_if(marks_.begin(), marks_.end(),
                                    [&](const Mark& m) { return now_s - m.t > FORGET_S; });
    if (old != marks_.end()) {
        marks_.erase(old, marks_.end());
        dirty_ = true;
    }
    const bool stale = marks_.empty() || now_s - marks_.back().t > STALE_S;
    if (stale != stale_) {
        stale_ = stale;
        dirty_ = true;
    }
    if (dirty_) {
        fit();
        steps_ = -1;  // placed again below
        dirty_ = false;
    }
    // The next over is one QSO after the base mark, or more once the QSO
    // period has passed without a mark.
    const int steps =
        model_.usable && !stale_
            ? 1 + static_cast<int>(std::max(0.0, now_s - model_.base_t) / model_.period_s)
            : 0;
    if (steps != steps_) {
        steps_ = steps;
        cached_.habit = stale_ ? ListenHabit::none : model_.habit;
        cached_.next.reset();
        if (steps > 0 && steps <= MAX_STEPS_AHEAD) cached_.next = place(steps);
    }
    return cached_;
}

namespace {

// The Laplace widths tried for the scatter of the answers, Hz.
constexpr std::array<double, 12> WIDTHS = {60.0,  80.0,  100.0, 130.0, 160.0, 200.0,
                                           250.0, 320.0, 400.0, 500.0, 630.0, 800.0};

struct Fit {
    double ll = -std::numeric_limits<double>::infinity();
    double step = 0.0, width = 0.0;
    bool wrapped = false;
};

}  // namespace

// Each mark after the first is modelled as the one before it plus the step,
// give or take a Laplace scatter; a transition may instead be a wrap to the
// other end of the range the marks span (rarely), or an answer anywhere
// (an outlier). The best step and width are compared with a DX listening
// uniformly over the range.
void ListeningPattern::fit() {
    model_ = {};
    cached_ = {};
    cached_.marks = static_cast<int>(marks_.size());
    if (cached_.marks < MIN_MARKS) return;

    // The QSO period: the middle interval between marks. A longer gap
    // holds more than one QSO whose over left no mark.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < marks_.size(); ++i) gaps.push_back(marks_[i].t - marks_[i - 1].t);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double period = std::clamp(gaps[gaps.size() / 2], MIN_PERIOD_S, MAX_PERIOD_S);
    auto qsos = [&](std::size_t i) {
        return std::max(1.0, std::round((marks_[i].t - marks_[i - 1].t) / period));
    };

    double lo_edge = marks_.front().fa, hi_edge = lo_edge;
    for (const Mark& m : marks_) {
        lo_edge = std::min(lo_edge, m.fa);
        hi_edge = std::max(hi_edge, m.fa);
    }
    const double range = std::max(MIN_RANGE_HZ, hi_edge - lo_edge + 2.0 * MAX_HALF_HZ);
    const double uniform = 1.0 / range;

    double total_w = 0.0;
    for (std::size_t i = 1; i < marks_.size(); ++i)
        total_w += std::min(marks_[i - 1].w, marks_[i].w);
    const double null_ll = total_w * std::log(uniform);

    auto evaluate = [&](double step, double width) {
        Fit f;
        f.step = step;
        f.width = width;
        f.ll = 0.0;
        for (std::size_t i = 1; i < marks_.size(); ++i) {
            const double prev = marks_[i - 1].fa, x = marks_[i].fa;
            const double w = std::min(marks_[i - 1].w, marks_[i].w);
            const double expect = prev + qsos(i) * step;
            double lap = std::exp(-std::abs(x - expect) / width) / (2.0 * width);
            // A climb that went past the top lands near the bottom, and a
            // descent past the bottom near the top.
            if (step > 0.0 && x < prev - range / 4.0) {
                const double land = lo_edge + std::max(0.0, expect - hi_edge);
                const double wrap =
                    WRAP_CHANCE * std::exp(-std::abs(x - land) / width) / (2.0 * width);
                if (wrap > lap) {
                    lap = wrap;
                    f.wrapped = true;
                }
            } else if (step < 0.0 && x > prev + range / 4.0) {
                const double land = hi_edge - std::max(0.0, lo_edge - expect);
                const double wrap =
                    WRAP_CHANCE * std::exp(-std::abs(x - land) / width) / (2.0 * width);
                if (wrap > lap) {
                    lap = wrap;
                    f.wrapped = true;
                }
            }
            f.ll += w * std::log((1.0 - OUTLIER) * lap + OUTLIER * uniform);
        }
        return f;
    };

    Fit stay, move;
    for (double width : WIDTHS) {
        Fit f = evaluate(0.0, width);
        if (f.ll > stay.ll) stay = f;
        for (double s = MIN_STEP_HZ; s <= MAX_STEP_HZ + 1e-9; s += STEP_GRID_HZ) {
            for (double step : {s, -s}) {
                Fit g = evaluate(step, width);
                if (g.ll > move.ll) move = g;
            }
        }
    }
    const Fit& best = move.ll > stay.ll + MOVE_GAIN ? move : stay;
    if (total_w > 0.0) cached_.gain = (best.ll - null_ll) / total_w;
    if (total_w <= 0.0 || cached_.gain < GAIN_PER_MARK || best.ll - null_ll < MIN_GAIN) {
        cached_.habit = model_.habit = ListenHabit::jumps;
        return;
    }

    model_.usable = true;
    model_.habit = best.step > 0.0   ? ListenHabit::up
                   : best.step < 0.0 ? ListenHabit::down
                                     : ListenHabit::stays;
    model_.step = best.step;
    model_.width = best.width;
    model_.wrapped = best.wrapped;
    model_.lo_edge = lo_edge;
    model_.hi_edge = hi_edge;
    model_.period_s = period;
    model_.last_t = marks_.back().t;
    // From the latest mark; an unconfirmed latest mark far off the pattern
    // is passed over for the one before it.
    const Mark& last = marks_.back();
    const Mark& before = marks_[marks_.size() - 2];
    const bool off =
        std::abs(last.fa - (before.fa + qsos(marks_.size() - 1) * best.step)) > 4.0 * best.width;
    const Mark& base = last.w < 1.0 && off ? before : last;
    model_.base_fa = base.fa;
    model_.base_t = base.t;
    cached_.habit = model_.habit;
}

ListenPrediction ListeningPattern::place(int steps) const {
    const Model& m = model_;
    double at = m.base_fa + steps * m.step;
    // Past an edge the DX is seen to wrap at, it starts again from the other.
    if (m.wrapped && m.step > 0.0 && at > m.hi_edge + m.width)
        at = m.lo_edge + std::max(0.0, at - m.hi_edge - m.width);
    if (m.wrapped && m.step < 0.0 && at < m.lo_edge - m.width)
        at = m.hi_edge - std::max(0.0, m.lo_edge - m.width - at);
    const double half = std::clamp(1.5 * m.width, MIN_HALF_HZ, MAX_HALF_HZ);
    ListenPrediction p;
    p.t = m.last_t;
    p.fa = std::round(at * 10.0) / 10.0;
    p.lo = std::round((at - half) * 10.0) / 10.0;
    p.hi = std::round((at + half) * 10.0) / 10.0;
    p.step_hz = m.step;
    p.width_hz = m.width;
    p.habit = m.habit;
    return p;
}

}  // namespace varnel
