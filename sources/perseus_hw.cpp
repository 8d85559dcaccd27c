/*
 * Turns rates and frequencies into the values the receiver is driven with, and reads the FPGA keys
 * from their text file. The numeric functions are pure: they depend on their arguments and the
 * constant tables alone. control_frame() builds on tuning_word(), while read_fpga_key() is the one
 * that touches the disk and reports failure by throwing.
 */
#include "sources/perseus_hw.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/error.h"

namespace varnel {

const PerseusRate* find_rate(long long nominal) {
    // The pointer leads into the constant table, so it stays valid and nobody frees it.
    for (const auto& r : RATES)
        if (r.nominal == nominal) return &r;
    return nullptr;
}

int preselector_for(long long hz) {
    // Upper limits (exclusive) of filters 0 to 9; filter 10 above them.
    static constexpr long long LIMITS[] = {1'700'000,  2'100'000, 3'000'000,  4'200'000,
                                           6'000'000,  8'400'000, 12'000'000, 17'000'000,
                                           24'000'000, 32'000'000};
    int filter = 0;
    // 7'000'000 passes five limits and stops at 8'400'000: filter 5. A frequency equal to a limit
    // belongs to the next filter, so 2'100'000 gives 2.
    for (long long limit : LIMITS) {
        if (hz < limit) return filter;
        ++filter;
    }
    return filter;
}

std::uint32_t tuning_word(double hz) {
    constexpr double TWO32 = 4294967296.0;
    // nearbyint rounds halves to even in the default rounding mode; fmod
    // keeps the modulo exact and defined for any frequency, negative or huge.
    double w = std::fmod(std::nearbyint(hz / ADC_CLK * TWO32), TWO32);
    // fmod keeps the sign of its first operand, and casting a negative double to unsigned is
    // undefined. -20 MHz gives -2^30 and becomes 0xC0000000.
    if (w < 0) w += TWO32;
    return static_cast<std::uint32_t>(w);
}

std::array<std::uint8_t, 5> control_frame(std::uint8_t ctl, double hz) {
    const std::uint32_t w = tuning_word(hz);
    return {ctl, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
}

std::size_t input_buffer_bytes(double fs) {
    // At 96153.8 Hz, 30 ms are 2.8 times 1024 pairs, rounded to 3: 18432 bytes. The floor of 1
    // keeps a very low rate from giving an empty buffer.
    const double k = std::nearbyint(fs * 0.03 / 1024.0);
    return 6144 * static_cast<std::size_t>(k < 1.0 ? 1.0 : k);
}

// ---------------------------------------------------------------- FPGA keys

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

FpgaKey read_fpga_key(const std::filesystem::path& folder, const std::string& bitstream) {
    std::ifstream f(folder / FPGA_KEYS_FILE, std::ios::binary);
    if (!f)
        throw Error(fmt::format("Manca il file delle chiavi FPGA {} nella cartella {}",
                                FPGA_KEYS_FILE, folder.string()));
    std::string line;
    while (std::getline(f, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::string name, digits, extra;
        // The first line with this name decides: if its key is malformed the function throws and
        // looks no further.
        if (!(in >> name) || name != bitstream) continue;
        in >> digits;
        FpgaKey key{};
        // The length is checked before the loop indexes the digits, and a third word on the line
        // makes the key invalid.
        bool ok = digits.size() == 16 && !(in >> extra);
        for (std::size_t i = 0; ok && i < key.size(); ++i) {
            const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        if (!ok)
            throw Error(fmt::format(
                "Chiave FPGA non valida per {}.sbs nel file {}: servono 16 cifre esadecimali",
                bitstream, FPGA_KEYS_FILE));
        return key;
    }
    throw Error(fmt::format("Nessuna chiave FPGA per {}.sbs nel file {} della cartella {}",
                            bitstream, FPGA_KEYS_FILE, folder.string()));
}

}  // namespace varnel
