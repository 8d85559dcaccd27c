/*
 * Feeds raw little-endian bytes to the sample conversions and compares the floats with values
 * worked out by hand. Single values of each format cover the ends of the range, the smallest step
 * and incomplete input, and a long ramp then checks order and position through the bulk loops. The
 * conversions take the format that parse_sample_format makes from its text code, so the last tests
 * hold that parsing to its exact spellings, its error message and the size of each value.
 * Comparisons are exact throughout, because the expected numbers are representable in single
 * precision.
 */
#include "sources/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace varnel {
namespace {

using Raw = std::vector<std::uint8_t>;
using cf = std::complex<float>;

constexpr float TWO_M23 = 1.0f / 8388608.0f;  // 2^-23

TEST(Unpack24, ValuesAndDroppedRemainder) {
    struct Case {
        const char* name;
        Raw raw;
        std::vector<float> expected;
    };
    // The third byte is the highest and carries the sign: 00 00 40 is 0x400000 = 4194304, and
    // divided by 8388608 gives 0.5, while FF FF FF must extend to -1 and not read as 16777215.
    // Bytes that do not fill a value are dropped from the end, so 7 bytes give two values and 2
    // bytes give none.
    const Case cases[] = {
        {"full-scale negative", {0x00, 0x00, 0x80}, {-1.0f}},
        {"largest positive", {0xFF, 0xFF, 0x7F}, {8388607.0f / 8388608.0f}},
        {"one step", {0x01, 0x00, 0x00}, {TWO_M23}},
        {"minus one step", {0xFF, 0xFF, 0xFF}, {-TWO_M23}},
        {"byte order", {0x00, 0x00, 0x40}, {0.5f}},
        {"one byte left over", {0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x7F}, {0.5f, TWO_M23}},
        {"two bytes left over", {0x00, 0x00, 0x80, 0x12, 0x34}, {-1.0f}},
        {"nothing whole", {0x12, 0x34}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unpack24(c.raw), c.expected) << c.name;
    }
}

TEST(ToComplex, EdgeCasesOfEveryFormat) {
    struct Case {
        const char* name;
        const char* fmt;
        Raw raw;
        std::vector<cf> expected;
    };
    // Incomplete input is cut twice: first to whole values, then to whole I/Q pairs. Nine bytes of
    // s24 are three values but one sample, and the third value is lost; 7 bytes of s32 are one
    // value and no sample. The first value of a pair is the real part.
    const Case cases[] = {
        // s24: both ends of the range and the smallest step, then the counts.
        {"s24 -1 and just under 1",
         "s24",
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F},
         {{-1.0f, 8388607.0f / 8388608.0f}}},
        {"s24 smallest step", "s24", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {{TWO_M23, 0.0f}}},
        {"s24 7 bytes: two values, one sample",
         "s24",
         {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0x55},
         {{0.5f, -0.5f}}},
        {"s24 9 bytes: odd third value dropped",
         "s24",
         {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x20},
         {{0.5f, -0.5f}}},
        {"s24 one value: no sample", "s24", {0x00, 0x00, 0x40}, {}},
        // s16
        {"s16 6 bytes: three values, one sample",
         "s16",
         {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40},
         {{-1.0f, 32767.0f / 32768.0f}}},
        {"s16 5 bytes: two values, one sample",
         "s16",
         {0x00, 0x40, 0x00, 0xC0, 0x01},
         {{0.5f, -0.5f}}},
        {"s16 smallest step", "s16", {0x01, 0x00, 0xFF, 0xFF}, {{1.0f / 32768, -1.0f / 32768}}},
        // s32: 2^31 - 1 has no single-precision neighbour closer than 2^31,
        // so the largest positive value becomes exactly 1.0.
        {"s32 extremes", "s32", {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, {{-1.0f, 1.0f}}},
        {"s32 half and smallest step",
         "s32",
         {0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00},
         {{0.5f, 1.0f / 2147483648.0f}}},
        {"s32 7 bytes: one value, no sample", "s32", {0, 0, 0, 0x40, 0, 0, 0}, {}},
        // f32: 1.5 = 0x3FC00000, -2.0 = 0xC0000000; beyond full scale, not clipped.
        {"f32 unchanged", "f32", {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}, {{1.5f, -2.0f}}},
        {"f32 remainder dropped",
         "f32",
         {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x01},
         {{1.5f, -2.0f}}},
        // An empty span has a null data pointer: nothing may touch it.
        {"empty f32", "f32", {}, {}},
        {"empty s16", "s16", {}, {}},
        {"empty s24", "s24", {}, {}},
        {"empty s32", "s32", {}, {}},
    };
    for (const auto& c : cases) {
        // Vectors are compared whole, so a sample too many or too few fails as well as a wrong
        // value.
        EXPECT_EQ(to_complex(c.raw, parse_sample_format(c.fmt)), c.expected) << c.name;
    }
}

// A whole block of 2048 frames: every sample lands in its place, I and Q
// in order, through the block-wide loops.
TEST(ToComplex, WholeBlockKeepsOrder) {
    constexpr int N = 2048;
    Raw s16, s24, s32;
    for (int i = 0; i < 2 * N; ++i) {
        const int v = (i % 2 == 0) ? i : -i;  // I = 2k, Q = -(2k+1)
        // Going through an unsigned type gives the two's complement bits, so the shifts below pick
        // the bytes of negative values correctly: -1 gives FF FF in s16 and FF FF FF in s24.
        const auto u = static_cast<std::uint32_t>(v);
        s16.push_back(u & 0xFF), s16.push_back((u >> 8) & 0xFF);
        s24.push_back(u & 0xFF), s24.push_back((u >> 8) & 0xFF), s24.push_back((u >> 16) & 0xFF);
        // s32 values scaled up by 2^16 so they stay exact in single precision.
        const auto w = static_cast<std::uint32_t>(v * 65536);
        for (int k = 0; k < 4; ++k) s32.push_back((w >> (8 * k)) & 0xFF);
    }
    struct Case {
        const char* fmt;
        // The buffers are held by reference, so they are not copied into the table and must
        // outlive it.
        const Raw& raw;
        float step;  // value of one unit in that format
    };
    // For s32 the scaling by 65536 against a full scale of 2^31 leaves 1/32768 per unit, the same
    // step as s16.
    const Case cases[] = {
        {"s16", s16, 1.0f / 32768}, {"s24", s24, TWO_M23}, {"s32", s32, 1.0f / 32768}};
    for (const auto& c : cases) {
        const IqBlock b = to_complex(c.raw, parse_sample_format(c.fmt));
        ASSERT_EQ(b.size(), static_cast<std::size_t>(N)) << c.fmt;
        for (int k = 0; k < N; ++k) {
            // Sample 3, for example, must be (6, -7) steps. Stopping at the first mismatch avoids
            // thousands of failures from a single shift.
            ASSERT_EQ(b[k], cf(2 * k * c.step, -(2 * k + 1) * c.step)) << c.fmt << " sample " << k;
        }
    }
}

TEST(SampleFormatCode, UnknownCodeIsRefusedByName) {
    // The match is exact: capitals, a trailing space and the empty string are refused like any
    // unknown word. Only Error is caught, so another type of exception fails the test too.
    for (const char* code : {"u8", "S16", "s16 ", "", "float"}) {
        try {
            (void)parse_sample_format(code);
            ADD_FAILURE() << "code '" << code << "' accepted";
        } catch (const Error& e) {
            // The code must stand between quotes in the message, which makes even a trailing space
            // or an empty code visible to the reader.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + code + "\""),
                      std::string::npos)
                << "message does not name the code: " << e.what();
        }
    }
}

TEST(SampleFormatCode, EachCodeReadsBackWithItsValueSize) {
    struct Case {
        const char* code;
        int bytes;
    };
    // s32 and f32 have the same size, so the name read back is what tells them apart.
    for (const Case c : {Case{"s16", 2}, Case{"s24", 3}, Case{"s32", 4}, Case{"f32", 4}}) {
        const SampleFormat f = parse_sample_format(c.code);
        EXPECT_STREQ(format_name(f), c.code);
        EXPECT_EQ(bytes_per_value(f), c.bytes) << c.code;
    }
}

}  // namespace
}  // namespace varnel
