// Client commands against the real varnel playing a recording: every page
// sees the change, the settings file keeps it, a bad command is refused to
// its sender alone, a flood costs little, and only this program's page may
// steer it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <thread>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "tests/e2e/playing.h"
#include "tests/support/poll.h"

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
        {R"({"cmd": "bw", "hz": 50})", "bw_rx", "50.0", "filtro", "50.0"},
        {R"({"cmd": "bw", "hz": "250"})", "bw_rx", "250.0", "filtro", "250.0"},
        // Below what the engine applies, kept as requested all the same.
        {R"({"cmd": "bw", "hz": 20})", "bw_rx", "20.0", "filtro", "20.0"},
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

TEST(Commands, BadCommandsAreRefusedToTheSenderAloneWhileRowsFlow) {
    TwoPages t;
    // Just under the largest message a client may send.
    const std::string big(1000000, '9');
    struct Case {
        std::string command;
        const char* text;  // status for the sender
    };
    const Case cases[] = {
        {R"({"cmd": "up", "lo": "abc", "hi": 1})", "Comando up rifiutato: lo non è un numero"},
        {R"({"cmd": "dx", "hz": 1e300})",
         "Comando dx rifiutato: hz fuori dall'intervallo -1600000…40000000 Hz"},
        // (the same answer right after the same one would not be sent again)
        {R"({"cmd": "up", "lo": ")" + big + R"(", "hi": 1})",
         "Comando up rifiutato: lo non è un numero"},
        // Inside the setting's range, but far below the band received
        // (14035124 Hz ± half the recording's rate).
        {R"({"cmd": "dx", "hz": -5})", "Comando dx rifiutato: hz fuori dalla banda ricevuta "},
        {R"({"cmd": "dx", "hz": true})", "Comando dx rifiutato: hz non è un numero"},
        {R"({"cmd": "dx", "hz": 1e23})",
         "Comando dx rifiutato: hz fuori dall'intervallo -1600000…40000000 Hz"},
        {R"({"cmd": "dx"})", "Comando dx rifiutato: manca il campo hz"},
        {R"({"cmd": "bw", "hz": -1e300})",
         "Comando bw rifiutato: hz fuori dall'intervallo 1…100000 Hz"},
        {R"({"cmd": "bw", "hz": null})", "Comando bw rifiutato: hz non è un numero"},
        {R"({"cmd": "snr", "v": -1})", "Comando snr rifiutato: v fuori dall'intervallo 1…100"},
        {R"({"cmd": "snr", "v": [1]})", "Comando snr rifiutato: v non è un numero"},
        {R"({"cmd": "lo", "hz": -5})",
         "Comando lo rifiutato: hz fuori dall'intervallo 0…40000000 Hz"},
        {R"({"cmd": "lo", "hz": "7025000.5"})", "Comando lo rifiutato: hz non è un numero intero"},
        {R"({"cmd": "band", "band": ")" + big + R"("})",
         "Comando band rifiutato: band non è il nome di una banda"},
        {R"({"cmd": "band"})", "Comando band rifiutato: manca il campo band"},
        {R"([1, 2, 3])", "Comando rifiutato: il messaggio non è un oggetto JSON"},
    };
    std::size_t rows_seen = 0;
    for (const auto& c : cases) {
        t.a->send_text(c.command);
        Json st = next_json(*t.a, "status");
        // A text ending in a space is a prefix: what follows depends on the band.
        const std::string want = c.text, got = st.value("text", "");
        if (want.ends_with(' '))
            EXPECT_TRUE(got.starts_with(want)) << got;
        else
            EXPECT_EQ(got, want) << c.command.substr(0, 60);
        // Meanwhile the other page keeps receiving its rows.
        auto rows = next_rows(*t.b, 2000ms);
        ASSERT_TRUE(rows.has_value()) << "rows stopped after " << c.command.substr(0, 60);
        rows_seen += rows->count;
    }
    EXPECT_GT(rows_seen, 0u);
    // The sender's connection stays; the next good command reaches both
    // pages, and the other page heard of no refusal in between.
    t.a->send_text(R"({"cmd": "snr", "v": 4})");
    for (;;) {
        WsMessage m = t.b->read(10s);
        if (m.binary) continue;
        Json j = m.json();
        ASSERT_NE(j.value("type", ""), "status") << "another page heard: " << m.data;
        if (j.value("type", "") == "cfg") {
            EXPECT_EQ(j["snr"].get<double>(), 4.0);
            break;
        }
    }
    Json s = t.settings();
    EXPECT_FALSE(s.contains("up"));
    EXPECT_FALSE(s.contains("dx"));
    EXPECT_FALSE(s.contains("filtro"));
    std::string log = t.p.log();
    EXPECT_EQ(log.find("ERRORE nel calcolo"), std::string::npos) << "the DSP thread failed";
    EXPECT_LT(log.size(), 20000u) << "the megabyte values were not logged whole";
    EXPECT_NE(log.find("comando up rifiutato: lo non è un numero · valore \"abc\""),
              std::string::npos)
        << log;
}

