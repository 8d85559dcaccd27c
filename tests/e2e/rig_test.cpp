// The transceiver link end to end: the real varnel playing a recording, the
// real rigctld with its dummy radio (checked with the real rigctl), and a
// fake daemon for the faults the real one never shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <regex>

#include "tests/e2e/playing.h"
#include "tests/e2e/rigctld.h"
#include "tests/support/fake_rigctld.h"
#include "tests/support/poll.h"
#include "web/asio.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// The next rig message; throws on time-out.
Json next_rig(WsClient& ws, Millis timeout = 10000ms) {
    return next_json(ws, "rig", timeout);
}

// Reads rig messages until one satisfies `ok`; throws on time-out.
template <class Ok>
Json rig_until(WsClient& ws, Ok ok, Millis timeout = 15000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        Json m = next_rig(ws, left);
        if (ok(m)) return m;
    }
}

// Reads status messages until one holds `part`; throws on time-out.
std::string status_with(WsClient& ws, const std::string& part, Millis timeout = 15000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        std::string t = next_json(ws, "status", left)["text"];
        if (t.find(part) != std::string::npos) return t;
    }
}

// varnel playing the default recording (centre 14025 kHz, 96 kHz wide) with
// its rig at `rig_port`, and one page welcomed.
struct RigSession {
    explicit RigSession(std::uint16_t rig_port, const std::string& settings = "{}") {
        p.write_settings(settings);
        p.start({default_recording().string(), "--rig", "127.0.0.1:" + std::to_string(rig_port)});
        // A page welcomed before the recording's rate is taken waits for the
        // ready cfg past the rig state that follows the history, and would
        // miss it: the page is opened once a probe page is welcomed ready.
        {
            WsClient probe(p.port);
            read_ready_welcome(probe);
        }
        page = std::make_unique<WsClient>(p.port);
        Json cfg = read_ready_welcome(*page);
        EXPECT_EQ(cfg.value("ready", false), true);
    }
    Json settings() { return Json::parse(p.settings_text()); }
    Playing p;
    std::unique_ptr<WsClient> page;
};

bool connected(const Json& m) {
    return m["connected"] == true;
}

}  // namespace

TEST(Rig, TxSetsSplitOnTheRadioAndEveryPageSeesIt) {
    VARNEL_NEEDS_RIGCTLD();
    Rigctld rig(free_port());
    RigSession s(rig.port);
    rig_until(*s.page, connected);
    EXPECT_EQ(s.settings()["rig"], "127.0.0.1:" + std::to_string(rig.port)) << "--rig is kept";

    // A page opened now gets the rig state right after its history.
    WsClient late(s.p.port);
    Json first = late.read().json();
    EXPECT_EQ(first["type"], "cfg");
    for (;;) {
        WsMessage m = late.read();
        if (!m.binary && m.json()["type"] == "ev") break;
    }
    Json welcome = late.read().json();
    EXPECT_EQ(welcome["type"], "rig") << "rig state follows the history";
    EXPECT_EQ(welcome["addr"], "127.0.0.1:" + std::to_string(rig.port));

    s.page->send_text(R"({"cmd": "tx", "f": 14030000})");
    ASSERT_TRUE(poll_until([&] { return rig.ask("i") == "14030000\n"; }, 10s, 50ms))
        << "the dummy radio's TX: " << rig.ask("i").value_or("?");
    EXPECT_EQ(rig.ask("s", 2), "1\nVFOB\n") << "split on, TX on the second VFO";
    EXPECT_EQ(rig.ask("x", 2).value_or("?").substr(0, 3), "CW\n") << "the TX VFO in CW";
    EXPECT_NE(rig.ask("f"), "14030000\n") << "the RX stays where it was";
    for (WsClient* ws : {s.page.get(), &late}) {
        Json m = rig_until(*ws, [](const Json& j) { return j["split"] == true; });
        EXPECT_EQ(dump_wire(m["tx"]), "14030000.0");
    }
}

