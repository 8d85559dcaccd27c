/*
 * Synthesises test IQ: seeded Gaussian noise with on-off keyed Morse carriers added on top. Each
 * station's text becomes key-down intervals in dot units, which are scaled to seconds by its speed
 * and repeated until the buffer ends. A second generator draws a random but repeatable list of
 * stations that can be passed in as input. Nothing is shared between calls except the constant
 * Morse table.
 */
#include "band.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <random>

namespace varnel::bench {

namespace {

const std::map<char, const char*>& morse() {
    static const std::map<char, const char*> table = {
        {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},  {'D', "-.."},   {'E', "."},
        {'F', "..-."},  {'G', "--."},   {'H', "...."},  {'I', ".."},    {'J', ".---"},
        {'K', "-.-"},   {'L', ".-.."},  {'M', "--"},    {'N', "-."},    {'O', "---"},
        {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},   {'S', "..."},   {'T', "-"},
        {'U', "..-"},   {'V', "...-"},  {'W', ".--"},   {'X', "-..-"},  {'Y', "-.--"},
        {'Z', "--.."},  {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"},
        {'4', "....-"}, {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."},
        {'9', "----."}, {'/', "-..-."}, {'?', "..--.."}};
    return table;
}

// Key-down intervals in dot units for one pass of the text, and its length.
std::vector<std::pair<int, int>> keying(const std::string& text, int& units) {
    std::vector<std::pair<int, int>> marks;
    int t = 0;
    for (char c : text) {
        if (c == ' ') {
            t += 4;  // 3 after the letter already, 7 in all
            continue;
        }
        auto it = morse().find(c);
        // Characters without a code, lowercase letters included, are dropped and take up no time.
        if (it == morse().end()) continue;
        for (const char* e = it->second; *e; ++e) {
            const int len = *e == '.' ? 1 : 3;
            marks.emplace_back(t, t + len);
            t += len + 1;
        }
        // The last element already added one unit of silence, so this completes the three-unit
        // letter gap.
        t += 2;
    }
    units = t + 4;
    return marks;
}

}  // namespace

std::vector<std::complex<float>> make_band(double fs, double seconds, double noise_rms,
                                           const std::vector<CwStation>& stations,
                                           std::uint32_t seed) {
    const auto n = static_cast<std::size_t>(fs * seconds);
    std::vector<std::complex<double>> acc(n);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, noise_rms);
    // The noise is drawn before any station is added, so the same seed and length give the same
    // noise whatever the stations.
    for (auto& v : acc) v = {gauss(rng), gauss(rng)};

    const double edge = 0.005;
    for (const CwStation& st : stations) {
        int units = 0;
        const auto marks = keying(st.text, units);
        // PARIS is 50 dot units long, so a dot lasts 60 / (50 wpm) seconds: 50 ms at 24 WPM.
        const double dot = 1.2 / st.wpm;
        const double period = units * dot;
        const double w = 2.0 * std::numbers::pi * st.off_hz / fs;
        // units is at least 4 even for an empty text, so with a positive finite speed start always
        // advances.
        for (double start = 0.0; start * fs < n; start += period) {
            for (const auto& [a, b] : marks) {
                const double t0 = start + a * dot;
                const double t1 = start + b * dot;
                const auto j0 = static_cast<std::size_t>(std::ceil(t0 * fs));
                // The fall begins at key-up, so the mark runs one edge past t1; the buffer's end
                // cuts it short.
                const auto j1 = std::min(n, static_cast<std::size_t>(std::ceil((t1 + edge) * fs)));
                for (std::size_t j = j0; j < j1; ++j) {
                    const double t = j / fs;
                    const double up = std::min(1.0, (t - t0) / edge);
                    const double down = t < t1 ? 1.0 : 1.0 - (t - t1) / edge;
                    const double x = std::clamp(std::min(up, down), 0.0, 1.0);
                    const double env = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
                    // The phase follows the absolute sample index, so a carrier stays coherent
                    // from one mark to the next.
                    acc[j] += st.amplitude * env * std::polar(1.0, w * static_cast<double>(j));
                }
            }
        }
    }
    std::vector<std::complex<float>> out(n);
    for (std::size_t j = 0; j < n; ++j) out[j] = std::complex<float>(acc[j]);
    return out;
}

std::vector<CwStation> busy_band(double fs, int n, std::uint32_t seed) {
    static const char* texts[] = {"CQ DL1ABC", "5NN TU", "R5NN OK2XY", "IK4AAA 599",
                                  "G3ZZZ 5NN", "UP 2",   "QRZ?",       "TU EA8DX"};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> off(-0.45 * fs, 0.45 * fs);
    std::uniform_real_distribution<double> wpm(18.0, 35.0);
    std::uniform_real_distribution<double> db(20.0, 40.0);
    std::vector<CwStation> out;
    for (int i = 0; i < n; ++i) {
        // Noise of rms 0.01 per component lies near 0.01 sqrt(2 nfft 0.375)
        // in one bin; a carrier A gives A nfft / 2. Levels are per bin.
        const double nfft = std::max(1024.0, std::exp2(std::ceil(std::log2(fs / 47.0))));
        // At 96000 Hz nfft is 2048 and noise_bin about 0.39, so a 20 dB station gets an amplitude
        // near 0.0038.
        const double noise_bin = 0.01 * std::sqrt(2.0 * nfft * 0.375);
        const double amp = noise_bin * std::pow(10.0, db(rng) / 20.0) / (nfft / 2.0);
        // The level is drawn first, then offset and speed; reordering the draws changes the band a
        // seed gives.
        out.push_back({off(rng), wpm(rng), amp, texts[i % 8]});
    }
    return out;
}

}  // namespace varnel::bench
