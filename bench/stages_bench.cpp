// Cost of each stage of the engine, at 250000 Hz with 40 keyed signals and
// a DX working split: where the time of a feed goes beside the transforms.
//
// The engine runs once on the band, one batch per feed, and every batch's
// stage inputs (masks, statistics, times) are kept, with the magnitudes of
// the first batches. Each stage is then timed alone on those inputs, and
// Engine::feed is timed on the same IQ in blocks of 2048 samples like the WAV
// source. Ends with one line per stage:
//   stage: fs=250000 name=NAME ms_per_s=C share_of_fft=S
// C: CPU milliseconds per second of IQ; S = C / that of the bare windowed
// transforms and magnitudes (name=fft). A stage timed alone reads its inputs
// from memory rather than from the cache the transforms just filled, so the
// stages cost more here than inside the feed and do not add up to it; they
// show where the time goes and whether a change helped. Then, for the two per-channel stages,
//   stage: fs=250000 name=NAME share_of_rest=S
// S = stage cost / (feed cost - cost of both stages): what the stage adds to
// the engine without it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/runner.h"
#include "dsp/audio.h"
#include "dsp/decoder.h"
#include "dsp/engine.h"
#include "dsp/fft.h"
#include "dsp/listen.h"
#include "dsp/spectral_stats.h"
#include "dsp/waterfall.h"
#include "dsp/window.h"
#include "sim/band.h"

