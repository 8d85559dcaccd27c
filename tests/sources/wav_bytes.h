#pragma once
// Hand-built RIFF WAVE files for the parser and playback tests.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::wavtest {

using Bytes = std::string;

inline void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A chunk: id, body size (the body's own, or `declared` when given), body,
// and the pad byte after an odd body. A declared size larger than the body
// makes a file shorter than its header says.
inline Bytes chunk(std::string_view id, const Bytes& body,
                   std::optional<std::uint32_t> declared = std::nullopt) {
    Bytes b(id);
    put32(b, declared ? *declared : static_cast<std::uint32_t>(body.size()));
    b += body;
    if (!declared && body.size() % 2 == 1) b.push_back('\0');
    return b;
}

// A fmt body of `size` bytes (at least 16). When size >= 26 the SubFormat's
// first two bytes sit at offset 24.
inline Bytes fmt_body(std::uint32_t tag, std::uint32_t channels, std::uint32_t rate,
                      std::uint32_t align, std::uint32_t bits, std::size_t size = 16,
                      std::uint32_t subformat = 0) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    b.resize(size, '\0');
    if (size >= 26) {
        b[24] = static_cast<char>(subformat & 0xFF);
        b[25] = static_cast<char>(subformat >> 8);
    }
    return b;
}

// An auxi body of `size` bytes with the centre at 32-35 and the A/D rate at
// 36-39, as far as the size allows.
inline Bytes auxi_body(std::uint32_t center_hz, std::size_t size = 40, std::uint32_t adc_hz = 0) {
    Bytes b(32, '\0');
    put32(b, center_hz);
    put32(b, adc_hz);
    b.resize(size, '\0');
    return b;
}

inline Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes body = "WAVE";
    for (const auto& c : chunks) body += c;
    Bytes b = "RIFF";
    put32(b, static_cast<std::uint32_t>(body.size()));
    return b + body;
}

// Interleaved s16 frames: frame i holds I = i and Q = -i.
inline Bytes ramp16(int frames) {
    Bytes b;
    for (int i = 0; i < frames; ++i) {
        put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(i)));
        put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(-i)));
    }
    return b;
}

}  // namespace varnel::wavtest
