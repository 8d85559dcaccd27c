// varnel-sim: writes an IQ recording of a simulated band (noise, a DX working
// split and its callers) for the demo and the tests. Equal arguments give an
// equal file, byte for byte.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sim/demo.h"
#include "sim/wav_writer.h"

namespace {

constexpr std::size_t BLOCK = 8192;

}  // namespace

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
    app.add_option("--out", out, "file WAV da scrivere")->required();
    app.add_option("--seconds", seconds, "durata in secondi")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
    app.add_option("--rate", rate, "frequenza di campionamento (Hz)")
        ->check(CLI::Range(16000, 10000000))
        ->capture_default_str();
    app.add_option("--format", format, "formato dei campioni")
        ->check(CLI::IsMember({"s16", "s24", "s32", "f32"}))
        ->capture_default_str();
    app.add_option("--centro", centro_khz, "frequenza centrale (kHz)")
        ->check(CLI::Range(0.0, 4294967.295))
        ->capture_default_str();
    app.add_option("--seed", seed, "seme del generatore")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    try {
        const auto fmt = *parse_sample_format(format);
        const auto center_hz = static_cast<std::uint32_t>(std::nearbyint(centro_khz * 1000.0));
        const auto total = static_cast<std::uint64_t>(std::nearbyint(seconds * rate));
        if (total > WavWriter::max_frames(fmt)) {
            std::fprintf(stderr,
                         "varnel-sim: %.0f s a %d Hz in %s non stanno in un file WAV (4 GiB)\n",
                         seconds, rate, format.c_str());
            return 2;
        }
        Band band = demo_band(rate, seed);
        WavWriter writer(out, fmt, static_cast<std::uint32_t>(rate), center_hz);
        std::vector<cf> buf;
        for (std::uint64_t done = 0; done < total;) {
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, total - done)));
            band.generate(buf);
            writer.write(buf);
            done += buf.size();
        }
        writer.close();
        std::fprintf(stderr,
                     "varnel-sim: %s \u00b7 %.3f s \u00b7 %d Hz \u00b7 %s \u00b7 centro %.3f kHz "
                     "\u00b7 %zu stazioni \u00b7 seme %llu\n",
                     out.c_str(), static_cast<double>(total) / rate, rate, format.c_str(),
                     center_hz / 1000.0, band.stations().size(),
                     static_cast<unsigned long long>(seed));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnel-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
