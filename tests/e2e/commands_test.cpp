// Client commands against the real varnel playing a recording: every page
// sees the change, the settings file keeps it, failures end only the
// sender's connection.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/e2e/playing.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// A recording whose auxi chunk holds no centre, so --centro sets it.
std::filesystem::path bare_recording() {
    return sim_recording({"--seconds", "5", "--centro", "0"}, "bare.wav");
}

// Two pages on a fresh program playing a recording at the given centre and DX (kHz).
struct TwoPages {
    Playing p;
    std::unique_ptr<WsClient> a, b;
    explicit TwoPages(const std::string& settings = "{}", const char* centro = "14035.1239",
                      const char* dx = "14025") {
        p.write_settings(settings);
        p.start({bare_recording().string(), "--centro", centro, "--dx", dx});
        a = std::make_unique<WsClient>(p.port);
        b = std::make_unique<WsClient>(p.port);
        read_ready_welcome(*a);
        read_ready_welcome(*b);
    }
    Json settings() {
        std::string text = p.settings_text();
        return text.empty() ? Json::object() : Json::parse(text);
    }
};

}  // namespace

TEST(Commands, EachChangeReachesEveryPageAndTheSettingsFile) {
    TwoPages t;
    struct Case {
        const char* command;
        const char* member;    // in cfg
        const char* expected;  // its JSON text
        const char* key;       // in the settings file
        const char* stored;    // its JSON text
    };
    const Case cases[] = {
        {R"({"cmd": "dx", "hz": 14026500.5})", "dx", "14026500.5", "dx", "14026500.5"},
        {R"({"cmd": "bw", "hz": 20})", "bw_rx", "20.0", "filtro", "20.0"},
        {R"({"cmd": "bw", "hz": "250"})", "bw_rx", "250.0", "filtro", "250.0"},
        {R"({"cmd": "snr", "v": "3.5"})", "snr", "3.5", "sensibilita", "3.5"},
        {R"({"cmd": "up", "lo": 10, "hi": 0.15})", "up", "[0.15, 10.0]", "up", "[0.15, 10.0]"},
        {R"({"cmd": "up", "lo": "1", "hi": "4.5"})", "up", "[1.0, 4.5]", "up", "[1.0, 4.5]"},
    };
    for (const auto& c : cases) {
        t.a->send_text(c.command);
        for (WsClient* ws : {t.a.get(), t.b.get()}) {
            Json cfg = next_json(*ws, "cfg");
            EXPECT_EQ(dump_wire(cfg[c.member]), c.expected) << c.command;
        }
        EXPECT_EQ(dump_wire(t.settings()[c.key]), c.stored) << c.command;
    }
}

TEST(Commands, FaultyCommandsEndOnlyTheirConnection) {
    TwoPages t;
    const char* faulty[] = {
        R"({"cmd": "dx"})",                  // field missing
        R"({"cmd": "dx", "hz": "vicino"})",  // not a number
        R"({"cmd": "bw", "hz": null})",
        R"({"cmd": "snr", "v": [1]})",
        R"({"cmd": "lo", "hz": "7025000.5"})",  // not a whole number
        R"({"cmd": "band"})",
    };
    for (const char* cmd : faulty) {
        WsClient w(t.p.port);
        read_welcome(w);
        w.send_text(cmd);
        EXPECT_TRUE(w.wait_closed(5s)) << cmd;
    }
    t.a->send_text(R"({"cmd": "snr", "v": 4})");
    EXPECT_EQ(next_json(*t.b, "cfg")["snr"].get<double>(), 4.0) << "the others are unaffected";
}

