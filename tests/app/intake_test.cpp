// The intake of client commands: what a page, a careless client or a hostile
// one may send, each refused with its own text before anything is queued.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/intake.h"
#include "web/protocol.h"

using namespace varnel;

namespace {

// Runs a message through both steps a client's text takes: parse_command, then check_command on
// the parsed value. Text that does not parse throws here, so a slip in a test's own JSON stops
// that test with the text in the message and cannot pass for an Ignored or a Refusal.
Intake intake(const std::string& text) {
    auto parsed = parse_command(text);
    if (!parsed) throw std::runtime_error("not JSON: " + text);
    return check_command(*parsed);
}

// One line per accepted command, for comparing with the expected one.
std::string describe(const ClientCommand& c) {
    // The visitor is generic, so T must be decayed first: k is a const reference, and is_same_v
    // against a plain command type would not match it. Each alternative of ClientCommand needs its
    // own branch, since no common ending follows them.
    return std::visit(
        [](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            // A whole value prints without a fraction, so 14025000 sent quoted gives "dx
            // 14025000", while 14026500.5 keeps its half.
            if constexpr (std::is_same_v<T, DxCmd>) return fmt::format("dx {}", k.hz);
            if constexpr (std::is_same_v<T, BwCmd>) return fmt::format("bw {}", k.hz);
            if constexpr (std::is_same_v<T, SnrCmd>) return fmt::format("snr {}", k.v);
            if constexpr (std::is_same_v<T, UpCmd>) return fmt::format("up {} {}", k.lo, k.hi);
            if constexpr (std::is_same_v<T, LoCmd>) return fmt::format("lo {}", k.hz);
            // The name is already a string here, so "40" and the bare number 40 both end as "band
            // 40".
            if constexpr (std::is_same_v<T, BandCmd>) return "band " + k.name;
            if constexpr (std::is_same_v<T, SaveCmd>) return "save";
            if constexpr (std::is_same_v<T, SampleRateCmd>) return fmt::format("rate {}", k.hz);
            // fmt writes a bool as a word: "on": 0 comes out as "swap false", which shows that the
            // number was turned into a boolean.
            if constexpr (std::is_same_v<T, SwapCmd>) return fmt::format("swap {}", k.on);
            if constexpr (std::is_same_v<T, GuiCmd>) return "gui";
        },
        c);
}

}  // namespace

// Each message goes through intake() and the command it gives is turned back into one line by
// describe(). Comparing lines checks the type chosen and the values carried in one step.
TEST(Intake, GoodCommandsAreTakenAsThePageAndOtherClientsSendThem) {
    struct Case {
        const char* msg;
        // The line describe() must give, not the message sent: for lo 7025000.9 it is "lo
        // 7025000".
        const char* taken;
    };
    const Case cases[] = {
        {R"({"cmd": "dx", "hz": 14026500.5})", "dx 14026500.5"},
        {R"({"cmd": "dx", "hz": " 14025000 "})", "dx 14025000"},  // a quoted number
        {R"({"cmd": "dx", "hz": 0})", "dx 0"},                    // the centre
        {R"({"cmd": "bw", "hz": 50})", "bw 50"},
        {R"({"cmd": "bw", "hz": "3000"})", "bw 3000"},
        {R"({"cmd": "snr", "v": 2.5})", "snr 2.5"},
        // The edges travel as sent; the DSP thread orders them.
        {R"({"cmd": "up", "lo": 10, "hi": 0.15})", "up 10 0.15"},
        {R"({"cmd": "up", "lo": 0, "hi": 125})", "up 0 125"},
        // A centre's fraction is dropped toward zero.
        {R"({"cmd": "lo", "hz": 7025000.9})", "lo 7025000"},
        {R"({"cmd": "lo", "hz": "40000000"})", "lo 40000000"},
        {R"({"cmd": "rate", "hz": 192000})", "rate 192000"},
        {R"({"cmd": "band", "band": "40"})", "band 40"},
        {R"({"cmd": "band", "band": 40})", "band 40"},
        {R"({"cmd": "band", "band": "6"})", "band 6"},  // no such band: ignored later
        {R"({"cmd": "swap", "on": true})", "swap true"},
        {R"({"cmd": "swap", "on": 0})", "swap false"},
        {R"({"cmd": "save", "extra": [1, 2]})", "save"},
        {R"({"cmd": "gui"})", "gui"},
    };
    for (const auto& c : cases) {
        // The result needs a name because get_if returns a pointer into it.
        Intake in = intake(c.msg);
        auto* cmd = std::get_if<ClientCommand>(&in);
        // get_if gives null when another alternative is held, so this must stop the test before
        // the dereference below.
        ASSERT_NE(cmd, nullptr) << c.msg << " was not taken";
        EXPECT_EQ(describe(*cmd), c.taken) << c.msg;
    }
}

