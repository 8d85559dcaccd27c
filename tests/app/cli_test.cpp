/*
 * Checks the command line parser and the console prompts that fill in missing frequencies. The
 * parser yields either the parsed options or an exit status, so the tests first establish which of
 * the two they hold and then look inside. The prompt tests skip the parser: they build the options
 * directly, feed typed answers from a string stream and look at the resulting values and at the
 * text written. Frequencies are in kHz throughout.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "app/cli.h"

using namespace varnel;

namespace {

// Runs the parser on the arguments alone: the program name is put in front here, since argv[0] is
// not an option. The list is taken by value, so this insertion leaves the caller's table
// unchanged. What went to the two streams is copied out only for callers that pass a string.
std::variant<Args, int> parse(std::vector<const char*> argv, std::string* err = nullptr,
                              std::string* out = nullptr) {
    argv.insert(argv.begin(), "varnel");
    std::ostringstream o, e;
    auto r = parse_args(static_cast<int>(argv.size()), argv.data(), o, e);
    if (err) *err = e.str();
    if (out) *out = o.str();
    return r;
}

}  // namespace

TEST(CommandLine, ParsesEveryOption) {
    auto r =
        parse({"rec.wav", "--centro", "18085.5", "--dx", "18075", "--porta", "9000", "--cartella",
               "C:\\Perseus", "--extio", "--no-browser", "--rig", "shack.local:4532"});
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    const Args& a = std::get<Args>(r);
    EXPECT_EQ(a.file, "rec.wav");
    EXPECT_EQ(a.centro, 18085.5);
    EXPECT_EQ(a.dx, 18075.0);
    EXPECT_EQ(a.porta, 9000);
    EXPECT_EQ(a.cartella, "C:\\Perseus");
    EXPECT_TRUE(a.extio);
    EXPECT_TRUE(a.no_browser);
    EXPECT_EQ(a.rig, "shack.local:4532");
}

TEST(CommandLine, DefaultsAndZeroCountsAsAbsent) {
    auto r = parse({"--centro", "0"});
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    const Args& a = std::get<Args>(r);
    EXPECT_FALSE(a.file);
    EXPECT_EQ(a.porta, 8073);
    // Asked through given() because a plain test of the optional would not tell whether a 0 counts
    // as a value.
    EXPECT_FALSE(given(a.centro));
    EXPECT_FALSE(given(a.dx));
    EXPECT_FALSE(a.extio);
    EXPECT_FALSE(a.no_browser);
}

TEST(CommandLine, BadArgumentsExitWithStatus2AndUsageOnErrorStream) {
    // In order: an unknown option, three values that are not numbers, a second recording, then
    // radio addresses with no port, with port 0 and with a space in the host.
    const std::vector<std::vector<const char*>> cases = {{"--bogus"},
                                                         {"--centro", "abc"},
                                                         {"--dx", "x1"},
                                                         {"--porta", "otto"},
                                                         {"a.wav", "b.wav"},
                                                         {"--rig", "localhost"},
                                                         {"--rig", "localhost:0"},
                                                         {"--rig", "a b:4532"}};
    for (const auto& c : cases) {
        std::string err;
        auto r = parse(c, &err);
        // std::get<int> throws if the variant holds Args, so the kind is asserted first.
        ASSERT_TRUE(std::holds_alternative<int>(r)) << c[0];
        EXPECT_EQ(std::get<int>(r), 2) << c[0];
        EXPECT_NE(err.find("Usage"), std::string::npos) << "usage missing for " << c[0];
        EXPECT_NE(err.find("errore"), std::string::npos) << "error line missing for " << c[0];
    }
}

TEST(CommandLine, SoapyDeviceArgumentsAndList) {
    struct Case {
        std::vector<const char*> argv;
        std::optional<std::string> soapy;
        bool list;
    };
    const Case cases[] = {
        {{"--soapy", "driver=rtlsdr,serial=0001"}, "driver=rtlsdr,serial=0001", false},
        // An empty string asks for the first device found: given, not absent.
        {{"--soapy", ""}, "", false},
        {{"--soapy-list"}, std::nullopt, true},
        {{}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = parse(c.argv);
        // The argument count labels a failure because the last case has no first argument to
        // print.
        ASSERT_TRUE(std::holds_alternative<Args>(r)) << c.argv.size();
        const Args& a = std::get<Args>(r);
        // Compares whole optionals, so an empty string and an absent option are not equal.
        EXPECT_EQ(a.soapy, c.soapy);
        EXPECT_EQ(a.soapy_list, c.list);
    }
}

TEST(CommandLine, HelpShowsDescriptionAndTexts) {
    std::string out;
    auto r = parse({"-h"}, nullptr, &out);
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), 0);
    for (const char* text :
         {"Varnel - pile-up in split con il Perseus", "registrazione IQ .wav da riprodurre",
          "frequenza centrale della registrazione (kHz)", "frequenza del DX (kHz)",
          "usa ExtIO_perseus.dll invece del driver diretto", "--soapy", "--soapy-list",
          "elenca i ricevitori SoapySDR trovati", "--rig",
          "radio da comandare con rigctld, host:porta (es. 127.0.0.1:4532)"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text;
    }
}

TEST(Prompts, AnswersAsTheOperatorTypesThem) {
    struct Case {
        const char* name;
        std::optional<double> dx_in;  // --dx on the command line
        std::string input;
        std::optional<double> centro, dx;
        // Shows where the dialogue stopped: 1 means the DX was never asked for.
        int prompts;  // how many prompts were written
    };
    // An empty answer and a bad one differ. With --dx 7005, answering 18085 and then nothing sets
    // the DX to 18085, while a centre of "abc" ends the dialogue at once and leaves 7005 in place.
    const Case cases[] = {
        {"comma as decimal point", {}, "18085,5\n18075\n", 18085.5, 18075.0, 2},
        {"both empty", {}, "\n\n", {}, {}, 2},
        {"empty dx takes the centre", {}, "18085\n\n", 18085.0, 18085.0, 2},
        {"empty dx replaces --dx", 7005.0, "18085\n\n", 18085.0, 18085.0, 2},
        {"empty centre and empty dx drop --dx", 7005.0, "\n\n", {}, {}, 2},
        {"bad centre skips the dx prompt", 7005.0, "abc\n18075\n", {}, 7005.0, 1},
        {"bad dx keeps the centre", {}, "18085\nxyz\n", 18085.0, {}, 2},
        {"end of input at once", 7005.0, "", {}, 7005.0, 1},
        {"end of input at the dx prompt", {}, "  18085  \n", 18085.0, {}, 2},
    };
    for (const auto& c : cases) {
        Args a;
        a.file = "rec.wav";
        a.dx = c.dx_in;
        std::istringstream in(c.input);
        std::ostringstream out;
        ask_frequencies(a, in, out);
        EXPECT_EQ(a.centro, c.centro) << c.name;
        EXPECT_EQ(a.dx, c.dx) << c.name;
        int n = 0;
        // Counts prompts by their unit, which relies on each prompt containing "kHz" once. Every
        // str() call returns a new copy, but p is an index and so stays valid from one copy to the
        // next.
        for (auto p = out.str().find("kHz"); p != std::string::npos;
             p = out.str().find("kHz", p + 1))
            ++n;
        EXPECT_EQ(n, c.prompts) << c.name;
    }
}

TEST(Prompts, AskedOnlyForARecordingWithoutCentre) {
    Args a;
    EXPECT_FALSE(wants_prompts(a));
    a.file = "x.wav";
    EXPECT_TRUE(wants_prompts(a));
    a.centro = 0.0;
    EXPECT_TRUE(wants_prompts(a)) << "--centro 0 counts as absent";
    a.centro = 18085.0;
    EXPECT_FALSE(wants_prompts(a));
}

TEST(CommandLine, BadRigSaysWhatIsWrongInItalian) {
    std::string err;
    // 70000 is numeric but above 65535, so this reaches the range check rather than the number
    // check.
    auto r = parse({"--rig", "localhost:70000"}, &err);
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_NE(err.find("porta della radio non valida: deve essere tra 1 e 65535"),
              std::string::npos)
        << err;
}