TEST(Commands, UpThatIsNoNumberFailsOnTheDspThreadAndKeepsTheConnection) {
    TwoPages t;
    t.a->send_text(R"({"cmd": "up", "lo": "dieci", "hi": 3})");
    Json st = next_json(*t.b, "status");
    EXPECT_EQ(st["text"], "Errore nel calcolo: vedi varnel.log");
    EXPECT_NE(t.p.log().find(with_line_ends("ERRORE nel calcolo:\n")), std::string::npos)
        << t.p.log();
    // The window and the setting stay; the sender's connection too.
    t.a->send_text(R"({"cmd": "snr", "v": 6})");
    Json cfg = next_json(*t.a, "cfg");
    EXPECT_EQ(dump_wire(cfg["up"]), "[0.15, 10.0]");
    EXPECT_FALSE(t.settings().contains("up"));
}

TEST(Commands, LoDuringPlaybackOnlyReportsAStatus) {
    TwoPages t;
    t.a->send_text(R"({"cmd": "lo", "hz": 7025000.9})");
    EXPECT_EQ(next_json(*t.b, "status")["text"],
              "In riproduzione la frequenza centrale non si cambia");
}

TEST(Bands, BandDuringPlaybackSetsOnlyTheDx) {
    TwoPages t;
    t.a->send_text(R"({"cmd": "band", "band": 40})");
    EXPECT_EQ(next_json(*t.b, "status")["text"],
              "In riproduzione la frequenza centrale non si cambia: imposto solo il DX");
    Json cfg = next_json(*t.b, "cfg");
    EXPECT_EQ(cfg["dx"].get<double>(), 7005000.0);
    EXPECT_EQ(cfg["center"].get<double>(), 14035123.9);
    EXPECT_EQ(cfg["band"], "40") << "the DX's band is the current band";

    // 40.5 and unknown names are ignored without a report.
    t.a->send_text(R"({"cmd": "band", "band": 40.5})");
    t.a->send_text(R"({"cmd": "band", "band": "6"})");
    t.a->send_text(R"({"cmd": "snr", "v": 5})");
    Json next = next_json(*t.b, "cfg");
    EXPECT_EQ(next["dx"].get<double>(), 7005000.0);
}

TEST(Bands, SaveStoresTheMemoryAndEveryPageSeesIt) {
    TwoPages t;
    t.a->send_text(R"({"cmd": "save"})");
    for (WsClient* ws : {t.a.get(), t.b.get()}) {
        EXPECT_EQ(next_json(*ws, "status")["text"],
                  "Memoria 20 m salvata: centro 14035.1 · DX 14025.00 kHz");
        Json cfg = next_json(*ws, "cfg");
        EXPECT_EQ(dump_wire(cfg["bands"]["20"]), R"({"centro": 14035123, "dx": 14025000.0})");
        EXPECT_EQ(cfg["bands"]["40"]["pred"], true);
    }
    EXPECT_EQ(dump_wire(t.settings()["memorie"]),
              R"({"20": {"centro": 14035123, "dx": 14025000.0}})");

    // Recalling the band takes the memory's DX.
    t.a->send_text(R"({"cmd": "dx", "hz": 14030000.0})");
    next_json(*t.b, "cfg");
    t.a->send_text(R"({"cmd": "band", "band": "20"})");
    next_json(*t.b, "status");
    EXPECT_EQ(next_json(*t.b, "cfg")["dx"].get<double>(), 14025000.0);
}

TEST(Bands, SaveOutsideTheBandsStoresNothing) {
    TwoPages t("{}", "5100", "5000");
    t.a->send_text(R"({"cmd": "save"})");
    EXPECT_EQ(next_json(*t.b, "status")["text"],
              "Frequenza fuori dalle bande radioamatoriali: memoria non salvata");
    EXPECT_FALSE(t.settings().contains("memorie"));
}

TEST(Bands, AHandEditedMemoryWithABadDxEndsOnlyThatConnection) {
    TwoPages t(R"({"memorie": {"20": {"centro": 14035000, "dx": "dove?"}}})");
    t.a->send_text(R"({"cmd": "band", "band": "20"})");
    EXPECT_TRUE(t.a->wait_closed(5s));
    t.b->send_text(R"({"cmd": "snr", "v": 4})");
    EXPECT_EQ(next_json(*t.b, "cfg")["snr"].get<double>(), 4.0);
}
