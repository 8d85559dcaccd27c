// Engine throughput: Engine::feed on a simulated band fed in blocks of 2048
// samples like the WAV source, and beside it the bare windowed transforms and
// magnitudes of the same frames, the work the engine cannot avoid. Ends with
// one line per rate:
//   speed: fs=RATE feed_over_fft=R x_realtime=X
// R = cost of feed / cost of the bare transforms, X = seconds of IQ per
// second of CPU. Google Benchmark options apply (e.g. --benchmark_min_time=0.1).
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "dsp/audio.h"
#include "dsp/engine.h"
#include "dsp/fft.h"
#include "dsp/window.h"
#include "sim/band.h"

namespace {

using varnel::cf;

constexpr std::size_t BLOCK = 2048;  // IQ pairs per block, as the WAV source sends
constexpr double SECONDS = 4.0;      // of IQ per benchmark iteration
constexpr int STATIONS = 12;
constexpr double NARROWEST_BW = 50.0;  // the audio filter's most expensive width

// Noise and STATIONS keyed CW signals across the band, 20 ... 40 dB above the
// noise in 500 Hz, 18 ... 35 WPM, sending calls and reports over and over.
std::vector<cf> make_band(double fs) {
    static const char* texts[] = {"CQ DL1ABC", "5NN TU", "R5NN OK2XY", "IK4AAA 599",
                                  "G3ZZZ 5NN", "UP 2",   "QRZ?",       "TU EA8DX"};
    constexpr double NOISE_DBFS_HZ = -100.0;
    varnel::sim::Band band(fs, NOISE_DBFS_HZ, 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> off(-0.45 * fs, 0.45 * fs), wpm(18.0, 35.0),
        snr(20.0, 40.0);
    for (int i = 0; i < STATIONS; ++i) {
        varnel::sim::CwStationConfig st;
        st.name = "S" + std::to_string(i);
        st.messages = {texts[i % 8]};
        st.offset_hz = off(rng);
        st.wpm = wpm(rng);
        st.level_dbfs = varnel::sim::level_for_snr(NOISE_DBFS_HZ, snr(rng));
        st.start_s = 0.1 * i;
        st.gap_s = 0.4;
        st.repeat = true;
        band.add(st);
    }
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
    varnel::Engine engine(fs, 0.1 * fs);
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
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(iq.size()) / fs, benchmark::Counter::kIsIterationInvariantRate);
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
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames * shape.hop) / fs,
                           benchmark::Counter::kIsIterationInvariantRate);
}

void audio(benchmark::State& state, double fs) {
    const std::vector<cf>& iq = band(fs);
    varnel::DxAudio dx(fs);
    dx.set_bw(NARROWEST_BW);
    std::vector<varnel::AudioBlock> out;
    for (auto _ : state) {
        for (std::size_t i = 0; i < iq.size(); i += BLOCK) {
            const std::size_t n = std::min(BLOCK, iq.size() - i);
            dx.process({iq.data() + i, n}, 0.1 * fs, out);
            out.clear();
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(iq.size()) / fs, benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps CPU seconds per second of IQ of every finished benchmark.
class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> cost;  // CPU s per IQ s

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            const std::string name = r.run_name.function_name;
            const auto it = iq_seconds().find(name);
            if (it == iq_seconds().end()) continue;
            cost[name] = r.cpu_accumulated_time / static_cast<double>(r.iterations) / it->second;
        }
    }
};

void add(const std::string& name, void (*fn)(benchmark::State&, double), double fs,
         double seconds) {
    iq_seconds()[name] = seconds;
    benchmark::RegisterBenchmark(name.c_str(), fn, fs)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    const double rates[] = {96000.0, 250000.0};
    for (double fs : rates) {
        const varnel::Engine shape(fs);
        const double iq_s = static_cast<double>(band(fs).size()) / fs;
        const double frames = static_cast<double>((band(fs).size() - shape.nfft) / shape.hop + 1);
        add(fmt::format("feed/{:.0f}", fs), feed, fs, iq_s);
        add(fmt::format("fft/{:.0f}", fs), bare_fft, fs, frames * shape.hop / fs);
        add(fmt::format("audio_bw50/{:.0f}", fs), audio, fs, iq_s);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("fftw: %s\n", varnel::fftw_version().c_str());
    auto cost = [&](const std::string& name) {
        const auto it = collector.cost.find(name);
        return it == collector.cost.end() ? 0.0 : it->second;
    };
    for (double fs : rates) {
        const double a = cost(fmt::format("audio_bw50/{:.0f}", fs));
        const double f = cost(fmt::format("feed/{:.0f}", fs));
        if (a > 0.0 && f > 0.0) std::printf("audio: fs=%.0f bw=50 share_of_feed=%.3f\n", fs, a / f);
    }
    for (double fs : rates) {
        const double f = cost(fmt::format("feed/{:.0f}", fs));
        const double b = cost(fmt::format("fft/{:.0f}", fs));
        if (f > 0.0 && b > 0.0)
            std::printf("speed: fs=%.0f feed_over_fft=%.2f x_realtime=%.1f\n", fs, f / b, 1.0 / f);
    }
    return 0;
}
