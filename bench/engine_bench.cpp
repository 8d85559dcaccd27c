// Engine throughput: Engine::feed on a busy simulated band (a DX working
// split, 25 callers in its listening window and 14 other stations across the
// band: 40 keyed signals) fed in blocks of 2048 samples like the WAV source,
// and beside it the bare windowed transforms and magnitudes of the same
// frames, the work the engine cannot avoid. CPU time is the whole process's,
// so work the engine hands to its helper thread counts too.
//
// Prints per rate (96000, 250000, 2000000 Hz):
//   rate: fs=RATE feed_ms=F fft_ms=B feed_over_fft=R x_realtime=X wall_x_realtime=W
// F and B: CPU milliseconds per second of IQ; R = F / B; X = seconds of IQ per
// CPU second; W = seconds of IQ per wall-clock second. Ends with one line per
// rate:
//   speed: fs=RATE feed_over_fft=R x_realtime=X
// Each benchmark runs three times, interleaved with the others at random, and
// the quickest run counts, which keeps the figures steady on a busy machine.
// Google Benchmark options apply (e.g. --benchmark_min_time=2,
// --benchmark_repetitions=5).
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/runner.h"
#include "dsp/audio.h"
#include "dsp/engine.h"
#include "dsp/fft.h"
#include "dsp/window.h"
#include "sim/band.h"

namespace {

using varnel::cf;

constexpr std::size_t BLOCK = 2048;  // IQ pairs per block, as the WAV source sends
constexpr double SECONDS = 4.0;      // of IQ per benchmark iteration
constexpr double NOISE_DBFS_HZ = -105.0;
constexpr int CALLERS = 25;            // in the DX's listening window
constexpr int OTHERS = 14;             // anywhere in the band
constexpr double NARROWEST_BW = 50.0;  // the audio filter's most expensive width

double dx_offset(double fs) {
    return 0.05 * fs;
}

varnel::sim::CwStationConfig station(std::vector<std::string> messages, double off_hz, double wpm,
                                     double snr_db, double start_s, double gap_s) {
    return varnel::sim::keyed_station(std::move(messages), off_hz, wpm, snr_db, start_s, gap_s,
                                      NOISE_DBFS_HZ);
}

std::vector<cf> make_band(double fs) {
    static const char* calls[] = {"DL1ABC", "K3LR",  "JA1XYZ", "OH2BH",
                                  "G4ABC",  "9A1AA", "S51ABC", "W1AW/4"};
    static const char* texts[] = {"CQ TEST DL1ABC", "5NN TU", "R5NN OK2XY", "IK4AAA 599",
                                  "G3ZZZ 5NN",      "QRZ UP", "TU EA8DX",   "CQ CQ DE K3LR"};
    varnel::sim::Band band(fs, NOISE_DBFS_HZ, 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> wpm(18.0, 38.0), snr(10.0, 35.0), start(0.0, 1.0),
        gap(0.3, 1.5), anywhere(-0.45 * fs, 0.45 * fs), jitter(-100.0, 100.0);
    const double dx = dx_offset(fs);
    band.add(station({"CQ UP", "W1AW 5NN", "TU UP", "DL1ABC 5NN TU"}, dx, 28, 25, 0.2, 1.5));
    for (int i = 0; i < CALLERS; ++i)
        band.add(station({calls[i % 8]}, dx + 500.0 + 380.0 * i + jitter(rng), wpm(rng), snr(rng),
                         start(rng), gap(rng)));
    for (int i = 0; i < OTHERS; ++i)
        band.add(station({texts[i % 8]}, anywhere(rng), wpm(rng), snr(rng), start(rng), gap(rng)));
    std::vector<cf> iq(static_cast<std::size_t>(fs * SECONDS));
    band.generate(iq);
    return iq;
}

const std::vector<cf>& band(double fs) {
    static std::map<double, std::vector<cf>> cache;
    auto it = cache.find(fs);
    if (it == cache.end()) it = cache.emplace(fs, make_band(fs)).first;
    return it->second;
}

// Seconds of IQ that one iteration of each benchmark covers.
std::map<std::string, double>& iq_seconds() {
    static std::map<std::string, double> m;
    return m;
}

void feed(benchmark::State& state, double fs) {
    const std::vector<cf>& iq = band(fs);
    varnel::Engine engine(fs, dx_offset(fs));
    engine.set_bw(NARROWEST_BW);
    std::size_t rows = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < iq.size(); i += BLOCK) {
            const std::size_t n = std::min(BLOCK, iq.size() - i);
            engine.feed({iq.data() + i, n});
            varnel::Products p = engine.take();
            rows += p.rows.size();
        }
    }
    benchmark::DoNotOptimize(rows);
}

