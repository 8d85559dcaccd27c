#pragma once
// The amateur bands from 160 m to 10 m, their presets and the band memories
// kept in the settings under "memorie".
#include <array>
#include <optional>
#include <string>

#include "web/json.h"

namespace varnel {

struct Band {
    const char* name;        // wavelength in metres
    long long lower, upper;  // band edges, Hz
    long long centro, dx;    // presets, Hz
};

inline constexpr std::array<Band, 9> BANDS{{
    {"160", 1810000, 2000000, 1830000, 1824000},
    {"80", 3500000, 3800000, 3525000, 3505000},
    {"40", 7000000, 7200000, 7025000, 7005000},
    {"30", 10100000, 10150000, 10125000, 10105000},
    {"20", 14000000, 14350000, 14035000, 14025000},
    {"17", 18068000, 18168000, 18085000, 18075000},
    {"15", 21000000, 21450000, 21035000, 21025000},
    {"12", 24890000, 24990000, 24905000, 24895000},
    {"10", 28000000, 29700000, 28035000, 28025000},
}};

// Band whose edges, widened by 50 kHz on each side, hold hz (both ends inside).
const Band* band_of(double hz);
const Band* band_named(const std::string& name);

// The band of the DX, else the band of the centre; a missing or zero value
// counts as 0 Hz and lies in no band.
std::optional<std::string> current_band(std::optional<double> dx, std::optional<double> center);

// The memory stored for a band when there is one and it is not empty.
const Json* stored_memory(const Json& cfg, const std::string& band);

// The "bands" member of the cfg message: for every band, in table order, its
// stored memory exactly as stored, or its preset with "pred": true.
Json bands_member(const Json& cfg);

}  // namespace varnel
