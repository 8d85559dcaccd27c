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

// Whether the column holds in frame i.
inline bool holds(std::uint64_t column, int i) {
    return (column >> i) & 1;
}

}  // namespace varnel
