/*
 * Writes a header with provisional sizes, appends converted samples behind it, then seeks back to
 * fill in the sizes. The open stream is the writer's state: once it is closed, write() throws and
 * close() does nothing. The byte and frame counters advance after a successful write, and close()
 * derives both sizes from the byte counter. Multi-byte values are stored low byte first whatever
 * the host's byte order.
 */
#include "sim/wav_writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace varnel::sim {
namespace {

// Stores the low 16 bits and drops the rest, so a negative sample cast to unsigned keeps its two's
// complement form: -2 becomes the bytes FE FF.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Full-scale integer of a value: round to nearest, halves to even (the
// default rounding mode), clipped; NaN becomes 0.
std::int32_t quantise(float v, double scale, double lo, double hi) {
    // The product is formed in double, where scaling a float by a power of two is exact, so
    // rounding happens once. For s16, 1.0 gives 32768 and is clipped to 32767, while -1.0 gives
    // -32768 and fits.
    double x = std::nearbyint(static_cast<double>(v) * scale);
    // The negated comparison is also true for NaN. Both clips must precede the cast, since
    // converting NaN or an out-of-range double to an integer is undefined.
    if (!(x >= lo)) x = std::isnan(x) ? 0.0 : lo;
    if (x > hi) x = hi;
    return static_cast<std::int32_t>(x);
}

constexpr std::uint64_t MAX_RIFF = 0xFFFFFFFFull;

}  // namespace

std::optional<SampleFormat> parse_sample_format(std::string_view code) {
    if (code == "s16") return SampleFormat::s16;
    if (code == "s24") return SampleFormat::s24;
    if (code == "s32") return SampleFormat::s32;
    if (code == "f32") return SampleFormat::f32;
    return std::nullopt;
}

std::string_view format_code(SampleFormat f) {
    switch (f) {
        case SampleFormat::s16:
            return "s16";
        case SampleFormat::s24:
            return "s24";
        case SampleFormat::s32:
            return "s32";
        case SampleFormat::f32:
            return "f32";
    }
    return "";
}

int bytes_per_value(SampleFormat f) {
    switch (f) {
        case SampleFormat::s16:
            return 2;
        case SampleFormat::s24:
            return 3;
        case SampleFormat::s32:
        case SampleFormat::f32:
            return 4;
    }
    return 4;
}

// The RIFF size leaves out the first 8 bytes of the file but counts the other 84 header bytes
// along with the data. For s16, (4294967295 - 84) / 4 rounds down to 1073741802 frames.
std::uint64_t WavWriter::max_frames(SampleFormat format) {
    return (MAX_RIFF - (DATA_OFFSET - 8)) /
           (2u * static_cast<std::uint64_t>(bytes_per_value(format)));
}

WavWriter::WavWriter(const std::filesystem::path& path, SampleFormat format, std::uint32_t fs_hz,
                     std::uint32_t center_hz)
    : path_(path), format_(format) {
    // Cleared so that fail() cannot append a stale error from an earlier call if the stream fails
    // without setting errno.
    errno = 0;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) fail("impossibile creare");

    const std::uint32_t bpv = static_cast<std::uint32_t>(bytes_per_value(format));
    const std::uint32_t align = 2 * bpv;
    std::uint8_t h[DATA_OFFSET] = {};
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, static_cast<std::uint32_t>(DATA_OFFSET - 8));  // patched at close
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 16);
    // WAVE format tag: 3 is IEEE float, 1 is integer PCM.
    put16(h + 20, format == SampleFormat::f32 ? 3 : 1);
    put16(h + 22, 2);
    put32(h + 24, fs_hz);
    put32(h + 28, fs_hz * align);
    put16(h + 32, align);
    put16(h + 34, 8 * bpv);
    // auxi as HDSDR and SpectraVue lay it out: start and stop time stamps
    // (left zero, so that equal arguments give equal files), then the centre
    // frequency and the sample rate.
    std::memcpy(h + 36, "auxi", 4);
    put32(h + 40, AUXI_BYTES);
    // The auxi payload starts at byte 44 and its two 16-byte time stamps fill 32 bytes, which puts
    // the centre at byte 76 and the rate at byte 80.
    put32(h + 44 + 32, center_hz);
    put32(h + 44 + 36, fs_hz);
    std::memcpy(h + 84, "data", 4);
    put32(h + 88, 0);  // patched at close
    out_.write(reinterpret_cast<const char*>(h), sizeof h);
    if (!out_) fail("impossibile scrivere");
}