namespace {

using varnel::cf;

constexpr double FS = 250000.0;
constexpr double SECONDS = 12.0;
constexpr double NOISE = -110.0;  // dBFS in 1 Hz
constexpr double DX_OFF = 1500.0;
constexpr int CALLERS = 39;  // with the DX, 40 keyed signals
constexpr std::size_t BLOCK = 2048;
constexpr int MAG_BATCHES = 30;        // batches whose magnitudes are kept (3 s)
constexpr double NARROWEST_BW = 50.0;  // the audio filter's most expensive width

std::vector<cf> make_iq() {
    varnel::sim::Band band(FS, NOISE, 3);
    auto add = [&](std::vector<std::string> msgs, double off, double wpm, double snr, double start,
                   double gap) {
        band.add(varnel::sim::keyed_station(std::move(msgs), off, wpm, snr, start, gap, NOISE));
    };
    add({"CQ UP", "W1AW 5NN", "TU UP", "DL1ABC 5NN TU"}, DX_OFF, 28, 25, 0.2, 1.5);
    const char* calls[] = {"W1AW",  "DL1ABC",  "K3LR",  "JA1XYZ",
                           "OH2BH", "G4ABC/P", "9A1AA", "S51ABC"};
    for (int i = 0; i < CALLERS; ++i) {
        // Spread over both sides of the centre, 2.9 kHz apart, 18 ... 38 WPM.
        const double off = (i % 2 ? -1.0 : 1.0) * (3000.0 + 2900.0 * (i / 2)) + 37.0 * i;
        add({calls[i % 8]}, off, 18 + (i * 7) % 21, 12 + (i * 5) % 20, 0.1 * (i % 10),
            0.5 + 0.1 * (i % 7));
    }
    std::vector<cf> iq(static_cast<std::size_t>(SECONDS * FS));
    band.generate(iq);
    return iq;
}

const std::vector<cf>& iq() {
    static const std::vector<cf> v = make_iq();
    return v;
}

// What the two stages see in one batch.
struct BatchIn {
    int m;
    double tA;
    int dx_k;
    std::vector<std::uint64_t> act, strong;  // columns
    std::vector<float> duty_f, avg, duty;
};

// Magnitudes of the first MAG_BATCHES batches, m frames each, frame-major,
// frames as far apart as the engine keeps them.
std::vector<std::vector<float>> batch_mags;
std::ptrdiff_t mag_stride() {
    static const std::ptrdiff_t stride = varnel::Engine(FS).nfft + 16;
    return stride;
}
int frames_of(const std::vector<float>& mag) {
    return static_cast<int>(static_cast<std::ptrdiff_t>(mag.size()) / mag_stride());
}

// One batch per feed: the first block makes exactly one batch of 40 frames
// and leaves nfft - hop samples, and each further 40 hops make one more.
const std::vector<BatchIn>& batches() {
    static const std::vector<BatchIn> v = [] {
        std::vector<BatchIn> out;
        varnel::Engine eng(FS, DX_OFF);
        const std::size_t first = eng.nfft - eng.hop + 40 * eng.hop;
        const std::size_t step = 40 * eng.hop;
        const auto& x = iq();
        for (std::size_t at = 0; at < x.size();) {
            const std::size_t n = std::min(at == 0 ? first : step, x.size() - at);
            const auto before = eng.frame_no();
            eng.feed({x.data() + at, n});
            at += n;
            if (eng.frame_no() == before) continue;
            if (batch_mags.size() < MAG_BATCHES) {
                // The frames of this batch, transformed again outside the engine.
                static varnel::FrameFft fft(varnel::hann(eng.nfft));
                const int m = eng.stats().frames();
                std::vector<float> mag(static_cast<std::size_t>(m) * mag_stride());
                for (int i = 0; i < m; ++i)
                    fft.magnitudes(x.data() + static_cast<std::size_t>(before + i) * eng.hop,
                                   eng.hop, 1, mag.data() + i * mag_stride());
                batch_mags.push_back(std::move(mag));
            }
            const auto& s = eng.stats();
            BatchIn b;
            b.m = s.frames();
            b.tA = static_cast<double>(before * eng.hop) / eng.fs + (eng.nfft / 2) / eng.fs;
            b.dx_k = eng.dx_k;
            b.act.assign(s.act().begin(), s.act().end());
            b.strong.assign(s.strong().begin(), s.strong().end());
            b.duty_f = s.duty_f;
            b.avg = s.avg;
            b.duty = s.duty;
            out.push_back(std::move(b));
            eng.take();
        }
        return out;
    }();
    return v;
}

// The DX words each batch's decoding gave, for replaying the listen stage.
std::vector<std::vector<std::string>> dx_words_per_batch;

void run_decoder(varnel::CwDecoder& dec, const BatchIn& b, std::size_t& words) {
    constexpr double dt = 1.0 / varnel::Engine::FRAMES_PER_S;
    dec.update_channels(b.tA + b.m * dt, b.duty_f, b.avg, b.dx_k);
    dec.decode(varnel::MaskColumns(b.act), b.m, b.tA, dt);
    words += dec.out_words.size();
    dec.out_words.clear();
}

void decoder(benchmark::State& state) {
    const auto& bs = batches();
    const varnel::Engine shape(FS);
    std::size_t words = 0;
    for (auto _ : state) {
        varnel::CwDecoder dec(shape.nfft, shape.binhz);
        for (const BatchIn& b : bs) {
            run_decoder(dec, b, words);
            dec.dx_words.clear();
        }
    }
    benchmark::DoNotOptimize(words);
}

void listen(benchmark::State& state) {
    const auto& bs = batches();
    const varnel::Engine shape(FS, DX_OFF);
    if (dx_words_per_batch.empty()) {
        varnel::CwDecoder dec(shape.nfft, shape.binhz);
        std::size_t words = 0;
        for (const BatchIn& b : bs) {
            run_decoder(dec, b, words);
            dx_words_per_batch.push_back(std::move(dec.dx_words));
            dec.dx_words.clear();
        }
    }
    constexpr double dt = 1.0 / varnel::Engine::FRAMES_PER_S;
    std::vector<std::uint8_t> col(varnel::Engine::BATCH);
    std::size_t marks = 0;
    for (auto _ : state) {
        varnel::ListenDetector ld(shape.nfft, shape.binhz);
        for (std::size_t j = 0; j < bs.size(); ++j) {
            const BatchIn& b = bs[j];
            ld.add_dx_words(dx_words_per_batch[j]);
            const std::uint64_t dx = b.act[b.dx_k] & b.strong[b.dx_k];
            for (int i = 0; i < b.m; ++i) col[i] = varnel::holds(dx, i);
            ld.dx_track({col.data(), static_cast<std::size_t>(b.m)}, b.tA, dt);
            ld.listen_accumulate(varnel::MaskColumns(b.strong), b.m, b.tA, dt,
                                 varnel::ListenParams{b.duty, DX_OFF, 150.0, 10000.0});
            marks += ld.out_listen.size();
            ld.out_listen.clear();
        }
    }
    state.counters["marks_per_pass"] =
        benchmark::Counter(static_cast<double>(marks), benchmark::Counter::kAvgIterations);
}

// Seconds of IQ that the kept magnitudes cover.
double mag_seconds() {
    double frames = 0.0;
    for (const auto& m : batch_mags) frames += frames_of(m);
    return frames / varnel::Engine::FRAMES_PER_S;
}

void fft(benchmark::State& state) {
    const varnel::Engine shape(FS);
    varnel::FrameFft f(varnel::hann(shape.nfft));
    std::vector<float> mag(static_cast<std::size_t>(varnel::Engine::BATCH) * shape.nfft);
    const auto& x = iq();
    for (auto _ : state) {
        for (std::size_t b = 0; b < batch_mags.size(); ++b) {
            const int m = frames_of(batch_mags[b]);
            f.magnitudes(x.data() + b * varnel::Engine::BATCH * shape.hop, shape.hop, m,
                         mag.data());
            benchmark::DoNotOptimize(mag.data());
        }
    }
}

void stats(benchmark::State& state) {
    const varnel::Engine shape(FS);
    for (auto _ : state) {
        varnel::SpectralStats s(shape.nfft);
        for (const auto& mag : batch_mags) s.update(mag.data(), mag_stride(), frames_of(mag), 5.0);
        benchmark::DoNotOptimize(s.nf.data());
    }
}

void waterfall(benchmark::State& state) {
    const varnel::Engine shape(FS);
    std::vector<varnel::WaterfallRow> rows;
    constexpr double dt = 1.0 / varnel::Engine::FRAMES_PER_S;
    for (auto _ : state) {
        varnel::Waterfall w(shape.nfft, shape.pool);
        double t = 0.0;
        for (const auto& mag : batch_mags) {
            for (int i = 0; i < frames_of(mag); ++i) {
                w.accumulate(mag.data() + i * mag_stride(), 1, t, dt, rows);
                t += dt;
            }
        }
        rows.clear();
    }
}

void audio(benchmark::State& state) {
    const auto& x = iq();
    const std::size_t n = static_cast<std::size_t>(mag_seconds() * FS);
    std::vector<varnel::AudioBlock> out;
    for (auto _ : state) {
        varnel::DxAudio a(FS);
        a.set_bw(NARROWEST_BW);
        for (std::size_t i = 0; i < n; i += BLOCK) {
            a.process({x.data() + i, std::min(BLOCK, n - i)}, DX_OFF, out);
            out.clear();
        }
    }
}

void feed(benchmark::State& state) {
    const auto& x = iq();
    std::size_t words = 0, marks = 0;
    for (auto _ : state) {
        varnel::Engine eng(FS, DX_OFF);
        for (std::size_t i = 0; i < x.size(); i += BLOCK) {
            eng.feed({x.data() + i, std::min(BLOCK, x.size() - i)});
            varnel::Products p = eng.take();
            words += p.words.size();
            marks += p.listen.size();
        }
    }
    state.counters["words_per_pass"] =
        benchmark::Counter(static_cast<double>(words), benchmark::Counter::kAvgIterations);
    state.counters["marks_per_pass"] =
        benchmark::Counter(static_cast<double>(marks), benchmark::Counter::kAvgIterations);
}

class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> cpu;  // CPU s per iteration, the quickest repetition

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            const double c = r.cpu_accumulated_time / static_cast<double>(r.iterations);
            const std::string name = r.run_name.function_name;
            if (!cpu.count(name) || c < cpu[name]) cpu[name] = c;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    batches();  // built before any timing
    benchmark::RegisterBenchmark("feed/250000", feed)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fft/250000", fft)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("stats/250000", stats)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("waterfall/250000", waterfall)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("audio_bw50/250000", audio)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decoder/250000", decoder)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("listen/250000", listen)->Unit(benchmark::kMillisecond);
    Collector c;
    if (!varnel::bench::run_benchmarks(argc, argv, c)) return 1;

    const double f = c.cpu["feed/250000"], d = c.cpu["decoder/250000"], l = c.cpu["listen/250000"];
    // Per second of IQ: feed, decoder and listen ran on all SECONDS, the
    // others on the kept batches.
    const double ms = mag_seconds();
    const std::pair<const char*, double> per_s[] = {{"fft", c.cpu["fft/250000"] / ms},
                                                    {"stats", c.cpu["stats/250000"] / ms},
                                                    {"waterfall", c.cpu["waterfall/250000"] / ms},
                                                    {"audio_bw50", c.cpu["audio_bw50/250000"] / ms},
                                                    {"decoder", d / SECONDS},
                                                    {"listen", l / SECONDS},
                                                    {"feed", f / SECONDS}};
    const double fft_s = per_s[0].second;
    for (const auto& [name, v] : per_s)
        if (v > 0.0 && fft_s > 0.0)
            std::printf("stage: fs=250000 name=%s ms_per_s=%.3f share_of_fft=%.3f\n", name,
                        1000.0 * v, v / fft_s);
    if (f > 0.0 && d > 0.0 && l > 0.0 && f > d + l) {
        std::printf("stage: fs=250000 name=decoder share_of_rest=%.3f\n", d / (f - d - l));
        std::printf("stage: fs=250000 name=listen share_of_rest=%.3f\n", l / (f - d - l));
        std::printf("feed: fs=250000 x_realtime=%.1f\n", SECONDS / f);
    }
    return 0;
}