// The third outcome beside a command and a Refusal. An absent cmd, one that is a number or null,
// and an unknown name all end here, even when the other fields would be usable, as with "hz": 1
// beside a null cmd.
TEST(Intake, MessagesNamingNoCommandAreIgnoredSilently) {
    for (const char* msg :
         {R"({})", R"({"cmd": 5})", R"({"cmd": "volume", "v": 3})", R"({"cmd": null, "hz": 1})"}) {
        EXPECT_TRUE(std::holds_alternative<Ignored>(intake(msg))) << msg;
    }
}

// The kind of value is settled before its range, and the two give different texts. For dx, 1e300
// is a finite number and so out of range, while the quoted "1e999" is too large for a double and
// counts as no number. For lo, which needs an integer, 1e300 already fails as "non è un numero
// intero".
TEST(Intake, BadValuesAreRefusedWithAnItalianTextForTheSender) {
    struct Case {
        const char* msg;
        // Compared whole, so the field named, the limits and the unit are all fixed by the test.
        // In "up" the text names the edge at fault: hi for 126, lo for -0.5.
        const char* text;
    };
    const Case cases[] = {
        // Out of range: what the receiver (0 to 40 MHz), the DX filter
        // (1 Hz to 100 kHz, kept as sent), the detector and the window can use.
        {R"({"cmd": "dx", "hz": 1e300})",
         "Comando dx rifiutato: hz fuori dall'intervallo -1600000…40000000 Hz"},
        {R"({"cmd": "dx", "hz": 1e23})",
         "Comando dx rifiutato: hz fuori dall'intervallo -1600000…40000000 Hz"},
        {R"({"cmd": "dx", "hz": -1600001})",
         "Comando dx rifiutato: hz fuori dall'intervallo -1600000…40000000 Hz"},
        {R"({"cmd": "bw", "hz": -1e300})",
         "Comando bw rifiutato: hz fuori dall'intervallo 1…100000 Hz"},
        {R"({"cmd": "bw", "hz": 0})", "Comando bw rifiutato: hz fuori dall'intervallo 1…100000 Hz"},
        {R"({"cmd": "bw", "hz": 100001})",
         "Comando bw rifiutato: hz fuori dall'intervallo 1…100000 Hz"},
        {R"({"cmd": "snr", "v": -1})", "Comando snr rifiutato: v fuori dall'intervallo 1…100"},
        {R"({"cmd": "up", "lo": 1, "hi": 126})",
         "Comando up rifiutato: hi fuori dall'intervallo 0…125 kHz"},
        {R"({"cmd": "up", "lo": -0.5, "hi": 3})",
         "Comando up rifiutato: lo fuori dall'intervallo 0…125 kHz"},
        {R"({"cmd": "lo", "hz": -5})",
         "Comando lo rifiutato: hz fuori dall'intervallo 0…40000000 Hz"},
        {R"({"cmd": "rate", "hz": -1})",
         "Comando rate rifiutato: hz fuori dall'intervallo 48000…3200000 Hz"},
        // Wrong types, and numbers that are not numbers.
        {R"({"cmd": "dx", "hz": true})", "Comando dx rifiutato: hz non è un numero"},
        {R"({"cmd": "dx", "hz": "vicino"})", "Comando dx rifiutato: hz non è un numero"},
        {R"({"cmd": "dx", "hz": "nan"})", "Comando dx rifiutato: hz non è un numero"},
        {R"({"cmd": "dx", "hz": "1e999"})", "Comando dx rifiutato: hz non è un numero"},
        {R"({"cmd": "bw", "hz": null})", "Comando bw rifiutato: hz non è un numero"},
        {R"({"cmd": "snr", "v": [1]})", "Comando snr rifiutato: v non è un numero"},
        {R"({"cmd": "up", "lo": "abc", "hi": 1})", "Comando up rifiutato: lo non è un numero"},
        {R"({"cmd": "up", "lo": 1, "hi": {"x": 1}})", "Comando up rifiutato: hi non è un numero"},
        {R"({"cmd": "lo", "hz": "7025000.5"})", "Comando lo rifiutato: hz non è un numero intero"},
        {R"({"cmd": "lo", "hz": 1e300})", "Comando lo rifiutato: hz non è un numero intero"},
        {R"({"cmd": "rate", "hz": false})", "Comando rate rifiutato: hz non è un numero intero"},
        {R"({"cmd": "band", "band": {"n": 40}})",
         "Comando band rifiutato: band non è il nome di una banda"},
        {R"({"cmd": "band", "band": "ventimetriventimetri"})",
         "Comando band rifiutato: band non è il nome di una banda"},
        {R"({"cmd": "swap", "on": "false"})", "Comando swap rifiutato: on non è vero o falso"},
        // Missing fields.
        {R"({"cmd": "dx"})", "Comando dx rifiutato: manca il campo hz"},
        {R"({"cmd": "up", "lo": 1})", "Comando up rifiutato: manca il campo hi"},
        {R"({"cmd": "snr", "value": 3})", "Comando snr rifiutato: manca il campo v"},
        {R"({"cmd": "band"})", "Comando band rifiutato: manca il campo band"},
        {R"({"cmd": "swap"})", "Comando swap rifiutato: manca il campo on"},
        // Not an object at all.
        {R"([{"cmd": "dx", "hz": 14025000}])",
         "Comando rifiutato: il messaggio non è un oggetto JSON"},
        {R"("dx")", "Comando rifiutato: il messaggio non è un oggetto JSON"},
    };
    for (const auto& c : cases) {
        Intake in = intake(c.msg);
        auto* r = std::get_if<Refusal>(&in);
        // Ends the test at the first message not refused, as r would be null below; the cases
        // after it are then not tried.
        ASSERT_NE(r, nullptr) << c.msg << " was not refused";
        EXPECT_EQ(r->text, c.text) << c.msg;
        // A refusal carries two texts, one for the sender and one for the log; here the log's need
        // only exist, and its content is checked in the tests that follow.
        EXPECT_FALSE(r->log.empty()) << c.msg;
    }
}