void bare_fft(benchmark::State& state, double fs) {
    const std::vector<cf>& iq = band(fs);
    const varnel::Engine shape(fs);
    varnel::FrameFft fft(varnel::hann(shape.nfft));
    std::vector<float> mag(static_cast<std::size_t>(varnel::Engine::BATCH) * shape.nfft);
    const std::size_t frames = (iq.size() - shape.nfft) / shape.hop + 1;
    for (auto _ : state) {
        for (std::size_t f = 0; f < frames; f += varnel::Engine::BATCH) {
            const int m =
                static_cast<int>(std::min<std::size_t>(varnel::Engine::BATCH, frames - f));
            fft.magnitudes(iq.data() + f * shape.hop, shape.hop, m, mag.data());
            benchmark::DoNotOptimize(mag.data());
        }
    }
}

void audio(benchmark::State& state, double fs) {
    const std::vector<cf>& iq = band(fs);
    varnel::DxAudio dx(fs);
    dx.set_bw(NARROWEST_BW);
    std::vector<varnel::AudioBlock> out;
    for (auto _ : state) {
        for (std::size_t i = 0; i < iq.size(); i += BLOCK) {
            const std::size_t n = std::min(BLOCK, iq.size() - i);
            dx.process({iq.data() + i, n}, dx_offset(fs), out);
            out.clear();
        }
    }
}

// Keeps CPU and wall seconds per second of IQ of every finished benchmark.
class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> cpu;   // CPU s per IQ s
    std::map<std::string, double> wall;  // wall s per IQ s

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            const std::string name = r.run_name.function_name;
            const auto it = iq_seconds().find(name);
            if (it == iq_seconds().end()) continue;
            // Of several repetitions the quickest, the one least disturbed by
            // whatever else the machine was doing.
            const double per_iteration = it->second * static_cast<double>(r.iterations);
            const double c = r.cpu_accumulated_time / per_iteration;
            const double w = r.real_accumulated_time / per_iteration;
            if (!cpu.count(name) || c < cpu[name]) cpu[name] = c;
            if (!wall.count(name) || w < wall[name]) wall[name] = w;
        }
    }
};

void add(const std::string& name, void (*fn)(benchmark::State&, double), double fs,
         double seconds) {
    iq_seconds()[name] = seconds;
    benchmark::RegisterBenchmark(name.c_str(), fn, fs)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    const double rates[] = {96000.0, 250000.0, 2000000.0};
    for (double fs : rates) {
        const varnel::Engine shape(fs);
        const double iq_s = static_cast<double>(band(fs).size()) / fs;
        const double frames = static_cast<double>((band(fs).size() - shape.nfft) / shape.hop + 1);
        add(fmt::format("feed/{:.0f}", fs), feed, fs, iq_s);
        add(fmt::format("fft/{:.0f}", fs), bare_fft, fs, frames * shape.hop / fs);
        add(fmt::format("audio_bw50/{:.0f}", fs), audio, fs, iq_s);
    }
    Collector collector;
    if (!varnel::bench::run_benchmarks(argc, argv, collector)) return 1;

    std::printf("fftw: %s\n", varnel::fftw_version().c_str());
    auto get = [](const std::map<std::string, double>& m, const std::string& name) {
        const auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    };
    for (double fs : rates) {
        const double a = get(collector.cpu, fmt::format("audio_bw50/{:.0f}", fs));
        const double f = get(collector.cpu, fmt::format("feed/{:.0f}", fs));
        if (a > 0.0 && f > 0.0) std::printf("audio: fs=%.0f bw=50 share_of_feed=%.3f\n", fs, a / f);
    }
    for (double fs : rates) {
        const std::string feed_name = fmt::format("feed/{:.0f}", fs);
        const double f = get(collector.cpu, feed_name);
        const double b = get(collector.cpu, fmt::format("fft/{:.0f}", fs));
        const double w = get(collector.wall, feed_name);
        if (f > 0.0 && b > 0.0 && w > 0.0)
            std::printf(
                "rate: fs=%.0f feed_ms=%.2f fft_ms=%.2f feed_over_fft=%.2f x_realtime=%.1f "
                "wall_x_realtime=%.1f\n",
                fs, 1000.0 * f, 1000.0 * b, f / b, 1.0 / f, 1.0 / w);
    }
    for (double fs : rates) {
        const double f = get(collector.cpu, fmt::format("feed/{:.0f}", fs));
        const double b = get(collector.cpu, fmt::format("fft/{:.0f}", fs));
        if (f > 0.0 && b > 0.0)
            std::printf("speed: fs=%.0f feed_over_fft=%.2f x_realtime=%.1f\n", fs, f / b, 1.0 / f);
    }
    return 0;
}
