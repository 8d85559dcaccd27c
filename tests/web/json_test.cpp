// The one JSON writer: wire form of the server's messages and pretty form of
// the settings file, checked against texts written out by hand.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "web/json.h"

namespace varnel {
namespace {

// The expected text has the fewest digits that still read back as the same double, so 0.1 is "0.1"
// and not its long binary expansion. The point or exponent marks the value as a float for whoever
// reads the text.
TEST(FormatDouble, ShortestRoundTripWithPointOrExponent) {
    struct Case {
        double v;
        const char* text;
    };
    // Both sides of each switch of form are listed: 0.0001 is plain while the next double below it
    // takes an exponent, and 9999999999999998.0 is plain while 1e16 is not.
    const Case cases[] = {
        // The worked cfg values at 96000 and 250000 Hz.
        {96000.0, "96000.0"},
        {46.875, "46.875"},
        {-48000.0, "-48000.0"},
        {8000.0, "8000.0"},
        {250000.0, "250000.0"},
        {61.03515625, "61.03515625"},
        {-124984.7412109375, "-124984.7412109375"},
        {0.01, "0.01"},
        {0.15, "0.15"},
        {0.1, "0.1"},
        {14023500.1, "14023500.1"},
        {123456789012345.67, "123456789012345.67"},
        // Zero and whole values keep one decimal.
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        // Exponent form below 1e-4 and from 1e16 up, two exponent digits at least.
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {-1e-05, "-1e-05"},
        {2.5e-07, "2.5e-07"},
        {std::nextafter(0.0001, 0.0), "9.999999999999999e-05"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-1e16, "-1e+16"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << "value " << c.text;
}

// JSON has no notation for NaN or infinity; writing them as such would make the whole message
// unparseable. The last check shows that the rule also holds for a member inside an object.
TEST(FormatDouble, NonFiniteIsWrittenAsNull) {
    EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(dump_wire(Json{{"x", -std::numeric_limits<double>::infinity()}}), R"({"x": null})");
}

// The stored type decides the form, not the value: 96000 as an integer has no point, as a double
// it has one. The 64-bit limits must not pass through a double, which would turn
// 18446744073709551615 into 18446744073709551616.
TEST(DumpWire, ScalarsIntegersWithoutPoint) {
    struct Case {
        Json v;
        const char* text;
    };
    const Case cases[] = {
        {Json(2048), "2048"},
        {Json(96000), "96000"},
        {Json(-3), "-3"},
        {Json(0), "0"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(96000.0), "96000.0"},
        {Json(true), "true"},
        {Json(false), "false"},
        {Json(nullptr), "null"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_wire(c.v), c.text);
}

// Pure ASCII output stays valid whatever bytes came in. In the broken sequences here each bad byte
// gets its own U+FFFD: the two bytes of the overlong slash give two, the three of the lone
// surrogate give three.
TEST(DumpWire, StringsArePureAsciiWithLowerCaseEscapes) {
    struct Case {
        const char* in;
        const char* text;
    };
    const Case cases[] = {
        {"CQ DX", R"("CQ DX")"},
        {"5NN\xC2\xB7", R"("5NN\u00b7")"},          // "·" U+00B7
        {"Avvio\xE2\x80\xA6", R"("Avvio\u2026")"},  // "…" U+2026
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // U+1F600: surrogate pair
        {"\xC3\xA8", R"("\u00e8")"},                // "è"
        {"a\"b\\c", R"("a\"b\\c")"},
        {"http://x/y", R"("http://x/y")"},  // solidus not escaped
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"", R"("")"},
        // Bytes that are not UTF-8 become U+FFFD instead of breaking the text.
        {"a\xFFz", R"("a\ufffdz")"},
        {"\xC3", R"("\ufffd")"},
        {"\xE2\x80", R"("\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong "/"
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a lone surrogate
    };
    for (const auto& c : cases) {
        std::string out;
        // The string writer is checked directly and then through dump_wire, so the two paths
        // cannot drift apart. PrintToString makes unprintable input readable in a failure message.
        append_string(out, c.in);
        EXPECT_EQ(out, c.text) << "input " << ::testing::PrintToString(std::string(c.in));
        EXPECT_EQ(dump_wire(Json(std::string(c.in))), c.text);
    }
    // Object keys follow the same rules.
    EXPECT_EQ(dump_wire(Json{{"\xC2\xB7", 1}}), R"({"\u00b7": 1})");
}

// Members come out in the order they were inserted, "z" before "a"; a JSON type that sorts its
// keys would fail here. The same holds one level down, where "y" precedes "b".
TEST(DumpWire, MembersKeepTheirOrderWithCommaBlankAndColonBlank) {
    Json j = Json::object();
    j["z"] = 1;
    j["a"] = Json::array({0.15, 10.0});
    j["m"] = Json::object();
    j["m"]["y"] = nullptr;
    j["m"]["b"] = "x";
    EXPECT_EQ(dump_wire(j), R"({"z": 1, "a": [0.15, 10.0], "m": {"y": null, "b": "x"}})");
}

// Builds a ready cfg message. The order of these assignments is the order on the wire, so moving
// or adding one changes the texts expected below. Parameters carry what differs between the two
// worked cases; the other members are fixed.
Json ready_cfg(double fs, double center, double dx, int nbins, double bw, double f0, double arate,
               std::string status, Json bands, Json band) {
    Json m = Json::object();
    m["type"] = "cfg";
    m["ready"] = true;
    m["fs"] = fs;
    m["center"] = center;
    m["dx"] = dx;
    // An int, like `rate_sel` below, so it is written without a point, unlike the double members
    // around it.
    m["nbins"] = nbins;
    m["bw"] = bw;
    m["f0"] = f0;
    m["rowdt"] = 0.01;
    m["arate"] = arate;
    m["up"] = Json::array({0.15, 10.0});
    m["src"] = "file";
    m["status"] = std::move(status);
    m["version"] = "1.1";
    m["rate_sel"] = 96000;
    m["swap"] = false;
    m["bands"] = std::move(bands);
    m["band"] = std::move(band);
    m["bw_rx"] = 500.0;
    m["snr"] = 5.0;
    return m;
}

TEST(DumpWire, WorkedCfgMessagesByteForByte) {
    Json bands = Json::object();
    // The two numbers are equal but of different types, so they must come out as 14025000 and
    // 14025000.0.
    bands["20"] = Json{{"centro", 14025000}, {"dx", 14025000.0}};
    // The figures fit together: 96000 / 2048 = 46.875 for `bw`, and half of 96000 below zero is
    // -48000 for `f0`.
    Json at96 = ready_cfg(96000.0, 14025000.0, 14025500.0, 2048, 46.875, -48000.0, 8000.0,
                          "Riproduzione: pileup.wav \xC2\xB7 96.0 kHz \xC2\xB7 60 s", bands, "20");
    EXPECT_EQ(dump_wire(at96),
              R"({"type": "cfg", "ready": true, "fs": 96000.0, "center": 14025000.0, )"
              R"("dx": 14025500.0, "nbins": 2048, "bw": 46.875, "f0": -48000.0, "rowdt": 0.01, )"
              R"("arate": 8000.0, "up": [0.15, 10.0], "src": "file", )"
              R"("status": "Riproduzione: pileup.wav \u00b7 96.0 kHz \u00b7 60 s", )"
              R"("version": "1.1", "rate_sel": 96000, "swap": false, )"
              R"("bands": {"20": {"centro": 14025000, "dx": 14025000.0}}, "band": "20", )"
              R"("bw_rx": 500.0, "snr": 5.0})");

    // 250000 / 4096 = 61.03515625 is exact in binary, while 250000 / 31 is not and needs 17
    // digits, 8064.5161290322585. This case also covers an empty `bands` object and a null `band`,
    // where the first one has a member and a string.
    Json at250 = ready_cfg(250000.0, 0.0, 0.0, 4096, 61.03515625, -124984.7412109375,
                           250000.0 / 31.0, "Avvio\xE2\x80\xA6", Json::object(), nullptr);
    EXPECT_EQ(dump_wire(at250),
              R"({"type": "cfg", "ready": true, "fs": 250000.0, "center": 0.0, "dx": 0.0, )"
              R"("nbins": 4096, "bw": 61.03515625, "f0": -124984.7412109375, "rowdt": 0.01, )"
              R"("arate": 8064.5161290322585, "up": [0.15, 10.0], "src": "file", )"
              R"("status": "Avvio\u2026", "version": "1.1", "rate_sel": 96000, "swap": false, )"
              R"("bands": {}, "band": null, "bw_rx": 500.0, "snr": 5.0})");

    // The form sent before anything is ready has just these three members; the ready form's
    // figures are absent, not null.
    Json not_ready = Json::object();
    not_ready["type"] = "cfg";
    not_ready["ready"] = false;
    not_ready["status"] = "Avvio\xE2\x80\xA6";
    EXPECT_EQ(dump_wire(not_ready), R"({"type": "cfg", "ready": false, "status": "Avvio\u2026"})");
}

TEST(DumpPretty, OneMemberPerLineOneBlankPerLevel) {
    Json j = Json::object();
    j["a"] = 1;
    j["b"] = Json::array({1, 2});
    j["c"] = Json::object();
    j["d"] = Json{{"e", "x\xC2\xB7"}};
    j["f"] = Json::array();
    j["g"] = 500.0;
    const std::string lf =
        "{\n"
        " \"a\": 1,\n"
        " \"b\": [\n"
        "  1,\n"
        "  2\n"
        " ],\n"
        " \"c\": {},\n"
        " \"d\": {\n"
        "  \"e\": \"x\\u00b7\"\n"
        " },\n"
        " \"f\": [],\n"
        " \"g\": 500.0\n"
        "}";
    EXPECT_EQ(dump_pretty(j, "\n"), lf);

    // The CRLF text is derived from the LF one, so the two forms may differ in nothing but the
    // line breaks.
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(dump_pretty(j, "\r\n"), crlf);
    EXPECT_EQ(dump_pretty(Json::object(), "\r\n"), "{}");
}

// Exact equality, without a tolerance: one digit too few in the writer would return a neighbouring
// double. The values include repeating binary fractions, both exponent signs and the largest
// double below 1e16, which is still written in plain form.
TEST(DumpWire, ReadsBackToTheSameValues) {
    // Whatever the writer emits must parse back to the very same doubles.
    const double values[] = {0.1,
                             1.0 / 3.0,
                             -124984.7412109375,
                             1e-300,
                             6.02214076e23,
                             std::nextafter(1e16, 0.0),
                             2.0 / 3.0 * 1e-5};
    for (double v : values) {
        // Wrapped in an array so that the number is read as an element of a larger text, with a
        // bracket right after its last digit.
        Json back = Json::parse(dump_wire(Json::array({v})));
        EXPECT_EQ(back[0].get<double>(), v) << dump_wire(Json(v));
    }
}

}  // namespace
}  // namespace varnel