// Three ways to carry a text of 1048576 characters into a refusal: a quoted number, a band name
// and a text inside an array. They take different checks, and the log line must stay short for
// each.
TEST(Intake, AHugeValueReachesTheLogCutShort) {
    const std::string big(1 << 20, '7');
    // The x after the digits makes the first value no number whatever its length. The band name is
    // refused as no name of a band, and the array because v must be a number.
    for (const std::string& msg :
         {R"({"cmd": "dx", "hz": ")" + big + "x\"}", R"({"cmd": "band", "band": ")" + big + "\"}",
          R"({"cmd": "snr", "v": [")" + big + "\"]}"}) {
        Intake in = intake(msg);
        auto* r = std::get_if<Refusal>(&in);
        ASSERT_NE(r, nullptr);
        // The limit counts bytes of the whole log line, not just of the quoted value. On failure
        // at most 300 of them are printed, so a line left uncut does not flood the test's output.
        EXPECT_LT(r->log.size(), 160u) << r->log.substr(0, 300);
        // The cut must leave the start of the value, opening quote included, so that the log still
        // shows what was sent. Searching for the quote also fits the array, where a bracket stands
        // before it.
        EXPECT_NE(r->log.find("\"7777777"), std::string::npos) << r->log;
        EXPECT_LT(r->text.size(), 100u) << "the sender's text names no value";
    }
}

// The value is refused as no number, which brings it into the log line. Each sign takes 3 bytes,
// 90 in all, so two byte positions out of three fall inside a character.
TEST(Intake, TextsInTheLogStayValidUtf8WhenCut) {
    // 30 euro signs: cut anywhere inside one, the log line would not be UTF-8.
    std::string euros;
    for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";
    Intake in = intake(R"({"cmd": "dx", "hz": ")" + euros + "\"}");
    auto* r = std::get_if<Refusal>(&in);
    ASSERT_NE(r, nullptr);
    // Json's dump checks the UTF-8 of the strings it writes, which makes it the judge here: the
    // log text is wrapped as a JSON string and dumped.
    EXPECT_NO_THROW({
        std::string strict = Json(r->log).dump();  // throws on a cut character
        EXPECT_FALSE(strict.empty());
    });
}
