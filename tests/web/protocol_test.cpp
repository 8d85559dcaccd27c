// Client protocol: binary layouts, JSON records, parsing of client messages
// and the taking of command fields.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/support/net.h"
#include "web/protocol.h"

namespace varnel {
namespace {

// Reads four bytes, lowest first: 0, 8, 0, 0 give 2048. Going through uint8_t keeps a signed char
// of 0x80 or more from spreading its sign over the higher bytes, and the top byte is widened
// before its shift so that it cannot reach an int's sign bit. The caller must ensure that at + 3
// is inside the string.
std::uint32_t u32_at(const std::string& s, size_t at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

// Rows 0.01 apart in time, with levels that depend on both row and column. Row 1 starts at 7 where
// row 0 starts at 0, so a message with swapped or shifted rows is noticed.
std::vector<WaterfallRow> make_rows(size_t n, size_t width, double t0 = 0.0) {
    std::vector<WaterfallRow> rows(n);
    for (size_t i = 0; i < n; ++i) {
        rows[i].t = t0 + 0.01 * static_cast<double>(i);
        rows[i].levels.resize(width);
        for (size_t j = 0; j < width; ++j)
            rows[i].levels[j] = static_cast<std::uint8_t>((i * 7 + j) % 256);
    }
    return rows;
}

TEST(RowsMessage, ThreeRowsOf2048Levels) {
    auto rows = make_rows(3, 2048);
    rows[0].t = 1.5;  // binary64 0x3FF8000000000000
    std::string m = rows_message(rows);
    // One kind byte, 8 of time, 4 of row count and 4 of width make a header of 17; 3 x 2048 levels
    // bring it to 6161.
    ASSERT_EQ(m.size(), 6161u);
    EXPECT_EQ(m[0], 1);
    const unsigned char t_bytes[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
    EXPECT_EQ(std::memcmp(m.data() + 1, t_bytes, 8), 0) << "time of the first row, little-endian";
    EXPECT_EQ(u32_at(m, 9), 3u);
    EXPECT_EQ(u32_at(m, 13), 2048u);
    // The same two fields as literal bytes, so the byte order does not rest on u32_at alone: 2048
    // is 0x0800, hence 0, 8, 0, 0.
    const unsigned char count_bytes[4] = {3, 0, 0, 0}, width_bytes[4] = {0, 8, 0, 0};
    EXPECT_EQ(std::memcmp(m.data() + 9, count_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(m.data() + 13, width_bytes, 4), 0);
    // Rows follow each other without gaps, so level j of row i sits at 17 + i * 2048 + j. The step
    // of 97 samples 22 places per row.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 2048; j += 97)
            ASSERT_EQ(static_cast<std::uint8_t>(m[17 + i * 2048 + j]), rows[i].levels[j])
                << "row " << i << " level " << j;
    auto parsed = test::parse_rows(m);
    EXPECT_EQ(parsed.t0, 1.5);
}

// The header holds one width and the time of the first row, so rows of mixed widths, or no rows,
// have no valid encoding and must throw.
TEST(RowsMessage, RefusesMixedWidthsAndNoRows) {
    auto rows = make_rows(3, 2048);
    rows[2].levels.resize(4096);
    EXPECT_THROW(rows_message(rows), Error);
    EXPECT_THROW(rows_message({}), Error);
}

// A piece ends at 200 rows or where the width changes, whichever comes first. With a change at row
// 100 of 450, the first piece has 100 rows, and the remaining 350 split into 200 and 150.
TEST(RowsMessage, PiecesOfAtMost200RowsOfOneWidth) {
    struct Case {
        size_t n;
        size_t width_change_at;  // 0: one width
        std::vector<std::uint32_t> counts;
    };
    const Case cases[] = {
        {450, 0, {200, 200, 50}},
        {3000, 0, std::vector<std::uint32_t>(15, 200)},
        {200, 0, {200}},
        {1, 0, {1}},
        {0, 0, {}},
        // Rows of a replaced engine of another width never share a message.
        {450, 100, {100, 200, 150}},
    };
    for (const auto& c : cases) {
        auto rows = make_rows(c.n, 2048, 7.0);
        // Zero stands for no change, so the condition has to test it as well; otherwise the loop
        // would rewrite the rows from the first one on.
        for (size_t i = c.width_change_at; c.width_change_at && i < c.n; ++i)
            rows[i].levels.assign(4096, 9);
        std::vector<SharedRow> history;
        for (const auto& r : rows) history.push_back(std::make_shared<const WaterfallRow>(r));
        std::vector<std::string> msgs;
        // next() returns an empty optional once the history is used up, which ends the loop; an
        // empty history gives no piece at all instead of the error that rows_message throws.
        for (RowsPieces pieces(history, 200); auto m = pieces.next();) msgs.push_back(*m);
        ASSERT_EQ(msgs.size(), c.counts.size()) << c.n << " rows";
        // Index in `rows` of the current piece's first row, advanced by each piece's count: 0,
        // 100, 300 in the last case.
        size_t first = 0;
        for (size_t k = 0; k < msgs.size(); ++k) {
            auto p = test::parse_rows(msgs[k]);
            EXPECT_EQ(p.count, c.counts[k]);
            EXPECT_EQ(p.width, rows[first].levels.size());
            EXPECT_EQ(p.t0, rows[first].t) << "each piece carries the time of its own first row";
            first += p.count;
        }
    }
}

// The header is 9 bytes and the blocks are joined without a mark between them, so 600 + 400
// samples of two bytes make 2009 bytes.
TEST(AudioMessage, KindEightZeroBytesThenLittleEndianSamples) {
    std::vector<AudioBlock> blocks{AudioBlock(600), AudioBlock(400)};
    // Runs from -15000 to 14950, inside the int16 range, so the casts change nothing.
    for (size_t i = 0; i < 600; ++i) blocks[0][i] = static_cast<std::int16_t>(i * 50 - 15000);
    blocks[1][0] = -2;
    blocks[1][1] = 32767;
    blocks[1][2] = -32768;
    std::string m = audio_message(blocks);
    ASSERT_EQ(m.size(), 2009u);
    EXPECT_EQ(m[0], 2);
    EXPECT_EQ(m.substr(1, 8), std::string(8, '\0'));
    const size_t at = 9 + 2 * 600;  // first sample of the second block
    // -2 is 0xFFFE, 32767 is 0x7FFF and -32768 is 0x8000, each with its low byte first.
    const unsigned char expect[6] = {0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80};
    EXPECT_EQ(std::memcmp(m.data() + at, expect, 6), 0);
    auto samples = test::parse_audio(m);
    ASSERT_EQ(samples.size(), 1000u);
    EXPECT_EQ(samples[0], -15000);
    EXPECT_EQ(samples[599], 599 * 50 - 15000);
    // No blocks still give a bare header, unlike rows_message, which refuses an empty list.
    EXPECT_EQ(audio_message({}).size(), 9u);
}

TEST(EventRecords, WordAndListenTexts) {
    WordEvent w{12.34, -1500.0, "CQ\xC2\xB7", true, 14025000.0 - 1500.0};
    EXPECT_EQ(dump_wire(word_record(w)),
              R"({"t": 12.34, "f": -1500.0, "w": "CQ\u00b7", "dx": true, "fa": 14023500.0})");
    ListenEvent l{5.0, 250.0, 14025250.0};
    EXPECT_EQ(dump_wire(listen_record(l)), R"({"t": 5.0, "f": 250.0, "fa": 14025250.0})");
    // A pointer and a length of 1 pass a single record as a list. Its text inside the message must
    // match what word_record and listen_record give alone.
    EXPECT_EQ(dump_wire(ev_message({&w, 1}, {&l, 1})),
              R"({"type": "ev", "words": [{"t": 12.34, "f": -1500.0, "w": "CQ\u00b7", )"
              R"("dx": true, "fa": 14023500.0}], "listen": [{"t": 5.0, "f": 250.0, )"
              R"("fa": 14025250.0}]})");
    // Both lists stay present when empty, so a client can read them without checking that they
    // exist.
    EXPECT_EQ(dump_wire(ev_message({}, {})), R"({"type": "ev", "words": [], "listen": []})");
    EXPECT_EQ(dump_wire(status_message("Avvio\xE2\x80\xA6")),
              R"({"type": "status", "text": "Avvio\u2026"})");
}

TEST(EventRecords, TimesToHundredthsFrequenciesToTenths) {
    // 0.125 and 0.25 are exact binary values: the tie goes to the even digit.
    // The double nearest 14023500.05 lies above the tie, so it rounds up.
    WordEvent w{0.125, 0.25, "E", false, 14023500.05};
    EXPECT_EQ(dump_wire(word_record(w)),
              R"({"t": 0.12, "f": 0.2, "w": "E", "dx": false, "fa": 14023500.1})");
    ListenEvent l{7.006, -1234.56, 7000000.04};
    EXPECT_EQ(dump_wire(listen_record(l)), R"({"t": 7.01, "f": -1234.6, "fa": 7000000.0})");
    // A record rounded once (live) is written the same again (history).
    Json once = word_record({1.23, -487.5, "X", false, 14024512.5});
    // Feeds the rounded values back in as an event. The double for 1.23 is not exactly 1.23, yet
    // rounding it again must land on the same text.
    WordEvent again{once["t"].get<double>(), once["f"].get<double>(), "X", false,
                    once["fa"].get<double>()};
    EXPECT_EQ(dump_wire(word_record(again)), dump_wire(once));
}

// Bad text gives an empty optional, not an exception, and the reading is strict: a trailing comma
// and NaN are refused. Valid JSON that is not an object passes here and is turned down later by
// command_name and require_field.
TEST(ParseCommand, InvalidJsonGivesNothing) {
    for (const char* bad : {"", "not json", "{", R"({"cmd": "dx",})", "\xFF", R"({"a": NaN})"})
        EXPECT_FALSE(parse_command(bad)) << bad;
    EXPECT_TRUE(parse_command("[1, 2]")->is_array());
    EXPECT_EQ((*parse_command(R"( {"cmd": "dx", "hz": 7025000} )"))["hz"], 7025000);
}

TEST(ParseCommand, DeepNestingIsRefusedBeforeItIsBuilt) {
    // nested(2) is "[[]]". The limit itself is accepted and one level more is not.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_command(nested(MAX_COMMAND_DEPTH)));
    EXPECT_FALSE(parse_command(nested(MAX_COMMAND_DEPTH + 1)));
    EXPECT_FALSE(parse_command(nested(500000)));
    // Brackets inside strings are text, not nesting.
    std::string in_string = R"({"cmd": "band", "band": ")" + std::string(1000, '[') + R"("})";
    EXPECT_TRUE(parse_command(in_string));
}

// Two kinds of failure: an object whose `cmd` is absent or not a string has no name, while a
// message that is not an object throws.
TEST(CommandFields, NameAndRequiredFields) {
    EXPECT_EQ(command_name(Json{{"cmd", "dx"}, {"hz", 1}}), "dx");
    EXPECT_EQ(command_name(Json::object()), std::nullopt);
    EXPECT_EQ(command_name(Json{{"cmd", 5}}), std::nullopt);
    EXPECT_THROW(command_name(Json::array()), Error);
    EXPECT_THROW(command_name(Json("dx")), Error);
    EXPECT_THROW(command_name(Json(nullptr)), Error);

    // require_field checks presence alone; what null means is left to the take functions.
    // take_float and take_int throw on it, take_bool reads it as false.
    Json c{{"cmd", "dx"}, {"hz", nullptr}};
    EXPECT_TRUE(require_field(c, "hz").is_null()) << "present though null";
    EXPECT_THROW(require_field(Json{{"cmd", "dx"}}, "hz"), Error);
    EXPECT_THROW(require_field(Json::array({1}), "hz"), Error);
}

// Text may have blanks around a decimal number but nothing else, so "3.5x" and "0x10" throw.
// "1e400" is well formed but overflows a double, and "inf" and "nan" are refused so that no
// non-finite value comes in as text.
TEST(CommandFields, TakenAsFloat) {
    struct Case {
        Json v;
        double expect;
    };
    const Case ok[] = {
        {Json(96000), 96000.0},
        {Json(3.5), 3.5},
        {Json("3.5"), 3.5},
        {Json(" 3.5\n"), 3.5},
        {Json("-1e3"), -1000.0},
        {Json("+2"), 2.0},
        {Json(".5"), 0.5},
        {Json("5."), 5.0},
        {Json(true), 1.0},
        {Json(false), 0.0},
        {Json(-7), -7.0},
        {Json(std::uint64_t{18446744073709551615u}), 18446744073709551615.0},
    };
    for (const auto& c : ok) EXPECT_EQ(take_float(c.v), c.expect) << dump_wire(c.v);
    const Json bad[] = {Json("abc"),   Json(""),      Json("inf"),   Json("nan"),
                        Json("1e400"), Json(nullptr), Json::array(), Json::object(),
                        Json("3.5x"),  Json("0x10"),  Json("."),     Json("1e")};
    for (const auto& v : bad) EXPECT_THROW(take_float(v), Error) << dump_wire(v);
}

// Numbers are cut toward zero, so -7.9 gives -7 and not -8. Text is stricter: "40.5" and "4e1"
// throw although the number 7025000.9 is accepted.
TEST(CommandFields, TakenAsInteger) {
    struct Case {
        Json v;
        long long expect;
    };
    const Case ok[] = {
        {Json(7025000.9), 7025000},
        {Json(-7.9), -7},
        {Json(7025000), 7025000},
        {Json("40"), 40},
        {Json(" -40 "), -40},
        {Json("+40"), 40},
        {Json(true), 1},
        {Json(false), 0},
        {Json(9223372036854775807LL), 9223372036854775807LL},
        {Json(-9223372036854775807.0 - 1.0), -9223372036854775807LL - 1},
    };
    for (const auto& c : ok) EXPECT_EQ(take_int(c.v), c.expect) << dump_wire(c.v);
    // Values beyond the signed 64-bit range must throw, whether they come as a double, an unsigned
    // integer or text: 1e19 is above the limit of about 9.22e18.
    const Json bad[] = {Json("40.5"),
                        Json("4e1"),
                        Json(""),
                        Json("abc"),
                        Json(nullptr),
                        Json::array(),
                        Json::object(),
                        Json(1e19),
                        Json(-1e19),
                        Json(std::uint64_t{18446744073709551615u}),
                        Json("99999999999999999999"),
                        Json("+-4"),
                        Json("4 0")};
    for (const auto& v : bad) EXPECT_THROW(take_int(v), Error) << dump_wire(v);
}

// Strings pass unchanged and integers become their digits, so "40" and 40 name the same band.
TEST(CommandFields, TakenAsTextOnlyStringsAndIntegersNameABand) {
    EXPECT_EQ(take_text(Json("40")), "40");
    EXPECT_EQ(take_text(Json(40)), "40");
    EXPECT_EQ(take_text(Json("")), "");
    EXPECT_EQ(take_text(Json(-40)), "-40");
    const char* bands[] = {"160", "80", "60", "40", "30", "20", "17", "15", "12", "10", "6"};
    for (const Json& v : {Json(40.5), Json(40.0), Json(true), Json(false), Json(nullptr),
                          Json::array({40}), Json{{"b", 40}}}) {
        // The exact text for other types is left open; what counts is that it matches no band. A
        // 40.0 or [40] must not slip through as "40".
        std::string t = take_text(v);
        for (const char* b : bands) EXPECT_NE(t, b) << dump_wire(v) << " must name no band";
    }
}

// Null, zero and empty values are false and the rest are true. Text is judged by its length and
// not its meaning, so "false", "0" and a single blank are true; likewise [0] is true because it
// has an element.
TEST(CommandFields, TakenAsBoolean) {
    const Json off[] = {Json(false), Json(nullptr), Json(0),       Json(0.0),
                        Json(-0.0),  Json(""),      Json::array(), Json::object()};
    for (const auto& v : off) EXPECT_FALSE(take_bool(v)) << dump_wire(v);
    const Json on[] = {
        Json(true), Json(1),   Json(-1),         Json(0.5),      Json("false"),
        Json("0"),  Json(" "), Json::array({0}), Json{{"a", 0}}, Json(std::uint64_t{1})};
    for (const auto& v : on) EXPECT_TRUE(take_bool(v)) << dump_wire(v);
}

}  // namespace
}  // namespace varnel
