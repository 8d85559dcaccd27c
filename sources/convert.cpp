#include "sources/convert.h"

#include <bit>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace varnel {
namespace {

// Powers of two, so the scaling is exact and a full-scale negative value
// becomes exactly -1.0.
constexpr float SCALE16 = 1.0f / 32768.0f;
constexpr float SCALE24 = 1.0f / 8388608.0f;
constexpr float SCALE32 = 1.0f / 2147483648.0f;

// Each decoder writes n values from p to out. The loops have no branches and
// no cross-iteration state so the compiler can vectorise them.

void decode16(const std::uint8_t* p, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                                 static_cast<std::uint16_t>(p[2 * i + 1] << 8));
        out[i] = static_cast<float>(v) * SCALE16;
    }
}

void decode24(const std::uint8_t* p, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = static_cast<std::uint32_t>(p[3 * i]) |
                                (static_cast<std::uint32_t>(p[3 * i + 1]) << 8) |
                                (static_cast<std::uint32_t>(p[3 * i + 2]) << 16);
        // Placing the 24 bits at the top and shifting back sign-extends them.
        const std::int32_t v = static_cast<std::int32_t>(x << 8) >> 8;
        out[i] = static_cast<float>(v) * SCALE24;
    }
}

void decode32(const std::uint8_t* p, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = static_cast<std::uint32_t>(p[4 * i]) |
                                (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
                                (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) |
                                (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
        // Rounding to float first and scaling by a power of two afterwards
        // gives the same result as dividing exactly and rounding once.
        out[i] = static_cast<float>(static_cast<std::int32_t>(x)) * SCALE32;
    }
}

void decodef(const std::uint8_t* p, std::size_t n, float* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, p, n * sizeof(float));
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t x = static_cast<std::uint32_t>(p[4 * i]) |
                                    (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
                                    (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) |
                                    (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
            out[i] = std::bit_cast<float>(x);
        }
    }
}

}  // namespace

namespace {

struct FormatRow {
    SampleFormat fmt;
    const char* code;
    int value_bytes;
};
constexpr FormatRow FORMATS[] = {
    {SampleFormat::s16, "s16", 2},
    {SampleFormat::s24, "s24", 3},
    {SampleFormat::s32, "s32", 4},
    {SampleFormat::f32, "f32", 4},
};

const FormatRow& row_of(SampleFormat fmt) {
    for (const auto& r : FORMATS)
        if (r.fmt == fmt) return r;
    return FORMATS[0];  // unreachable: every enumerator has its row
}

}  // namespace

SampleFormat parse_sample_format(std::string_view code) {
    for (const auto& r : FORMATS)
        if (code == r.code) return r.fmt;
    throw Error("Formato dei campioni sconosciuto: \"" + std::string(code) + "\"");
}

const char* format_name(SampleFormat fmt) {
    return row_of(fmt).code;
}

int bytes_per_value(SampleFormat fmt) {
    return row_of(fmt).value_bytes;
}

std::vector<float> unpack24(std::span<const std::uint8_t> raw) {
    std::vector<float> out(raw.size() / 3);
    decode24(raw.data(), out.size(), out.data());
    return out;
}

IqBlock to_complex(std::span<const std::uint8_t> raw, SampleFormat fmt) {
    const std::size_t nvalues = raw.size() / static_cast<std::size_t>(bytes_per_value(fmt));
    IqBlock block(nvalues / 2);
    // std::complex<float> is laid out as two floats (real, imaginary), so the
    // values decode straight into the block in I, Q order.
    float* out = reinterpret_cast<float*>(block.data());
    const std::size_t n = block.size() * 2;
    // An empty span may carry a null pointer, which memcpy must never see,
    // even for zero bytes.
    if (n == 0) return block;
    switch (fmt) {
        case SampleFormat::s16:
            decode16(raw.data(), n, out);
            break;
        case SampleFormat::s24:
            decode24(raw.data(), n, out);
            break;
        case SampleFormat::s32:
            decode32(raw.data(), n, out);
            break;
        case SampleFormat::f32:
            decodef(raw.data(), n, out);
            break;
    }
    return block;
}

}  // namespace varnel
