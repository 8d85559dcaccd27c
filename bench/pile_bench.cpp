// What the pile-up reading adds to the DSP thread: the engine fed a
// simulated pile-up (a varnel-sim preset) in blocks of 2048 samples as the
// WAV source sends them, and its products handed to a PileReader every
// 50 ms of stream, as the Hub's flush does. Both timed in process CPU time.
//
//   varnel-bench-pile [--preset contest] [--rate 250000] [--seconds 120]
//
// Prints
//   pile: preset=P fs=RATE seconds=S engine_cpu_s=E pile_cpu_s=R pile_share_pct=X
//         words=N marks=M listed=L
//   pattern: cpu_s=C share_pct=Y predictions=K fit_us=F
// with X = 100 R / E, the stage's cost beside the engine's; the pattern of
// where the DX listens likewise (judged at every flush, fitted at every
// mark), and F the CPU time of one fit of its ten latest marks.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "dsp/engine.h"
#include "dsp/pattern.h"
#include "dsp/pile.h"
#include "dsp/rounding.h"
#include "sim/receiver.h"
#include "sim/scenario.h"

namespace {

double cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    std::string preset = "contest";
    double fs = 250000.0, seconds = 120.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--preset"))
            preset = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rate"))
            fs = std::stod(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::stod(argv[i + 1]);
        else {
            std::fprintf(stderr, "uso: varnel-bench-pile [--preset P] [--rate HZ] [--seconds S]\n");
            return 2;
        }
    }
    using namespace varnel;
    const sim::ScenarioConfig cfg = sim::preset(preset);
    // The DX a fifth of the way up from the lower edge: its window fits.
    const double center = cfg.dx_hz + 0.3 * fs;
    sim::Receiver rx(sim::Scenario(cfg, 1), fs, center, 2);
    Engine engine(fs, cfg.dx_hz - center);
    PileReader pile;
    ListeningPattern pattern;
    std::optional<ListenPrediction> said;
    double pattern_cpu = 0.0;
    std::size_t predictions = 0;

    constexpr std::size_t BLOCK = 2048;
    const auto flush_samples = static_cast<std::size_t>(fs * 0.05);
    std::vector<cf> iq(BLOCK);
    Products pend;
    double engine_cpu = 0.0, pile_cpu = 0.0;
    std::size_t since_flush = 0, words = 0, marks = 0, listed = 0;
    const auto total = static_cast<std::size_t>(fs * seconds);
    for (std::size_t done = 0; done < total; done += BLOCK) {
        rx.generate(iq);
        double c0 = cpu_s();
        engine.feed(iq);
        Products p = engine.take();
        engine_cpu += cpu_s() - c0;
        for (auto& w : p.words) pend.words.push_back(std::move(w));
        for (auto& t : p.traits) pend.traits.push_back(t);
        for (auto& l : p.listen) pend.listen.push_back(l);
        since_flush += BLOCK;
        if (since_flush < flush_samples) continue;
        since_flush = 0;
        c0 = cpu_s();
        for (auto& w : pend.words) w.fa = round_decimals(center + w.f, 1);
        for (auto& l : pend.listen) l.fa = round_decimals(center + l.f, 1);
        pile.feed(pend.words, pend.traits, pend.listen,
                  {engine.t(), center, cfg.dx_hz, engine.up_lo, engine.up_hi, engine.binhz});
        const std::vector<CheckedMark> decided = pile.take_marks();
        marks += decided.size();
        if (pile.take_changed()) listed = pile.callers().size();
        pile_cpu += cpu_s() - c0;
        c0 = cpu_s();
        for (const CheckedMark& m : decided) pattern.add(m);
        const auto& next = pattern.judge(engine.t()).next;
        if (next != said) {
            said = next;
            predictions += next.has_value();
        }
        pattern_cpu += cpu_s() - c0;
        words += pend.words.size();
        pend = Products{};
    }
    std::printf(
        "%s\n",
        fmt::format("pile: preset={} fs={:.0f} seconds={:.0f} engine_cpu_s={:.3f} "
                    "pile_cpu_s={:.4f} pile_share_pct={:.3f} words={} marks={} listed={}",
                    preset, fs, seconds, engine_cpu, pile_cpu,
                    engine_cpu > 0 ? 100.0 * pile_cpu / engine_cpu : 0.0, words, marks, listed)
            .c_str());
    // One fit: a climb of ten marks, one more mark each time.
    ListeningPattern fit;
    constexpr int FITS = 2000;
    double fit_cpu = 0.0;
    for (int i = 0; i < FITS; ++i) {
        CheckedMark m;
        m.t = 20.0 * i;
        m.fa = cfg.dx_hz + 1000.0 + 200.0 * (i % 20) + 37.0 * ((i * 7) % 5 - 2);
        m.from = MarkFrom::confirmed;
        fit.add(m);
        const double c0 = cpu_s();
        fit.judge(m.t + 1.0);
        fit_cpu += cpu_s() - c0;
    }
    std::printf("%s\n",
                fmt::format("pattern: cpu_s={:.4f} share_pct={:.4f} predictions={} "
                            "fit_us={:.1f}",
                            pattern_cpu, engine_cpu > 0 ? 100.0 * pattern_cpu / engine_cpu : 0.0,
                            predictions, 1e6 * fit_cpu / FITS)
                    .c_str());
    return 0;
}
