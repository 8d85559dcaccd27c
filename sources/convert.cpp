#include "sources/convert.h"

#include <bit>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace varnel {
namespace {

enum class Code { s16, s24, s32, f32 };

Code parse_code(std::string_view fmt) {
    if (fmt == "s16") return Code::s16;
    if (fmt == "s24") return Code::s24;
    if (fmt == "s32") return Code::s32;
    if (fmt == "f32") return Code::f32;
    throw Error("Formato dei campioni sconosciuto: \"" + std::string(fmt) + "\"");
}

int value_bytes(Code c) {
    switch (c) {
        case Code::s16:
            return 2;
        case Code::s24:
            return 3;
        case Code::s32:
        case Code::f32:
            return 4;
    }
    return 4;
}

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

std::vector<float> unpack24(std::span<const std::uint8_t> raw) {
    std::vector<float> out(raw.size() / 3);
    decode24(raw.data(), out.size(), out.data());
    return out;
}

int bytes_per_value(std::string_view fmt) {
    return value_bytes(parse_code(fmt));
}

IqBlock to_complex(std::span<const std::uint8_t> raw, std::string_view fmt) {
    const Code code = parse_code(fmt);
    const std::size_t nvalues = raw.size() / static_cast<std::size_t>(value_bytes(code));
    IqBlock block(nvalues / 2);
    // std::complex<float> is laid out as two floats (real, imaginary), so the
    // values decode straight into the block in I, Q order.
    float* out = reinterpret_cast<float*>(block.data());
    const std::size_t n = block.size() * 2;
    switch (code) {
        case Code::s16:
            decode16(raw.data(), n, out);
            break;
        case Code::s24:
            decode24(raw.data(), n, out);
            break;
        case Code::s32:
            decode32(raw.data(), n, out);
            break;
        case Code::f32:
            decodef(raw.data(), n, out);
            break;
    }
    return block;
}

}  // namespace varnel
