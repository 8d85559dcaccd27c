// The browser interface of the real varnel: the plain HTTP answers, the
// welcome sequence, live rows at several clients, and how the server treats
// clients that misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/e2e/playing.h"

using namespace varnel;
using namespace varnel::test;

namespace {

class Interface : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        p_ = new Playing;
        p_->start({default_recording().string(), "--centro", "14025"});
    }
    static void TearDownTestSuite() {
        delete p_;
        p_ = nullptr;
    }
    static Playing* p_;
};
Playing* Interface::p_ = nullptr;

}  // namespace

TEST_F(Interface, PlainHttpAnswers) {
    std::string page = read_file(res_dir() / "index.html");
    std::string logo = read_file(res_dir() / "logo.png");
    struct Case {
        const char* target;
        int status;
        const char* type;
        const std::string* body;
    };
    const std::string not_found = "non trovato";
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", &page},
        {"/index.html", 200, "text/html; charset=utf-8", &page},
        {"/logo.png", 200, "image/png", &logo},
        {"/favicon.ico", 200, "image/png", &logo},
        {"/index.html?v=2", 404, "text/plain", &not_found},
        {"/INDEX.HTML", 404, "text/plain", &not_found},
        {"/res/index.html", 404, "text/plain", &not_found},
    };
    for (const auto& c : cases) {
        HttpResult r = http_get(p_->port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(r.body, *c.body) << c.target;
    }
    EXPECT_EQ(http_get(p_->port, "/").header("Cache-Control"), "no-store");
    EXPECT_EQ(http_get(p_->port, "/logo.png").header("Cache-Control"), "max-age=86400");
}

TEST_F(Interface, WelcomeThenLiveRowsEvery10ms) {
    // A second of rows, a hundred, gathers in the history first.
    {
        WsClient early(p_->port);
        read_welcome(early);
        std::optional<RowsMessage> r;
        do r = next_rows(early, 10s);
        while (r && r->last_t() < 1.0);
        ASSERT_TRUE(r) << "rows stopped before the first second";
    }
    WsClient ws(p_->port);
    Json cfg = ws.read().json();
    ASSERT_EQ(cfg["type"], "cfg");
    std::vector<std::string> keys;
    for (const auto& [k, v] : cfg.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type",  "ready", "fs",     "center",  "dx",
                                              "nbins", "bw",    "f0",     "rowdt",   "arate",
                                              "up",    "src",   "status", "version", "rate_sel",
                                              "swap",  "bands", "band",   "bw_rx",   "snr"}));
    EXPECT_EQ(cfg["nbins"], 2048);
    EXPECT_EQ(cfg["f0"].get<double>(), -48000.0);
    EXPECT_EQ(cfg["src"], "file");
    EXPECT_EQ(cfg["band"], "20");

    // History: rows messages of at most 200 rows, then the history ev.
    std::size_t history_rows = 0;
    for (;;) {
        WsMessage m = ws.read();
        if (!m.binary) {
            Json j = m.json();
            if (j["type"] == "ev") break;
            continue;  // a live status may come in between
        }
        if (m.kind() != 1) continue;
        RowsMessage r = parse_rows(m.data);
        EXPECT_LE(r.count, 200u);
        EXPECT_EQ(r.width, 2048u);
        history_rows += r.count;
    }
    EXPECT_GT(history_rows, 50u) << "the row history is replayed";

    // Live rows follow each other 0.01 s apart, 100 per second.
    double next_t = -1;
    std::size_t live = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 2s) {
        WsMessage m = ws.read();
        if (!m.binary || m.kind() != 1) continue;
        RowsMessage r = parse_rows(m.data);
        if (next_t >= 0 && r.t0 > next_t - 0.5) {
            EXPECT_NEAR(r.t0, next_t, 0.002);
        }
        next_t = r.t0 + r.count * 0.01;
        live += r.count;
    }
    EXPECT_GT(live, 150u);
    EXPECT_LT(live, 260u);
}

TEST_F(Interface, SeveralClientsReceiveTheSameRows) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<WsClient>(p_->port));
        read_welcome(*clients.back());
    }
    // Each client's next live rows message: the slowest joiner defines the
    // common stretch; all must hold a row stamped with the same time.
    std::vector<std::vector<double>> times(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < 1s) {
            WsMessage m = clients[i]->read();
            if (m.binary && m.kind() == 1) {
                RowsMessage r = parse_rows(m.data);
                for (std::uint32_t k = 0; k < r.count; ++k) times[i].push_back(r.t0 + 0.01 * k);
            }
        }
        ASSERT_FALSE(times[i].empty()) << "client " << i;
    }
    double common = times[0].back();
    for (auto& t : times) common = std::min(common, t.back());
    for (std::size_t i = 0; i < times.size(); ++i) {
        bool has = std::any_of(times[i].begin(), times[i].end(),
                               [&](double t) { return std::abs(t - common) < 1e-6; });
        EXPECT_TRUE(has) << "client " << i;
    }
}