TEST(Rig, FollowingTheRadioMovesTheDx) {
    VARNEL_NEEDS_RIGCTLD();
    Rigctld rig(free_port());
    ASSERT_EQ(rig.ask("F 14020000"), "RPRT 0\n");
    RigSession s(rig.port);
    rig_until(*s.page, connected);

    s.page->send_text(R"({"cmd": "segui", "on": true})");
    // On at once: the DX goes where the radio listens.
    Json cfg = next_json(*s.page, "cfg");
    EXPECT_EQ(dump_wire(cfg["dx"]), "14020000.0");
    EXPECT_EQ(s.settings()["segui"], true) << "the toggle is remembered";

    ASSERT_EQ(rig.ask("F 14031250"), "RPRT 0\n");
    cfg = next_json(*s.page, "cfg");
    EXPECT_EQ(dump_wire(cfg["dx"]), "14031250.0") << "the DX follows the dial";

    // Off: turning the dial leaves the DX alone, and the page says so.
    s.page->send_text(R"({"cmd": "segui", "on": false})");
    rig_until(*s.page, [](const Json& j) { return j["segui"] == false; });
    ASSERT_EQ(rig.ask("F 14040000"), "RPRT 0\n");
    rig_until(*s.page, [](const Json& j) { return j["rx"] == 14040000.0; });
    s.page->send_text(R"({"cmd": "bw", "hz": 300})");
    EXPECT_EQ(dump_wire(next_json(*s.page, "cfg")["dx"]), "14031250.0");
}

TEST(Rig, RefusalsGoToTheSenderAloneAndKeepItsConnection) {
    VARNEL_NEEDS_RIGCTLD();
    Rigctld rig(free_port());
    RigSession s(rig.port);
    rig_until(*s.page, connected);
    WsClient other(s.p.port);
    read_ready_welcome(other);
    struct Case {
        const char* command;
        const char* text;
    };
    const Case cases[] = {
        // Alternating, as the same answer right after itself is not sent again.
        {R"({"cmd": "tx"})", "Comando tx: \"f\" deve essere la frequenza di trasmissione in Hz"},
        {R"({"cmd": "segui", "on": "true"})", "Comando segui: \"on\" deve essere true o false"},
        {R"({"cmd": "tx", "f": "14030000"})", "Comando tx: \"f\" deve essere"},
        {R"({"cmd": "segui", "on": 1})", "Comando segui: \"on\" deve essere true o false"},
        {R"({"cmd": "tx", "f": null})", "Comando tx: \"f\" deve essere"},
        {R"({"cmd": "segui"})", "Comando segui: \"on\" deve essere true o false"},
        {R"({"cmd": "tx", "f": true})", "Comando tx: \"f\" deve essere"},
        // 14025 kHz ± 48 kHz received, ± 50 kHz more accepted.
        {R"({"cmd": "tx", "f": 14123001})",
         "TX non impostato: 14123.0 kHz è fuori dalla banda ricevuta"},
        {R"({"cmd": "tx", "f": 13926999})",
         "TX non impostato: 13927.0 kHz è fuori dalla banda ricevuta"},
    };
    for (const auto& c : cases) {
        s.page->send_text(c.command);
        std::string t = status_with(*s.page, c.text, 5000ms);
        EXPECT_NE(t.find(c.text), std::string::npos) << c.command;
    }
    // Still connected, and the other page got none of it: a broadcast sent
    // now reaches it after anything sent to it before.
    s.page->send_text(R"({"cmd": "tx", "f": 14123000})");
    ASSERT_TRUE(poll_until([&] { return rig.ask("i") == "14123000\n"; }, 10s, 50ms))
        << "the edge of the accepted span is accepted";
    s.page->send_text(R"({"cmd": "segui", "on": false})");
    for (;;) {
        WsMessage m = other.read(10000ms);
        if (m.binary) continue;
        Json j = m.json();
        if (j["type"] == "rig" && j["segui"] == false && j["tx"] == 14123000.0) break;
        if (j["type"] == "status") {
            std::string t = j["text"];
            EXPECT_EQ(t.find("Comando"), std::string::npos) << "refusal broadcast: " << t;
            EXPECT_EQ(t.find("TX non impostato"), std::string::npos) << "refusal broadcast: " << t;
        }
    }
}