// An exception leaving a destructor would end the program. Callers that need to know whether the
// sizes were written must call close() themselves.
WavWriter::~WavWriter() {
    try {
        close();
    } catch (...) {
    }
}

void WavWriter::fail(const char* what) const {
    // Saved first, because building the message may change errno.
    const int err = errno;
    const auto u8 = path_.u8string();
    std::string msg = std::string(what) + " " + std::string(u8.begin(), u8.end());
    if (err != 0) msg += ": " + std::generic_category().message(err);
    throw std::runtime_error(msg);
}

void WavWriter::write(std::span<const std::complex<float>> frames) {
    if (!out_.is_open()) throw std::runtime_error("registrazione già chiusa");
    const std::size_t bpv = static_cast<std::size_t>(bytes_per_value(format_));
    const std::uint64_t bytes = frames.size() * 2 * bpv;
    // Checked before anything is converted or written, so a rejected call leaves the file and the
    // counters as they were.
    if (frames_ + frames.size() > max_frames(format_))
        throw std::runtime_error("registrazione troppo lunga per un file WAV (oltre 4 GiB)");
    buf_.resize(bytes);
    std::uint8_t* p = buf_.data();
    // The standard lets an array of std::complex<float> be read as floats, real part then
    // imaginary, which is the I, Q order of the file.
    const float* v = reinterpret_cast<const float*>(frames.data());
    const std::size_t n = frames.size() * 2;
    switch (format_) {
        case SampleFormat::s16:
            for (std::size_t i = 0; i < n; ++i)
                put16(p + 2 * i,
                      static_cast<std::uint32_t>(quantise(v[i], 32768.0, -32768.0, 32767.0)));
            break;
        case SampleFormat::s24:
            for (std::size_t i = 0; i < n; ++i) {
                const auto x =
                    static_cast<std::uint32_t>(quantise(v[i], 8388608.0, -8388608.0, 8388607.0));
                // The dropped top byte holds just copies of the sign bit: -1.0 becomes -8388608,
                // or FF800000 in hex, and is stored as 00 00 80.
                p[3 * i] = static_cast<std::uint8_t>(x);
                p[3 * i + 1] = static_cast<std::uint8_t>(x >> 8);
                p[3 * i + 2] = static_cast<std::uint8_t>(x >> 16);
            }
            break;
        case SampleFormat::s32:
            for (std::size_t i = 0; i < n; ++i)
                put32(p + 4 * i, static_cast<std::uint32_t>(
                                     quantise(v[i], 2147483648.0, -2147483648.0, 2147483647.0)));
            break;
        case SampleFormat::f32:
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t x;
                // Copies the bit pattern, so NaN and values beyond full scale reach the file
                // unclipped.
                std::memcpy(&x, &v[i], 4);
                put32(p + 4 * i, x);
            }
            break;
    }
    errno = 0;
    out_.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(bytes));
    if (!out_) fail("impossibile scrivere");
    data_bytes_ += bytes;
    frames_ += frames.size();
}

void WavWriter::close() {
    if (!out_.is_open()) return;
    // Frames are 4, 6 or 8 bytes, so the data never needs a pad byte.
    std::uint8_t size[4];
    errno = 0;
    // With 1000 s16 frames the data size is 4000 and the RIFF size 4084.
    put32(size, static_cast<std::uint32_t>(DATA_OFFSET - 8 + data_bytes_));
    out_.seekp(4);
    out_.write(reinterpret_cast<const char*>(size), 4);
    put32(size, static_cast<std::uint32_t>(data_bytes_));
    out_.seekp(static_cast<std::streamoff>(DATA_OFFSET - 4));
    out_.write(reinterpret_cast<const char*>(size), 4);
    out_.flush();
    const bool ok = static_cast<bool>(out_);
    // Closing before the throw means a later close(), such as the destructor's, finds the file
    // closed and returns at once. A stream that failed in an earlier write() is still failed here,
    // so that error is reported again.
    out_.close();
    if (!ok || out_.fail()) fail("impossibile scrivere");
}

}  // namespace varnel::sim
