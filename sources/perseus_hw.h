#pragma once
// The Perseus receiver itself: its clock, control bits, sampling rates and
// their FPGA bitstreams and keys, the preselector, the tuning word and the
// control frame, and the size of its input buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace varnel {

inline constexpr double ADC_CLK = 80'000'000.0;  // Hz: reference of the tuning word

// Bits of the control byte.
inline constexpr std::uint8_t FIFOEN = 1;    // data flow from the receiver on
inline constexpr std::uint8_t DITHER = 2;    // ADC dither on
inline constexpr std::uint8_t GAINHIGH = 4;  // preamplifier on

struct PerseusRate {
    long long nominal;      // Hz: the key of the table, what the page offers
    const char* bitstream;  // FPGA bitstream: this name plus ".sbs" in the folder
    double actual;          // Hz: what the bitstream really delivers, ADC_CLK / n
};

// Every actual rate is the ADC clock divided by a whole number.
inline constexpr std::array<PerseusRate, 5> RATES{{
    {48000, "perseus48k24v31", ADC_CLK / 1664},
    {96000, "perseus96k24v31", ADC_CLK / 832},
    {125000, "perseus125k24v21", ADC_CLK / 640},
    {192000, "perseus192k24v31", ADC_CLK / 416},
    {250000, "perseus250k24v21", ADC_CLK / 320},
}};

// Row of RATES for a nominal rate, or nullptr when it is not a key.
const PerseusRate* find_rate(long long nominal);

// Preselector filter (0-10) for a tuning frequency: the first row whose upper
// limit is strictly above the frequency, 10 above the last.
int preselector_for(long long hz);

// f / ADC_CLK * 2^32, to the nearest (halves to even), modulo 2^32.
std::uint32_t tuning_word(double hz);

// The 5-byte frame of Sio: the control byte, then the tuning word
// little-endian.
std::array<std::uint8_t, 5> control_frame(std::uint8_t ctl, double hz);

// Bytes of one asynchronous input buffer at an actual rate: about 30 ms, in
// whole multiples of 1024 IQ pairs of 6 bytes.
std::size_t input_buffer_bytes(double fs);

// ---------------------------------------------------------------- FPGA keys

// The 8-byte key each bitstream is loaded with comes with the bitstreams, in
// a text file beside them: one line per bitstream, its name (without ".sbs"),
// blanks, and 16 hexadecimal digits (first byte first). Blank lines and
// everything after a '#' are ignored.
inline constexpr const char* FPGA_KEYS_FILE = "perseus_keys.txt";
using FpgaKey = std::array<std::uint8_t, 8>;

// The key of one bitstream from the key file in `folder`; throws
// varnel::Error with an Italian message when the file is missing or holds no
// valid key for it.
FpgaKey read_fpga_key(const std::filesystem::path& folder, const std::string& bitstream);

}  // namespace varnel