TEST(Commands, AFloodOfDxCostsFewSavesAndFewCfgAndTheLastWins) {
    TwoPages t;
#ifdef __linux__
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Each save replaces varnel.json by renaming its temporary file onto it.
    ASSERT_GE(inotify_add_watch(watch, t.p.prog.dir().c_str(), IN_MOVED_TO), 0);
#endif
    const int N = 10000;
    for (int i = 1; i <= N; ++i)
        t.a->send_text(fmt::format(R"({{"cmd": "dx", "hz": {}}})", 14020000 + i));
    const double last = 14020000 + N;
    int cfgs = 0;
    for (;;) {
        Json cfg = next_json(*t.b, "cfg", 20000ms);
        ++cfgs;
        if (cfg["dx"].get<double>() == last) break;
    }
    EXPECT_LT(cfgs, 100) << "a cfg message per command reached the other page";
    ASSERT_TRUE(test::poll_until([&] { return t.settings().value("dx", 0.0) == last; }))
        << t.p.settings_text();
#ifdef __linux__
    int saves = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(watch, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && std::string(e->name) == "varnel.json") ++saves;
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_GE(saves, 1);
    EXPECT_LT(saves, 100) << "the settings file was rewritten per command";
#endif
}

TEST(Commands, AClientThatNeverReadsItsWelcomeIsStillHeard) {
    TwoPages t;
    // A history of a few hundred rows, far more than a small receive buffer
    // and the kernel's send buffer hold.
    std::size_t rows = 0;
    while (rows < 300) {
        auto r = next_rows(*t.b, 5000ms);
        ASSERT_TRUE(r.has_value());
        rows += r->count;
    }
    WsClient::Options slow;
    slow.receive_buffer = 4096;
    WsClient stuck(t.p.port, slow);
    stuck.send_text(R"({"cmd": "dx", "hz": 14027000})");
    for (;;) {
        Json cfg = next_json(*t.b, "cfg");
        if (cfg["dx"].get<double>() == 14027000.0) break;
    }
    // The welcome was still on its way: it arrives once read.
    Json cfg = stuck.read().json();
    EXPECT_EQ(cfg.value("type", ""), "cfg");
}

