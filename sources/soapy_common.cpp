// The parts of the SoapySDR source that need no SoapySDR: the rate choice,
// the command helpers and the thread's life.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sources/soapy.h"

namespace varnel {

double closest_rate(double wanted, const std::vector<RateRange>& ranges) {
    double best = wanted, best_dist = std::numeric_limits<double>::infinity();
    for (const RateRange& r : ranges) {
        // Skips inverted ranges and, through the negation, those with a NaN bound.
        if (!(r.max >= r.min)) continue;
        double c = std::clamp(wanted, r.min, r.max);
        if (r.step > 0 && r.max > r.min) {
            // Steps count from the minimum. In 100 to 1120 with step 400, a wanted 1120 rounds to
            // 1300, beyond the maximum, and drops back to 900.
            c = r.min + std::round((c - r.min) / r.step) * r.step;
            if (c > r.max) c -= r.step;
        }
        const double d = std::abs(c - wanted);
        // Strictly less, so the earlier range wins a tie.
        if (d < best_dist) best = c, best_dist = d;
    }
    return best;
}

// config is declared first and so initialised first: the other members read it, not the moved-from
// cfg.
Soapy::Soapy(SoapyConfig cfg, OnIq on_iq, OnStatus on_status, OnRate on_rate)
    : config(std::move(cfg)),
      lo(static_cast<long long>(config.lo_hz)),
      rate_wanted(config.rate_hz),
      swap_iq(config.swap_iq),
      center(config.lo_hz),
      on_iq_(std::move(on_iq)),
      on_status_(std::move(on_status)),
      on_rate_(std::move(on_rate)) {}

Soapy::~Soapy() {
    if (!thread_.joinable()) return;
    stop();
    thread_.join();
}

void Soapy::start() {
    if (started_) return;
    // Never reset, so a source that was stopped cannot be started again.
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void Soapy::show_gui() {
    on_status_("I ricevitori SoapySDR non hanno una finestra propria: usa i comandi della pagina");
}

bool Soapy::wait_closed(std::chrono::milliseconds timeout) const {
    // Without a start nobody would set closed_, hence the first test.
    return !started_ || closed_.wait_for(timeout);
}

void Soapy::fail_once(const std::string& text) {
    // Only direct repeats are held back: A, A, B, A is told as A, B, A.
    if (text == last_failure_) return;
    last_failure_ = text;
    on_status_(text);
}

}  // namespace varnel
