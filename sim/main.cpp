// varnel-sim: writes an IQ recording of a simulated band (noise, a DX working
// split and its callers) for the demo, the tests and the accuracy benchmark,
// with its ground truth beside it. Equal arguments give an equal file, byte
// for byte. Without --preset it writes the small fixed band of the first
// version, which older tests rely on.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sim/demo.h"
#include "sim/receiver.h"
#include "sim/scenario.h"
#include "sim/truth.h"
#include "sim/wav_writer.h"

namespace {

// Samples rendered per pass, which bounds the buffer whatever the duration.
constexpr std::size_t BLOCK = 8192;

// The band noise has a seed apart from the plan's, so that the two never
// share a sequence.
std::uint64_t noise_seed(std::uint64_t seed) {
    // XOR with a constant other than zero never gives the seed back, and different seeds stay
    // different.
    return seed ^ 0xA5A5F00DCAFEBEEFull;
}

}  // namespace

// Returns 0 on success, 2 for arguments that are refused and 1 for an exception while rendering or
// writing.
int main(int argc, char** argv) {
    using namespace varnel::sim;
    CLI::App app{"Scrive una registrazione IQ simulata (rumore, un DX in split e chi lo chiama)",
                 "varnel-sim"};
    std::string out;
    double seconds = 30.0;
    int rate = 96000;
    std::string format = "s16";
    double centro_khz = 14025.0;
    std::uint64_t seed = 1;
    std::string preset_name, truth_path;
    double dx_khz = 0.0;
    app.add_option("--out", out, "file WAV da scrivere")->required();
    // Some option pointers are kept because count() tells whether the user gave the option, which
    // a variable holding a default cannot show.
    auto* o_preset = app.add_option("--preset", preset_name, "scenario di pile-up")
                         ->check(CLI::IsMember(preset_names()));
    app.add_option("--truth", truth_path, "file JSON della verità (richiede --preset)")
        ->needs(o_preset);
    auto* o_dx = app.add_option("--dx", dx_khz, "frequenza del DX (kHz, default il centro)")
                     ->check(CLI::Range(0.0, 4294967.295))
                     ->needs(o_preset);
    app.add_option("--seconds", seconds, "durata in secondi")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
    auto* o_rate = app.add_option("--rate", rate, "frequenza di campionamento (Hz)")
                       ->check(CLI::Range(16000, 10000000))
                       ->capture_default_str();
    app.add_option("--format", format, "formato dei campioni")
        ->check(CLI::IsMember({"s16", "s24", "s32", "f32"}))
        ->capture_default_str();
    // The upper limit is 4294967295 Hz, the largest value that fits the 32-bit centre frequency
    // passed to the writer.
    app.add_option("--centro", centro_khz, "frequenza centrale (kHz)")
        ->check(CLI::Range(0.0, 4294967.295))
        ->capture_default_str();
    app.add_option("--seed", seed, "seme del generatore")->capture_default_str();
    std::string habit;
    auto* o_habit = app.add_option("--habit", habit,
                                   "dove ascolta il DX a ogni QSO (default quella dello scenario)")
                        ->check(CLI::IsMember({"stays", "up", "down", "jumps"}))
                        ->needs(o_preset);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its own status is dropped in favour of 2.
        app.exit(e);
        return 2;
    }

    ScenarioConfig cfg;
    if (o_preset->count()) {
        cfg = preset(preset_name);
        if (o_habit->count()) cfg.habit = habit_from_name(habit);
        // Without --rate the preset's rate replaces the default of 96000. The next line copies the
        // rate in force back, so that plan and file agree.
        if (!o_rate->count()) rate = static_cast<int>(cfg.rate_hz);
        cfg.rate_hz = rate;
        // Rounded to whole hertz, like the centre below, so that kHz fractions leave no residue in
        // the comparison.
        cfg.dx_hz = std::nearbyint((o_dx->count() ? dx_khz : centro_khz) * 1000.0);
        // The pile-up must be heard whole: the DX and every calling frequency.
        const double lo = cfg.dx_hz, hi = cfg.dx_hz + cfg.spread_hz.hi;
        const double c = std::nearbyint(centro_khz * 1000.0);
        // The farther end of the pile-up, plus 200 Hz of margin, must stay below half the rate. At
        // 16000 Hz around the DX itself, the highest calling offset must be under 7800 Hz.
        if (std::max(std::abs(lo - c), std::abs(hi - c)) + 200.0 >= rate / 2.0) {
            std::fprintf(stderr,
                         "varnel-sim: il pile-up (%.3f ... %.3f kHz) non sta nella banda di "
                         "%d Hz attorno a %.3f kHz\n",
                         lo / 1000.0, hi / 1000.0, rate, c / 1000.0);
            return 2;
        }
        // Unrelated signals stay inside the band the preset is laid out for.
        cfg.others_span_hz = std::min(cfg.others_span_hz, rate / 2.0 - 2000.0);
    }

    try {
        // The dereference relies on the option check, which lets only the four listed names
        // through.
        const auto fmt = *parse_sample_format(format);
        const auto center_hz = static_cast<std::uint32_t>(std::nearbyint(centro_khz * 1000.0));
        const auto total = static_cast<std::uint64_t>(std::nearbyint(seconds * rate));
        // Tested before a writer exists, so a recording that is too long is refused before output
        // starts.
        if (total > WavWriter::max_frames(fmt)) {
            std::fprintf(stderr,
                         "varnel-sim: %.0f s a %d Hz in %s non stanno in un file WAV (4 GiB)\n",
                         seconds, rate, format.c_str());
            return 2;
        }
        if (!o_preset->count()) {
            // The fixed band has no plan to draw, so the seed goes to the noise unchanged.
            Band band = demo_band(rate, seed);
            WavWriter writer(out, fmt, static_cast<std::uint32_t>(rate), center_hz);
            std::vector<cf> buf;
            for (std::uint64_t done = 0; done < total;) {
                // The last block is cut to what is left: 30 s at 96 kHz is 2880000 samples, that
                // is 351 full blocks and one of 4608.
                buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, total - done)));
                band.generate(buf);
                writer.write(buf);
                done += buf.size();
            }
            // Closed inside the try and before the summary, so an exception from it is reported
            // instead of a success line.
            writer.close();
            std::fprintf(stderr,
                         "varnel-sim: %s \u00b7 %.3f s \u00b7 %d Hz \u00b7 %s \u00b7 centro %.3f "
                         "kHz \u00b7 %zu stazioni \u00b7 seme %llu\n",
                         out.c_str(), static_cast<double>(total) / rate, rate, format.c_str(),
                         center_hz / 1000.0, band.stations().size(),
                         static_cast<unsigned long long>(seed));
            return 0;
        }
        // The plan takes the seed itself and the noise the derived one. Both objects are built
        // before the writer, so an exception from them comes before output starts.
        Receiver rx(Scenario(cfg, seed), rate, center_hz, noise_seed(seed));
        WavWriter writer(out, fmt, static_cast<std::uint32_t>(rate), center_hz);
        std::vector<cf> buf;
        for (std::uint64_t done = 0; done < total;) {
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, total - done)));
            rx.generate(buf);
            writer.write(buf);
            done += buf.size();
        }
        writer.close();
        // Taken from the whole number of samples, not from --seconds: 1.00001 s at 96 kHz becomes
        // 96001 samples, or 1.0000104 s.
        const double duration = static_cast<double>(total) / rate;
        // The truth is written only after the recording has been closed without an exception.
        if (!truth_path.empty())
            write_truth(truth_path, cfg,
                        {static_cast<double>(center_hz), double(rate), duration, seed});
        std::fprintf(stderr,
                     "varnel-sim: %s \u00b7 %s \u00b7 %.3f s \u00b7 %d Hz \u00b7 %s \u00b7 centro "
                     "%.3f kHz \u00b7 DX %s a %.3f kHz \u00b7 seme %llu\n",
                     out.c_str(), cfg.name.c_str(), duration, rate, format.c_str(),
                     center_hz / 1000.0, rx.scenario().dx_call().c_str(), cfg.dx_hz / 1000.0,
                     static_cast<unsigned long long>(seed));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnel-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
