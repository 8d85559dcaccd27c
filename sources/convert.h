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

// One value per whole group of three bytes (signed 24-bit little-endian,
// divided by 2^23); a trailing remainder of one or two bytes is dropped.
std::vector<float> unpack24(std::span<const std::uint8_t> raw);

// Decodes the values, drops an odd last one, pairs them as I, Q.
// An unknown format code throws varnel::Error naming the code.
IqBlock to_complex(std::span<const std::uint8_t> raw, std::string_view fmt);

// Bytes of one real value of a format (2, 3, 4, 4); throws for unknown codes.
int bytes_per_value(std::string_view fmt);

}  // namespace varnel