TEST(Access, OnlyThisProgramsPageMaySteerIt) {
    TwoPages t(R"({"nomi_host": ["radio.casa"]})");
    const std::string port = std::to_string(t.p.port);
    const HeaderList upgrade = {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"}};
    auto with = [&](HeaderList extra) {
        HeaderList h = upgrade;
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    };
    // Another site's page in the operator's browser, and a name re-pointed
    // at this machine: refused before anything is read.
    EXPECT_EQ(http_get(t.p.port, "/ws", with({{"Origin", "http://attacker.example"}})).status, 403);
    EXPECT_EQ(http_get(t.p.port, "/ws", with({{"Origin", "null"}})).status, 403);
    EXPECT_EQ(http_get(t.p.port, "/", {{"Host", "attacker.example:" + port}}).status, 403);
    EXPECT_EQ(http_get(t.p.port, "/ws",
                       with({{"Host", "attacker.example:" + port},
                             {"Origin", "http://attacker.example:" + port}}))
                  .status,
              403);
    WsClient::Options hostile;
    hostile.headers = {{"Origin", "http://attacker.example"}};
    EXPECT_THROW(
        {
            WsClient w(t.p.port, hostile);
            w.send_text(R"({"cmd": "dx", "hz": 7000000})");
        },
        std::runtime_error);

    // The page itself under its addresses and names, and tools without Origin.
    EXPECT_EQ(http_get(t.p.port, "/", {{"Host", "localhost:" + port}}).status, 200);
    EXPECT_EQ(http_get(t.p.port, "/", {{"Host", "radio.casa:" + port}}).status, 200);
    WsClient::Options same;
    same.host = "localhost:" + port;
    same.headers = {{"Origin", "http://localhost:" + port}};
    WsClient page(t.p.port, same);
    read_welcome(page);
    WsClient::Options proxied;
    proxied.host = "radio.casa";
    proxied.headers = {{"Origin", "http://radio.casa"}};
    WsClient behind_proxy(t.p.port, proxied);
    read_welcome(behind_proxy);
    page.send_text(R"({"cmd": "dx", "hz": 14026000})");
    Json cfg = next_json(*t.b, "cfg");  // t.b sends no Origin
    EXPECT_EQ(cfg["dx"].get<double>(), 14026000.0) << "the refused page changed nothing";
    ASSERT_TRUE(test::poll_until([&] { return t.settings().value("dx", 0.0) == 14026000.0; }));

    // One log line for the refused peer, however often it tried.
    std::string log = t.p.log();
    std::size_t lines = 0;
    for (auto at = log.find("Connessione rifiutata da 127.0.0.1"); at != std::string::npos;
         at = log.find("Connessione rifiutata da 127.0.0.1", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// Reads b up to the cfg that shows snr `v`, failing on any answer to a
// command on the way (the recording's own statuses, such as its loop, may come).
void expect_no_status_before_snr(WsClient& b, double v) {
    for (;;) {
        WsMessage m = b.read(10s);
        if (m.binary) continue;
        Json j = m.json();
        if (j.value("type", "") == "status") {
            const std::string text = j.value("text", "");
            for (const char* answer : {"In riproduzione", "Memoria", "Comando", "Frequenza"})
                ASSERT_FALSE(text.starts_with(answer)) << "another page heard: " << m.data;
        }
        if (j.value("type", "") == "cfg" && j["snr"].get<double>() == v) return;
    }
}

TEST(Commands, LoDuringPlaybackOnlyReportsAStatusToTheAsker) {
    TwoPages t;
    t.a->send_text(R"({"cmd": "lo", "hz": 7025000.9})");
    EXPECT_EQ(next_json(*t.a, "status")["text"],
              "In riproduzione la frequenza centrale non si cambia");
    t.a->send_text(R"({"cmd": "snr", "v": 6})");
    expect_no_status_before_snr(*t.b, 6);
}

// Statuses that answer one page go to it alone, and the same one at once
// is neither sent again nor logged again: a flood of band commands costs
// the other page nothing and the log a few lines.
TEST(Commands, AFloodOfBandCommandsReachesOnlyTheAskerAndFewLogLines) {
    TwoPages t;
    const std::size_t log0 = t.p.log().size();
    const int n = 20000;
    for (int i = 0; i < n; ++i) t.a->send_text(R"({"cmd": "band", "band": "40"})");
    t.a->send_text(R"({"cmd": "snr", "v": 7})");
    int answers = 0;
    for (;;) {
        WsMessage m = t.a->read(20s);
        if (m.binary) continue;
        Json j = m.json();
        if (j.value("type", "") == "cfg" && j["snr"].get<double>() == 7.0) break;
        if (j.value("type", "") == "status") ++answers;
    }
    expect_no_status_before_snr(*t.b, 7);
    const std::size_t grown = t.p.log().size() - log0;
    std::printf("%d band commands: %d statuses to the asker, 0 to the other page, log +%zu bytes\n",
                n, answers, grown);
    // An identical answer goes again after a second, and a new log window
    // opens every 10 s: an emulated build, slower at the flood, may send and
    // log a few more.
    const int slow = emulation_slowdown();
    EXPECT_LT(answers, 100 * slow) << "each identical answer was sent";
    EXPECT_LT(grown, 4000u * slow) << "each answer was logged";
}

TEST(Bands, BandDuringPlaybackSetsOnlyTheDx) {
    TwoPages t;
    t.a->send_text(R"({"cmd": "band", "band": 40})");
    EXPECT_EQ(next_json(*t.a, "status")["text"],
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
    // Every page hears what the save said, and sees the memory.
    for (WsClient* ws : {t.a.get(), t.b.get()}) {
        std::optional<Json> said, cfg;
        while (!said || !cfg) {
            WsMessage m = ws->read(10000ms);
            if (m.binary) continue;
            Json j = m.json();
            if (j["type"] == "status" && !said) said = j;
            if (j["type"] == "cfg" && !cfg) cfg = j;
        }
        EXPECT_EQ((*said)["text"], "Memoria 20 m salvata: centro 14035.1 · DX 14025.00 kHz");
        EXPECT_EQ(dump_wire((*cfg)["bands"]["20"]), R"({"centro": 14035123, "dx": 14025000.0})");
        EXPECT_EQ((*cfg)["bands"]["40"]["pred"], true);
    }
    EXPECT_EQ(dump_wire(t.settings()["memorie"]),
              R"({"20": {"centro": 14035123, "dx": 14025000.0}})");

    // Recalling the band takes the memory's DX.
    t.a->send_text(R"({"cmd": "dx", "hz": 14030000.0})");
    next_json(*t.b, "cfg");
    t.a->send_text(R"({"cmd": "band", "band": "20"})");
    next_json(*t.a, "status");
    EXPECT_EQ(next_json(*t.b, "cfg")["dx"].get<double>(), 14025000.0);
}

TEST(Bands, SaveOutsideTheBandsStoresNothing) {
    TwoPages t("{}", "5100", "5000");
    t.a->send_text(R"({"cmd": "save"})");
    EXPECT_EQ(next_json(*t.a, "status")["text"],
              "Frequenza fuori dalle bande radioamatoriali: memoria non salvata");
    EXPECT_FALSE(t.settings().contains("memorie"));
}

// A hand-edited memory goes through the checks of a command: a damaged one
// gives way to the band's preset, the asker is told and stays connected.
TEST(Bands, AHandEditedMemoryThatFailsTheChecksFallsBackToThePreset) {
    struct Case {
        const char* memory;
    };
    const Case cases[] = {
        {R"({"centro": 14035000, "dx": "dove?"})"},
        {R"({"centro": 14035000, "dx": 1e300})"},
        {R"({"centro": -1, "dx": 14026000})"},
        {R"([1, 2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory);
        TwoPages t(std::string(R"({"memorie": {"20": )") + c.memory + "}}");
        t.a->send_text(R"({"cmd": "dx", "hz": 14030000})");
        next_json(*t.b, "cfg");
        t.a->send_text(R"({"cmd": "band", "band": "20"})");
        EXPECT_EQ(next_json(*t.a, "status")["text"],
                  "Memoria 20 m danneggiata: uso i valori predefiniti della banda · In "
                  "riproduzione la frequenza centrale non si cambia: imposto solo il DX");
        EXPECT_EQ(next_json(*t.b, "cfg")["dx"].get<double>(), 14025000.0) << "the preset's DX";
        t.a->send_text(R"({"cmd": "snr", "v": 4})");
        EXPECT_TRUE(t.a->is_open()) << "the asker stays";
        expect_no_status_before_snr(*t.a, 4);
        EXPECT_NE(t.p.log().find("memoria 20 m danneggiata: "), std::string::npos);
    }
}
