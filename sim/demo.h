#pragma once
// The band that varnel-sim writes: a DX working split just above the centre
// and a handful of callers a few kHz higher, over white noise.
#include <cstdint>
#include <vector>

#include "sim/band.h"

namespace varnel::sim {

// Band noise, dBFS in 1 Hz: -78 dBFS in 500 Hz, about 30 dB above the
// rounding noise of 16-bit samples at 96 kHz.
constexpr double DEMO_NOISE_DBFS_PER_HZ = -105.0;

// Stations of the demo band; every offset lies within ±5 kHz of the centre,
// so any rate from 16 kHz up holds them.
std::vector<CwStationConfig> demo_stations();

// The demo band at a sample rate: noise from seed plus demo_stations().
Band demo_band(double fs_hz, std::uint64_t seed);

}  // namespace varnel::sim
