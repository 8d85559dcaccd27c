#pragma once
// A batch's boolean mask (act or strong) as columns: one 64-bit word per bin,
// bit i set when the bin holds in frame i of the batch (a batch has at most
// 64 frames). What a stage asks of a mask is a bin's run of frames: the
// decoder's transitions, the DX bin's over, the listen counts and rises; as
// a column each of these is a few word operations.
#include <cstdint>
#include <span>
#include <vector>

namespace varnel {

using MaskColumns = std::span<const std::uint64_t>;

// The columns of a frame-major m x nfft mask of 0/1 bytes (only the lowest
// bit of each byte is read); frames after the 64th are not taken.
inline std::vector<std::uint64_t> mask_columns(std::span<const std::uint8_t> frame_major, int m,
                                               int nfft) {
    std::vector<std::uint64_t> cols(static_cast<std::size_t>(nfft), 0);
    for (int i = 0; i < m && i < 64; ++i)
        for (int k = 0; k < nfft; ++k)
            cols[k] |=
                static_cast<std::uint64_t>(frame_major[static_cast<std::size_t>(i) * nfft + k] & 1)
                << i;
    return cols;
}

// Set bits of a word, in plain integer steps: std::popcount becomes a library
// call where the baseline instruction set has no population count, and these
// steps also vectorise over arrays of words.
inline std::uint32_t bit_count(std::uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0fu;
    return (x * 0x01010101u) >> 24;
}
inline std::uint32_t bit_count(std::uint64_t x) {
    return bit_count(static_cast<std::uint32_t>(x)) +
           bit_count(static_cast<std::uint32_t>(x >> 32));
}

// Whether the column holds in frame i.
inline bool holds(std::uint64_t column, int i) {
    return (column >> i) & 1;
}

}  // namespace varnel
