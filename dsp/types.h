#pragma once
// Products of the engine, shared with the rest of the program.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

using cf = std::complex<float>;

// One waterfall row: stream time of its last frame (s) and nbins_out levels,
// lowest frequency first.
struct WaterfallRow {
    double t = 0.0;
    std::vector<std::uint8_t> levels;
};

// One decoded word. t: stream time of its first key-down (s, 0.01);
// f: offset of its bin from the centre (Hz, 0.1); fa: absolute frequency,
// set by the Hub at the flush.
struct WordEvent {
    double t = 0.0;
    double f = 0.0;
    std::string w;
    bool dx = false;
    double fa = 0.0;
};

// One listen mark: t = end of the DX over + 0.4 s; f as for words.
struct ListenEvent {
    double t = 0.0;
    double f = 0.0;
    double fa = 0.0;
};

// DX audio at the engine's arate, signed 16-bit.
using AudioBlock = std::vector<std::int16_t>;

// What the engine knows of a word besides its record: the keying speed of
// its channel and how far its bin's peak stands over the noise. Kept apart
// from WordEvent, which is exactly what the clients receive.
struct WordTraits {
    double wpm = 0.0;     // words per minute, from the channel's dot length
    double snr_db = 0.0;  // peak over noise floor of the word's bin, dB
};

// What take() hands over, in this order.
struct Products {
    std::vector<WaterfallRow> rows;
    std::vector<AudioBlock> audio;
    std::vector<WordEvent> words;
    std::vector<ListenEvent> listen;
    std::vector<WordTraits> traits;  // one per word, index for index
};

}  // namespace varnel
