#pragma once
// Streaming writer of two-channel IQ recordings in RIFF WAVE form: fmt
// (integer PCM or IEEE float), an auxi chunk with the centre frequency, then
// the data. Sizes are patched when the file is closed.
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnel::sim {

enum class SampleFormat { s16, s24, s32, f32 };

// "s16", "s24", "s32", "f32"; nullopt for anything else.
std::optional<SampleFormat> parse_sample_format(std::string_view code);
std::string_view format_code(SampleFormat f);
int bytes_per_value(SampleFormat f);

class WavWriter {
  public:
    // Bytes before the first data byte: RIFF header 12, fmt 8 + 16,
    // auxi 8 + 40, data header 8.
    static constexpr std::uint64_t DATA_OFFSET = 92;
    static constexpr std::uint32_t AUXI_BYTES = 40;

    // Throws std::runtime_error when the file cannot be created.
    WavWriter(const std::filesystem::path& path, SampleFormat format, std::uint32_t fs_hz,
              std::uint32_t center_hz);
    // Closes the file if close() was not called; errors are swallowed there.
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends frames. Integer formats round to nearest (halves to even) and
    // clip at full scale; float is written unchanged. Throws when the data
    // would pass the 4 GiB a RIFF size can count, or on a write error.
    void write(std::span<const std::complex<float>> frames);
    // Patches the RIFF and data sizes and closes; throws on a write error.
    void close();

    std::uint64_t frames() const { return frames_; }

    // Most frames a file of this format can hold: the RIFF size is 32 bits.
    static std::uint64_t max_frames(SampleFormat format);

  private:
    void fail(const char* what) const;

    std::filesystem::path path_;
    std::ofstream out_;
    SampleFormat format_;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t frames_ = 0;
    std::vector<std::uint8_t> buf_;
};

}  // namespace varnel::sim
