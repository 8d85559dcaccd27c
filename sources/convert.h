#pragma once
// Raw interleaved I/Q bytes to IQ blocks, for the four sample formats
// "s16", "s24", "s32" (little-endian integers scaled to full scale 1.0)
// and "f32" (IEEE single, unscaled).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sources/iq.h"

namespace varnel {

// The sample formats of recordings and receivers. Parsed once where a code
// enters (a file header, a library's type code), never per block.
enum class SampleFormat { s16, s24, s32, f32 };

// "s16", "s24", "s32", "f32"; anything else throws varnel::Error naming it.
SampleFormat parse_sample_format(std::string_view code);
// The code of a format, as status texts show it.
const char* format_name(SampleFormat fmt);

// One value per whole group of three bytes (signed 24-bit little-endian,
// divided by 2^23); a trailing remainder of one or two bytes is dropped.
std::vector<float> unpack24(std::span<const std::uint8_t> raw);

// Decodes the values, drops an odd last one, pairs them as I, Q.
IqBlock to_complex(std::span<const std::uint8_t> raw, SampleFormat fmt);

// Bytes of one real value of a format (2, 3, 4, 4).
int bytes_per_value(SampleFormat fmt);

}  // namespace varnel