TEST(Rig, WithoutARigNothingChanges) {
    Playing p;
    p.start({default_recording().string()});
    WsClient page(p.port);
    read_ready_welcome(page);
    page.send_text(R"({"cmd": "tx", "f": 14030000})");
    EXPECT_EQ(next_json(page, "status")["text"],
              "Nessuna radio configurata: avvia Varnel con --rig host:porta");
    // No rig message anywhere: a fresh page's welcome ends with the history.
    WsClient fresh(p.port);
    read_ready_welcome(fresh);
    page.send_text(R"({"cmd": "bw", "hz": 400})");
    for (WsClient* ws : {&page, &fresh}) {
        for (;;) {
            WsMessage m = ws->read(10000ms);
            if (m.binary) continue;
            Json j = m.json();
            EXPECT_NE(j["type"], "rig");
            if (j["type"] == "cfg") break;
        }
    }
    EXPECT_EQ(Json::parse(p.settings_text()).count("rig"), 0u);
}

TEST(Rig, KilledRigctldIsToldOnceAndFoundAgain) {
    VARNEL_NEEDS_RIGCTLD();
    Rigctld rig(free_port());
    RigSession s(rig.port);
    rig_until(*s.page, connected);

    rig.prog->kill();
    rig.prog->wait_exit(10s);
    std::string lost = status_with(*s.page, "Radio non collegata");
    EXPECT_NE(lost.find("127.0.0.1:" + std::to_string(rig.port)), std::string::npos) << lost;
    rig_until(*s.page, [](const Json& j) { return j["connected"] == false; });
    s.page->send_text(R"({"cmd": "tx", "f": 14030000})");
    status_with(*s.page, "Radio non collegata: TX non impostato");

    rig.start();  // the same port
    // The state read comes first, then the text.
    rig_until(*s.page, connected, 20000ms);
    status_with(*s.page, "Radio collegata");
    std::string log = s.p.log();
    std::size_t n = 0;
    for (auto at = log.find("Radio non collegata ("); at != std::string::npos;
         at = log.find("Radio non collegata (", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << "one text per loss, not one per attempt:\n" << log;
}

TEST(Rig, FaultyRigIsReportedAndHarmsNothingElse) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        const char* text;
    };
    const Case cases[] = {
        {"errors", [](const std::string&) { return std::string("RPRT -5\n"); },
         "la radio non risponde"},
        {"garbage", [](const std::string&) { return std::string("\xff\xfe<html>\n"); },
         "frequenza non valida dalla radio"},
    };
    for (const auto& c : cases) {
        FakeRigctld fake(c.answer);
        RigSession s(fake.port());
        // A page opened after the fault was told learns it from the rig state.
        Json m = rig_until(*s.page, [](const Json& j) { return j["error"].is_string(); });
        EXPECT_EQ(m["error"], c.text) << c.name;
        EXPECT_EQ(m["connected"], false) << c.name;
        ASSERT_TRUE(poll_until([&] { return s.p.log().find(c.text) != std::string::npos; }))
            << c.name;
        // The rest goes on: the waterfall flows and commands act.
        ASSERT_TRUE(next_rows(*s.page, 5000ms)) << c.name;
        s.page->send_text(R"({"cmd": "dx", "hz": 14027000})");
        EXPECT_EQ(dump_wire(next_json(*s.page, "cfg")["dx"]), "14027000.0") << c.name;
        ASSERT_TRUE(s.p.prog.running()) << c.name;
    }
}
