#pragma once
// What the ExtIO library hands over: its hardware type codes and their
// sample formats, the rates it may run at, and its fixed text buffers.
#include <array>
#include <cstddef>
#include <string>

#include "sources/convert.h"

namespace varnel {

struct ExtioType {
    int code;          // hardware type code reported by InitHW
    SampleFormat fmt;  // sample format of its data blocks
    int pair_bytes;    // bytes of one IQ pair
};
inline constexpr std::array<ExtioType, 4> TYPES{{
    {3, SampleFormat::s16, 4},
    {5, SampleFormat::s24, 6},
    {6, SampleFormat::s32, 8},
    {7, SampleFormat::f32, 8},
}};
const ExtioType* find_type(int code);

// Rates an ExtIO library may run at, for snapping a measured rate (Hz).
inline constexpr std::array<double, 9> KNOWN_RATES{48077,  95238,  96154,   125000, 192308,
                                                   250000, 500000, 1000000, 2000000};

// The known rate nearest to a measured one (the lower on a tie), or 0 when
// the measure is 1000 samples/s or less, which is no stream at all.
double nearest_known_rate(double measured);

// Zero-terminated 8-bit text from a fixed buffer, as UTF-8 with every byte
// that is not part of a valid sequence dropped.
std::string text_from_buffer(const char* buf, std::size_t size);

}  // namespace varnel