TEST_F(Interface, MisbehavingClientsEndOnlyTheirOwnConnection) {
    WsClient good(p_->port);
    read_welcome(good);

    WsClient junk(p_->port);
    read_welcome(junk);
    junk.send_text("questo non è JSON");
    junk.send_text(R"({"cmd": "nessuno"})");
    junk.send_text(R"({"senza": "cmd"})");
    EXPECT_FALSE(junk.wait_closed(700ms)) << "invalid JSON and unknown commands are skipped";

    WsClient array(p_->port);
    read_welcome(array);
    array.send_text("[1, 2, 3]");
    EXPECT_EQ(next_json(array, "status")["text"],
              "Comando rifiutato: il messaggio non è un oggetto JSON")
        << "a JSON array is refused to its sender";
    EXPECT_FALSE(array.wait_closed(300ms)) << "and its connection stays";

    WsClient big(p_->port);
    read_welcome(big);
    big.send_text(std::string(1048577, ' '));
    EXPECT_TRUE(big.wait_closed(5s)) << "a message over 1,048,576 bytes ends the connection";

    // The others go on receiving.
    bool rows = false;
    for (int i = 0; i < 50 && !rows; ++i) {
        WsMessage m = good.read();
        rows = m.binary && m.kind() == 1;
    }
    EXPECT_TRUE(rows);
    EXPECT_FALSE(junk.wait_closed(300ms));
}

TEST(SlowClient, IsSkippedWhileTheOthersKeepReceiving) {
    // The widest rows stream (4096 levels, about 410 kB/s) fills a stalled
    // client's 4,000,000-byte allowance within seconds. Under an emulator the
    // program makes rows slower than real time (and drops IQ blocks it cannot
    // take, which leaves holes in every client's stream): the waits are then
    // longer, and a hole counts as a skip only where the good client got rows.
    const bool emulated = under_emulator();
    const int slower = emulation_slowdown();
    auto rec =
        sim_recording({"--seconds", "20", "--rate", "250000", "--centro", "14025"}, "band250.wav");
    Playing p;
    p.start({rec.string(), "--centro", "14025"});
    WsClient::Options small;
    small.receive_buffer = 4096;
    WsClient slow(p.port, small);
    WsClient good(p.port);
    read_welcome(good);

    // Only the good client reads, for 25 s: it keeps getting 100 rows a second
    // (under an emulator, as many as the program makes, until it has had as
    // many or the longer wait is over), never waiting long for the next.
    std::size_t rows = 0;
    std::vector<double> good_t;  // stream time of every row it got
    auto t0 = std::chrono::steady_clock::now();
    auto last_rows = t0;
    std::chrono::steady_clock::duration longest_wait{};
    while (std::chrono::steady_clock::now() - t0 < 25s * slower && !(emulated && rows > 2500)) {
        WsMessage m = good.read();
        if (!m.binary || m.kind() != 1) continue;
        RowsMessage r = parse_rows(m.data);
        rows += r.count;
        for (std::uint32_t i = 0; i < r.count; ++i) good_t.push_back(r.t0 + 0.01 * i);
        const auto now = std::chrono::steady_clock::now();
        longest_wait = std::max(longest_wait, now - last_rows);
        last_rows = now;
    }
    // The emulated program's own pace depends on the machine's load: there
    // the count is not the program's measure, the waits are.
    if (!emulated) {
        EXPECT_GT(rows, 2300u) << "the stalled client does not slow the others";
    }
    EXPECT_LT(std::chrono::duration<double>(longest_wait).count(), 5.0)
        << "seconds the good client waited for rows (" << rows << " rows in all)";

    // The stalled client then finds a hole in its stream: messages it missed,
    // which the good client got.
    auto good_got_between = [&](double from, double to) {
        auto it = std::upper_bound(good_t.begin(), good_t.end(), from + 0.005);
        return it != good_t.end() && *it < to - 0.005;
    };
    double prev_end = -1, biggest_gap = 0;
    auto t1 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t1 < 15s * slower) {
        auto m = slow.try_read(2s * slower);
        if (!m) break;
        if (!m->binary || m->kind() != 1) continue;
        RowsMessage r = parse_rows(m->data);
        if (prev_end >= 0 && r.t0 > prev_end && good_got_between(prev_end, r.t0))
            biggest_gap = std::max(biggest_gap, r.t0 - prev_end);
        prev_end = r.t0 + 0.01 * r.count;
        if (biggest_gap > 1.0 && r.t0 > 20) break;
    }
    EXPECT_GT(biggest_gap, 1.0) << "broadcasts skipped the stalled client";
}

TEST_F(Interface, PileReadingFollowsTheEvHistoryThenComesLive) {
    WsClient ws(p_->port);
    read_welcome(ws);
    // The replay of the pile reading comes right after the ev history.
    Json first;
    for (;;) {
        WsMessage m = ws.read(5000ms * emulation_slowdown());
        if (m.binary) continue;
        first = m.json();
        if (first["type"] != "status") break;
    }
    ASSERT_EQ(first["type"], "pile") << first.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "callers", "marks", "next"}));

    // Live: the recording's callers are listed once read twice.
    std::optional<Json> listed;
    const auto t0 = std::chrono::steady_clock::now();
    while (!listed && std::chrono::steady_clock::now() - t0 < 40s * emulation_slowdown()) {
        WsMessage m = ws.read(5000ms * emulation_slowdown());
        if (m.binary) continue;
        Json j = m.json();
        if (j["type"] == "pile" && !j["callers"].empty()) listed = j;
    }
    ASSERT_TRUE(listed) << "no caller listed within " << 40 * emulation_slowdown() << " s";
    for (const auto& c : (*listed)["callers"]) {
        std::vector<std::string> ck;
        for (const auto& [k, v] : c.items()) ck.push_back(k);
        EXPECT_EQ(ck,
                  (std::vector<std::string>{"call", "fa", "wpm", "snr", "n", "t", "win", "worked"}))
            << c.dump();
        EXPECT_GE(c["n"].get<int>(), 2) << c.dump();
        EXPECT_GT(c["fa"].get<double>(), 14025000.0 - 48000.0) << c.dump();
        EXPECT_LT(c["fa"].get<double>(), 14025000.0 + 48000.0) << c.dump();
    }
}
