// The HTTP and WebSocket server in-process: fake application hooks, the loop
// on a thread of its own, real sockets on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/error.h"
#include "tests/support/net.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "web/log_limit.h"
#include "web/protocol.h"
#include "web/server.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using test::WsClient;
using test::WsMessage;

// The title text is followed by two bytes that encode one UTF-8 character, so the page has 38
// bytes but only 37 characters. A length counted in characters would fail the body and
// Content-Length checks.
const std::string PAGE = "<!doctype html><title>Varnel</title>\xC2\xB7";
// The explicit 16 is needed because the literal holds NUL bytes: built from a plain C string, it
// would stop after the first 8. With the 300 filler bytes the body is 316 long, and a server that
// treats it as a C string fails the comparison.
const std::string LOGO =
    std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, '\x7f');

// What the application hands the server: histories, a cfg message, and a
// command handler that records what it gets and fails like the real one on
// anything that is not an object.
struct FakeApp {
    Json cfg = Json{{"type", "cfg"}, {"ready", false}, {"status", "Avvio\xE2\x80\xA6"}};
    // The mutex below does not cover rows, words, listen, cfg or cfg_fails, although the hooks
    // read them on the loop thread. Tests therefore set them before start(), or between
    // connections when no welcome is being built.
    std::vector<WaterfallRow> rows;
    std::vector<WordEvent> words;
    std::vector<ListenEvent> listen;
    std::function<void()> during_copy_rows;  // runs on the loop inside the welcome
    bool cfg_fails = false;

    // Guards commands and log, which the hooks append to on the loop thread while the test thread
    // reads them.
    std::mutex m;
    std::vector<Json> commands;
    std::vector<std::string> log;

    test::TempDir res{"varnel-res"};

    // The hooks capture this, so the FakeApp must stay in place, unmoved, for as long as the
    // server can call them.
    ServerHooks hooks() {
        ServerHooks h;
        h.welcome_cfg = [this] {
            if (cfg_fails) throw Error("cfg non disponibile");
            return cfg;
        };
        // Each row is copied into a shared constant object of its own, so a test may replace rows
        // for its next client without touching rows already handed to the server.
        h.copy_rows = [this] {
            if (during_copy_rows) during_copy_rows();
            std::vector<SharedRow> shared;
            for (const auto& r : rows) shared.push_back(std::make_shared<const WaterfallRow>(r));
            return shared;
        };
        h.copy_events = [this] { return std::make_pair(words, listen); };
        h.on_command = [this](const Json& c, const std::string&) -> std::optional<Json> {
            // Called only for its exception: a value that is not an object throws here, before the
            // lock and the push_back, and so is never recorded. An object without a "cmd" field
            // gets through and is recorded.
            command_name(c);
            std::lock_guard g(m);
            commands.push_back(c);
            return std::nullopt;
        };
        h.res_path = [this](const std::string& name) { return res.path() / name; };
        h.log = [this](const std::string& line) {
            std::lock_guard g(m);
            log.push_back(line);
        };
        return h;
    }
    // Log lines that contain `part`.
    size_t logged(const std::string& part) {
        std::lock_guard g(m);
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    size_t command_count() {
        std::lock_guard g(m);
        return commands.size();
    }
};

// Makes each row recognisable: row i has time 0.01 * i and every level equal to i % 251. Row 449,
// for example, has time 4.49 and level 198. The remainder fits a byte, and since 251 is not a
// divisor of 200, neighbouring 200-row pieces never carry the same levels in the same places.
std::vector<WaterfallRow> rows_of(size_t n, size_t width) {
    std::vector<WaterfallRow> rows(n);
    for (size_t i = 0; i < n; ++i) {
        rows[i].t = 0.01 * static_cast<double>(i);
        rows[i].levels.assign(width, static_cast<std::uint8_t>(i % 251));
    }
    return rows;
}

// A text message carrying a sequence number, so order and gaps show.
OutMessagePtr numbered(int i, size_t pad = 0) {
    return text_out(
        Json{{"type", "status"}, {"text", std::to_string(i)}, {"pad", std::string(pad, 'x')}});
}
// Reads back the number that numbered() wrote. It throws if the text is not a number, so a stray
// refusal message fails the test instead of passing for a sequence number.
int number_of(const WsMessage& m) {
    return std::stoi(m.json()["text"].get<std::string>());
}

class ServerTest : public ::testing::Test {
  protected:
    // Only writes the resource files. Starting is left to start(), so a test can first fill in
    // cfg, rows and callbacks while no loop thread exists.
    void SetUp() override {
        app.res.write("index.html", PAGE);
        app.res.write("logo.png", LOGO);
    }

    // Port 0 lets the system pick a free port, which can be read only after listen(). The thread
    // comes last, so construction and listening are over before any handler runs. A failed ASSERT
    // returns before the thread exists, which TearDown allows for.
    void start() {
        server = std::make_unique<Server>(loop, app.hooks());
        server->listen(0);
        port = server->port();
        ASSERT_NE(port, 0);
        runner = std::thread([this] { loop.run(); });
    }

    // The order matters: the loop is stopped, its thread joined, and only then the server
    // destroyed, so no handler can be running on it. The joinable() check covers tests that skip
    // or fail before the thread was started.
    void TearDown() override {
        loop.stop();
        if (runner.joinable()) runner.join();
        server.reset();
    }

    // Runs f on the loop thread and returns its result, or rethrows its exception, through the
    // future. Capturing task by reference works because get() keeps this frame alive until the
    // task has run. Calling it from the loop thread, or while the loop is not running, would block
    // forever.
    template <class F>
    auto on_loop(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(loop, [&task] { task(); });
        return result.get();
    }
    void broadcast(OutMessagePtr m) { server->post(std::move(m)); }
    size_t clients() {
        return on_loop([this] { return server->client_count(); });
    }
    // Polls because connections are added and removed on the loop thread, some time after the
    // client has acted. It returns false on a timeout, so the result has to be checked.
    bool wait_clients(size_t n) {
        return test::poll_until([&] { return clients() == n; });
    }
    // Connects and reads the welcome up to and including the history ev.
    std::unique_ptr<WsClient> connect_welcomed(WsClient::Options o = {}) {
        auto c = std::make_unique<WsClient>(port, o);
        for (;;) {
            auto m = c->read();
            if (!m.binary && m.json()["type"] == "ev") return c;
        }
    }

    // Declared before loop and server, so it is destroyed after both; the server's hooks point
    // into it.
    FakeApp app;
    asio::io_context loop;
    // Keeps loop.run() from returning at moments when no handler is pending, for instance between
    // two connections. Without it on_loop() could wait for a task nobody runs.
    asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
    std::thread runner;
};

// ------------------------------------------------------------------ HTTP

// Everything a plain HTTP connection sends until the server closes it.
std::string read_to_end(asio::ip::tcp::socket& sock) {
    std::string got;
    beast::error_code ec;
    char buf[4096];
    for (;;) {
        std::size_t n = sock.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) return got;
    }
}

TEST_F(ServerTest, PlainHttpTable) {
    start();
    struct Case {
        const char* target;
        int status;
        const char* content_type;  // nullptr: no such header
        const char* cache_control;
        std::string body;
    };
    // Targets are matched whole: a query string, another letter case, a trailing slash or a
    // directory in front turns a known target into a 404. The favicon is answered with the logo's
    // bytes and type.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "no-store", PAGE},
        {"/index.html", 200, "text/html; charset=utf-8", "no-store", PAGE},
        {"/logo.png", 200, "image/png", "max-age=86400", LOGO},
        {"/favicon.ico", 200, "image/png", "max-age=86400", LOGO},
        {"/index.html?x=1", 404, "text/plain", nullptr, "non trovato"},
        {"/?", 404, "text/plain", nullptr, "non trovato"},
        {"/INDEX.html", 404, "text/plain", nullptr, "non trovato"},
        {"/ws/", 404, "text/plain", nullptr, "non trovato"},
        {"/ws?x", 404, "text/plain", nullptr, "non trovato"},
        {"/res/logo.png", 404, "text/plain", nullptr, "non trovato"},
        {"/../index.html", 404, "text/plain", nullptr, "non trovato"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = test::http_get(port, c.target);
        EXPECT_EQ(r.status, c.status);
        // Both sides are optionals, so a nullptr in the table asserts that the header is absent,
        // not merely that its value is ignored.
        EXPECT_EQ(r.header("Content-Type"),
                  c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
        EXPECT_EQ(r.header("Cache-Control"),
                  c.cache_control ? std::optional<std::string>(c.cache_control) : std::nullopt);
        EXPECT_EQ(r.body, c.body);
    }
}

// HEAD gets the headers of GET, its length included, and no body; no page
// of another site may hold ours in a frame.
TEST_F(ServerTest, HeadSendsNoBodyAndNoFrameMayHoldThePage) {
    start();
    for (const char* target : {"/", "/logo.png", "/nowhere"}) {
        SCOPED_TRACE(target);
        auto get = test::http_get(port, target);
        EXPECT_EQ(get.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(get.header("Content-Security-Policy"), "frame-ancestors 'none'");

        // A bare socket is used so that every byte after the headers can be seen; an HTTP client
        // could hide a body wrongly sent after a HEAD.
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        sock.connect({asio::ip::address_v4::loopback(), port});
        const std::string req = std::string("HEAD ") + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
        asio::write(sock, asio::buffer(req));
        const std::string got = read_to_end(sock);
        const auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        // end is where the blank line begins and its four bytes are "\r\n\r\n", so a reply without
        // a body is exactly end + 4 bytes long.
        EXPECT_EQ(got.size(), end + 4) << "a body followed the headers";
        // The length must be the one GET delivered, 38 for "/" and 316 for the logo. The closing
        // "\r\n" in the pattern keeps 38 from matching a longer number such as 380.
        EXPECT_NE(got.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"),
                  std::string::npos)
            << got;
    }
}

// The page is served on IPv6 as well, where the machine has it.
TEST_F(ServerTest, ThePageIsServedOnIpv6Too) {
    {
        // Opening a v6 socket can succeed where no loopback address is set up, so the probe binds
        // to it as well. The block closes the probe before the server starts, and skipping here
        // leaves TearDown without a thread to join.
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io);
        beast::error_code ec;
        probe.open(asio::ip::tcp::v6(), ec);
        if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
        if (ec) GTEST_SKIP() << "no IPv6 on this machine: " << ec.message();
    }
    start();
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::address_v6::loopback(), port});
    const std::string req =
        "GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    const std::string got = read_to_end(sock);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with(PAGE));
}

TEST_F(ServerTest, ResourcesAreReadAnewAndMissingOnesAnsweredSoundly) {
    start();
    // Written after the server has started, so the new text can be served only if the file is read
    // for the request and not kept from startup.
    app.res.write("index.html", "second page");
    EXPECT_EQ(test::http_get(port, "/").body, "second page");

    std::filesystem::remove(app.res / "logo.png");
    // A directory makes the path exist while reading it as a file fails, a different failure from
    // a missing file. The logo then gives an empty 204, whereas a missing index page gives 500
    // further down.
    std::filesystem::create_directory(app.res / "logo.png");  // there, but no file to read
    for (const char* target : {"/logo.png", "/favicon.ico"}) {
        auto r = test::http_get(port, target);
        EXPECT_EQ(r.status, 204) << target;
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.header("Content-Type"));
        EXPECT_FALSE(r.header("Cache-Control"));
    }

    std::filesystem::remove(app.res / "index.html");
    auto r = test::http_get(port, "/index.html");
    EXPECT_EQ(r.status, 500);
    // The server keeps serving afterwards.
    EXPECT_EQ(test::http_get(port, "/nope").status, 404);
    app.res.write("index.html", PAGE);
    EXPECT_EQ(test::http_get(port, "/").body, PAGE);
}

TEST_F(ServerTest, OnlyWsUpgradesAndCompressionIsDeclined) {
    start();
    const test::HeaderList upgrade = {{"Upgrade", "websocket"},
                                      {"Connection", "Upgrade"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                      {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Extensions", "permessage-deflate"}};
    // The same upgrade headers go to three targets: "/" and "/other" answer as if they were
    // absent, and only "/ws" switches protocols.
    auto page = test::http_get(port, "/", upgrade);
    EXPECT_EQ(page.status, 200) << "an upgrade for another target gets its plain answer";
    EXPECT_EQ(page.body, PAGE);
    EXPECT_EQ(test::http_get(port, "/other", upgrade).status, 404);

    auto ws = test::http_get(port, "/ws", upgrade);
    EXPECT_EQ(ws.status, 101);
    // This value is derived from the Sec-WebSocket-Key sent above, so the two constants belong
    // together: changing the key means computing this one again.
    EXPECT_EQ(ws.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_FALSE(ws.header("Sec-WebSocket-Extensions")) << "permessage-deflate must be declined";

    auto plain = test::http_get(port, "/ws");
    EXPECT_GE(plain.status, 400) << "a plain request for /ws is no upgrade";
    EXPECT_LT(plain.status, 500);

    // The server answers this target with its plain 200 page, so the client's handshake fails and
    // the constructor throws.
    EXPECT_THROW(WsClient(port, WsClient::Options{.target = "/"}), std::runtime_error);
}

// ------------------------------------------------------------- welcome

TEST_F(ServerTest, NotReadyClientGetsCfgThenEmptyEvOnly) {
    start();
    WsClient c(port);
    auto cfg = c.read();
    ASSERT_FALSE(cfg.binary);
    EXPECT_EQ(cfg.data, R"({"type": "cfg", "ready": false, "status": "Avvio\u2026"})");
    auto ev = c.read();
    ASSERT_FALSE(ev.binary) << "no rows message without rows";
    EXPECT_EQ(ev.data, R"({"type": "ev", "words": [], "listen": []})");
    // The wait gives an unwanted third message time to arrive; silence for its length is what the
    // test accepts as "nothing more".
    EXPECT_FALSE(c.try_read(200ms));
    EXPECT_EQ(clients(), 1u);
}

TEST_F(ServerTest, HistoryReplayInPiecesOf200Rows) {
    struct Case {
        size_t rows;
        std::vector<std::uint32_t> counts;
    };
    const Case cases[] = {
        {450, {200, 200, 50}}, {3000, std::vector<std::uint32_t>(15, 200)}, {200, {200}}, {1, {1}}};
    app.cfg = Json{{"type", "cfg"}, {"ready", true}, {"nbins", 4096}};
    app.words = {{1.0, -1500.0, "CQ\xC2\xB7", true, 14023500.0}};
    app.listen = {{2.5, 300.0, 14025300.0}};
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        // Replaced while the server is running: the previous client has read its whole welcome,
        // and the next one makes the hook copy the history afresh.
        app.rows = rows_of(c.rows, 4096);
        WsClient client(port);
        EXPECT_EQ(client.read().json()["type"], "cfg") << "cfg comes first";
        // Index of the first row the next piece must hold. With 450 rows it goes 0, 200, 400, so
        // t0 must be 0, 2 and 4 s; the last row of the second piece is 399, whose level is 399 %
        // 251 = 148.
        size_t next = 0;
        for (auto expect : c.counts) {
            auto m = client.read();
            ASSERT_EQ(m.kind(), 1) << "rows message expected";
            auto r = test::parse_rows(m.data);
            EXPECT_EQ(r.count, expect);
            EXPECT_EQ(r.width, 4096u);
            EXPECT_DOUBLE_EQ(r.t0, 0.01 * static_cast<double>(next));
            EXPECT_EQ(r.row(r.count - 1)[0], (next + r.count - 1) % 251) << "rows in order";
            next += r.count;
        }
        auto ev = client.read();
        ASSERT_FALSE(ev.binary);
        EXPECT_EQ(ev.data, R"({"type": "ev", "words": [{"t": 1.0, "f": -1500.0, "w": "CQ\u00b7", )"
                           R"("dx": true, "fa": 14023500.0}], "listen": [{"t": 2.5, "f": 300.0, )"
                           R"("fa": 14025300.0}]})");
        EXPECT_FALSE(client.try_read(100ms));
    }
}

// The subprotocol a page offers to have its history in two parts.
TEST(ReplayRequest, TakesItsOwnTokenAndRefusesAMalformedOne) {
    struct Case {
        const char* offered;
        std::optional<std::pair<size_t, size_t>> plan;  // first, total
        bool refused;
    };
    // Foreign tokens are passed over and give no plan, while a malformed token with the known
    // prefix throws. Both have nullopt as plan, so refused tells them apart. Of two valid tokens
    // the first wins: 1.1 is taken and 5.9 ignored.
    const Case cases[] = {
        {"", std::nullopt, false},
        {"chat, superchat", std::nullopt, false},
        {"varnel.storia.200.2048", std::pair<size_t, size_t>{200, 2048}, false},
        {"chat ,\tvarnel.storia.1.1 , varnel.storia.5.9", std::pair<size_t, size_t>{1, 1}, false},
        {"varnel.storia.3000.3000", std::pair<size_t, size_t>{3000, 3000}, false},
        {"varnel.storia.200.3001", std::nullopt, true},  // more than the history holds
        {"varnel.storia.300.200", std::nullopt, true},   // first beyond total
        {"varnel.storia.0.200", std::nullopt, true},     // nothing before the words
        {"varnel.storia.0200.300", std::nullopt, true},  // a leading zero
        {"varnel.storia.200", std::nullopt, true},       // total missing
        {"varnel.storia.-1.200", std::nullopt, true},
        {"varnel.storia.99999999999999999999.1", std::nullopt, true},
        {"varnel.storia.2e2.300", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        if (c.refused) {
            try {
                replay_request(c.offered);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                // Only the fixed start and the expected form are compared, because the message
                // quotes the offered token, which differs from case to case.
                EXPECT_THAT(e.what(),
                            ::testing::StartsWith("Storia richiesta non valida (varnel.storia."));
                EXPECT_THAT(e.what(), ::testing::HasSubstr("serve varnel.storia.PRIME.TOTALE"));
            }
            continue;
        }
        auto r = replay_request(c.offered);
        ASSERT_EQ(r.has_value(), c.plan.has_value());
        if (r) {
            EXPECT_EQ(std::make_pair(r->first, r->total), *c.plan);
        }
    }
}

// 450 rows asked as "100 now, 450 in all": cfg, rows 350…449, the ev history,
// then rows 150…349 and 0…149, each piece oldest row first.
TEST_F(ServerTest, AHistoryAskedInTwoPartsComesNewestFirstAroundTheEvents) {
    struct Case {
        const char* offered;
        std::vector<std::pair<size_t, size_t>> before, after;  // first row, count
    };
    // The total counts back from the newest row: 300 of 450 means rows 150 to 449, so rows 0 to
    // 149 are not sent at all. When the first part covers the total, or asks for more rows than
    // exist, everything comes before the ev message, in pieces of at most 200.
    const Case cases[] = {
        {"varnel.storia.100.450", {{350, 100}}, {{150, 200}, {0, 150}}},
        {"varnel.storia.100.300", {{350, 100}}, {{150, 200}}},
        {"varnel.storia.250.250", {{200, 200}, {400, 50}}, {}},
        {"varnel.storia.600.3000", {{0, 200}, {200, 200}, {400, 50}}, {}},
    };
    app.cfg = Json{{"type", "cfg"}, {"ready", true}, {"nbins", 64}};
    app.rows = rows_of(450, 64);
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        WsClient client(port, {.headers = {{"Sec-WebSocket-Protocol", c.offered}}});
        EXPECT_EQ(client.read().json()["type"], "cfg") << "cfg comes first";
        // Checks one piece by its first time and its last level: for {350, 100} that is t0 = 3.5
        // and row 449 with level 198. A failed ASSERT leaves only this lambda, and the caller goes
        // on to the next message.
        auto expect_rows = [&](std::pair<size_t, size_t> piece) {
            auto m = client.read();
            ASSERT_EQ(m.kind(), 1) << "rows message expected";
            auto r = test::parse_rows(m.data);
            EXPECT_EQ(r.count, piece.second);
            EXPECT_DOUBLE_EQ(r.t0, 0.01 * static_cast<double>(piece.first));
            EXPECT_EQ(r.row(r.count - 1)[0], (piece.first + r.count - 1) % 251) << "rows in order";
        };
        for (auto piece : c.before) expect_rows(piece);
        auto ev = client.read();
        ASSERT_FALSE(ev.binary);
        EXPECT_EQ(ev.json()["type"], "ev");
        for (auto piece : c.after) expect_rows(piece);
        EXPECT_FALSE(client.try_read(100ms));
    }

    const test::HeaderList upgrade = {{"Upgrade", "websocket"},
                                      {"Connection", "Upgrade"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                      {"Sec-WebSocket-Version", "13"}};
    // Performs the handshake as a plain request, so the status, the headers and the body of a
    // refusal can be inspected; WsClient would only throw.
    auto with = [&](const char* offered) {
        auto h = upgrade;
        h.emplace_back("Sec-WebSocket-Protocol", offered);
        return test::http_get(port, "/ws", h);
    };
    // The foreign token comes first, so the echo must name the one that was understood and not
    // simply the first offered. Without an offer the header has to be absent, since a client fails
    // a handshake that names a subprotocol it did not ask for.
    auto ok = with("chat, varnel.storia.200.2048");
    EXPECT_EQ(ok.status, 101);
    EXPECT_EQ(ok.header("Sec-WebSocket-Protocol"), "varnel.storia.200.2048")
        << "the token is echoed";
    EXPECT_FALSE(test::http_get(port, "/ws", upgrade).header("Sec-WebSocket-Protocol"));
    auto bad = with("varnel.storia.200.9999");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(
        bad.body,
        "Storia richiesta non valida (varnel.storia.200.9999): serve varnel.storia.PRIME.TOTALE, "
        "righe con 1 \u2264 PRIME \u2264 TOTALE \u2264 3000");
}

// "storia": the rows before a time, to the asking client alone; a bad field
// is refused to it with a status, and its connection stays.
TEST_F(ServerTest, AHistoryPieceGoesToTheAskerAloneAndBadFieldsAreRefused) {
    struct Case {
        const char* command;
        std::optional<std::pair<size_t, size_t>> rows;  // first row, count
        const char* refusal;                            // status text, or null
    };
    // The bound is exclusive and the newest 200 rows before it are sent. For 3.5, row 350 lies
    // exactly on the bound and is left out, which gives rows 150 to 349; for 1000 all 450 rows are
    // older, which gives 250 to 449. A number written as a string is accepted.
    const Case cases[] = {
        {R"({"cmd": "storia", "prima": 3.5})", std::pair<size_t, size_t>{150, 200}, nullptr},
        {R"({"cmd": "storia", "prima": "1.0"})", std::pair<size_t, size_t>{0, 100}, nullptr},
        {R"({"cmd": "storia", "prima": 1000})", std::pair<size_t, size_t>{250, 200}, nullptr},
        {R"({"cmd": "storia", "prima": 0})", std::nullopt, nullptr},  // nothing older
        {R"({"cmd": "storia"})", std::nullopt, "Comando storia rifiutato: manca il campo prima"},
        {R"({"cmd": "storia", "prima": "ieri"})", std::nullopt,
         "Comando storia rifiutato: prima non \u00e8 un numero"},
        {R"({"cmd": "storia", "prima": -0.01})", std::nullopt,
         "Comando storia rifiutato: prima fuori dall'intervallo 0\u20261000000000 s"},
        {R"({"cmd": "storia", "prima": 1.0})", std::pair<size_t, size_t>{0, 100}, nullptr},
        // the same refusal as two answers before: sent again, not just after it
        {R"({"cmd": "storia", "prima": 1e12})", std::nullopt,
         "Comando storia rifiutato: prima fuori dall'intervallo 0\u20261000000000 s"},
    };
    app.cfg = Json{{"type", "cfg"}, {"ready", true}, {"nbins", 64}};
    app.rows = rows_of(450, 64);
    start();
    auto asker = connect_welcomed();
    auto other = connect_welcomed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        asker->send_text(c.command);
        if (c.rows) {
            auto m = asker->read();
            ASSERT_EQ(m.kind(), 1) << "rows message expected";
            auto r = test::parse_rows(m.data);
            EXPECT_EQ(r.count, c.rows->second);
            EXPECT_DOUBLE_EQ(r.t0, 0.01 * static_cast<double>(c.rows->first));
            EXPECT_EQ(r.row(r.count - 1)[0], (c.rows->first + r.count - 1) % 251);
        } else if (c.refusal) {
            auto m = asker->read();
            ASSERT_FALSE(m.binary);
            // The JSON is parsed first, so the expected text holds the real characters, unlike the
            // raw welcome strings that hold their escapes.
            EXPECT_EQ(m.json()["text"], c.refusal);
        } else {
            // With no older rows the server stays silent; it sends neither an empty rows message
            // nor a refusal.
            EXPECT_FALSE(asker->try_read(100ms)) << "no answer expected";
        }
    }
    EXPECT_FALSE(other->try_read(200ms)) << "another client received an answer";
    // "storia" is answered by the server itself, refusals included, and on_command never sees it.
    EXPECT_EQ(app.command_count(), 0u) << "the command reached the application";
    EXPECT_EQ(clients(), 2u);
}

TEST_F(ServerTest, LiveMessagesDuringTheWelcomeComeAfterCfgAndAllArrive) {
    app.rows = rows_of(450, 2048);
    // A broadcast that lands while the handler copies the history.
    app.during_copy_rows = [this] { server->broadcast(numbered(1)); };
    start();
    WsClient c(port);
    EXPECT_EQ(c.read().json()["type"], "cfg");
    int rows_msgs = 0, live = 0;
    // The live message may fall anywhere among the three row pieces, but it must come before ev,
    // where the count stops.
    for (;;) {
        auto m = c.read();
        if (m.kind() == 1)
            ++rows_msgs;
        else if (m.json()["type"] == "status")
            ++live;
        else if (m.json()["type"] == "ev")
            break;
    }
    EXPECT_EQ(rows_msgs, 3);
    EXPECT_EQ(live, 1);
}

TEST_F(ServerTest, LiveBroadcastsKeepTheirOrderAtEveryClient) {
    app.rows = rows_of(10, 2048);
    start();
    std::vector<std::unique_ptr<WsClient>> cs;
    for (int i = 0; i < 4; ++i) cs.push_back(connect_welcomed());
    ASSERT_TRUE(wait_clients(4));
    const int n = 60;
    for (int i = 0; i < n; ++i) {
        // A rows message goes ahead of every third number, 20 in all, and the last precedes number
        // 57, so each client has met them all by number 59. Together they hold about 205,000
        // bytes, far below the send limit, so clients read one after another miss nothing.
        if (i % 3 == 0) broadcast(binary_out(rows_message(rows_of(5, 2048))));
        broadcast(numbered(i));
    }
    for (auto& c : cs) {
        int expect = 0, rows_msgs = 0;
        while (expect < n) {
            auto m = c->read();
            if (m.binary) {
                ++rows_msgs;
                EXPECT_EQ(test::parse_rows(m.data).count, 5u);
                continue;
            }
            ASSERT_EQ(number_of(m), expect);
            ++expect;
        }
        EXPECT_EQ(rows_msgs, n / 3);
    }
}

TEST_F(ServerTest, FailingWelcomeEndsOnlyThatConnection) {
    start();
    auto ok = connect_welcomed();
    app.cfg_fails = true;
    // The constructor returns normally: the handshake succeeds, and the failure comes only when
    // the welcome asks the hook for its cfg.
    WsClient failing(port);
    EXPECT_TRUE(failing.wait_closed()) << "no cfg can be built: the connection ends";
    app.cfg_fails = false;
    ASSERT_TRUE(wait_clients(1));
    broadcast(numbered(7));
    EXPECT_EQ(number_of(ok->read()), 7);
}

// ------------------------------------------------------------ commands

TEST_F(ServerTest, CommandsAreHandedOverInvalidJsonSkipped) {
    start();
    auto c = connect_welcomed();
    c->send_text("not json");
    c->send_text(R"({"cmd": "dx", "hz": 7025000})");
    c->send_text("{\"cmd\": ");
    c->send_binary(R"({"cmd": "snr", "v": "3.5"})");  // binary is read as JSON text
    c->send_text(R"({"nocmd": 1})");
    broadcast(numbered(1));
    // The number is the first thing the client reads, which also shows that none of the five
    // messages before it drew an answer.
    EXPECT_EQ(number_of(c->read()), 1) << "the connection stays after invalid JSON";
    // The result is not checked, because the size assertion below reports a timeout. The lock is
    // taken only afterwards: command_count() locks the same non-recursive mutex.
    test::poll_until([&] { return app.command_count() >= 3; }, 1000ms);
    std::lock_guard g(app.m);
    ASSERT_EQ(app.commands.size(), 3u);
    EXPECT_EQ(app.commands[0]["cmd"], "dx");
    EXPECT_EQ(app.commands[1]["v"], "3.5");
    EXPECT_EQ(app.commands[2], Json({{"nocmd", 1}}));
}

TEST_F(ServerTest, ACommandThatFailsEndsOnlyItsConnectionSilently) {
    start();
    auto bystander = connect_welcomed();
    auto c = connect_welcomed();
    ASSERT_TRUE(wait_clients(2));
    // Valid JSON but not an object: it parses, then command_name() throws in the hook. Text that
    // is not JSON is merely skipped, as the test above shows.
    c->send_text("[1, 2]");
    EXPECT_TRUE(c->wait_closed()) << "a JSON array ends the connection";
    ASSERT_TRUE(wait_clients(1));
    broadcast(numbered(3));
    EXPECT_EQ(number_of(bystander->read()), 3);
    EXPECT_EQ(app.command_count(), 0u);
}

TEST_F(ServerTest, IncomingLimitIsOneMebibyte) {
    start();
    auto bystander = connect_welcomed();
    auto c = connect_welcomed();
    // Exactly 1,048,576 bytes is accepted.
    std::string head = R"({"cmd": "x", "p": ")", tail = R"("})";
    // The head has 19 bytes and the tail 2, so 1,048,555 letters fill the message up to exactly
    // 1,048,576.
    std::string exact =
        head + std::string(Server::MAX_INCOMING - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), 1048576u);
    c->send_text(exact);
    test::poll_until([&] { return app.command_count() >= 1; }, 2000ms);
    EXPECT_EQ(app.command_count(), 1u);
    // One byte more ends that connection, and only that one.
    try {
        // The server may close while this is still being written, so the send may throw or
        // succeed; wait_closed() decides. Spaces are no valid JSON, which alone would only be
        // skipped, so it is the size that ends the connection.
        c->send_text(std::string(Server::MAX_INCOMING + 1, ' '));
    } catch (const test::WsClosed&) {
    }
    EXPECT_TRUE(c->wait_closed());
    ASSERT_TRUE(wait_clients(1));
    broadcast(numbered(5));
    EXPECT_EQ(number_of(bystander->read()), 5);
    EXPECT_EQ(app.command_count(), 1u);
}

// ------------------------------------------------------- slow clients

TEST(SendLimit, ExactlyFourMillionBytesStillReceive) {
    EXPECT_FALSE(Server::skips(0));
    EXPECT_FALSE(Server::skips(4000000));
    EXPECT_TRUE(Server::skips(4000001));
}

TEST_F(ServerTest, AClientThatStopsReadingIsSkippedWhileOthersReceiveAll) {
    start();
    // A small receive buffer makes the unread bytes pile up in the server early instead of in the
    // client's system buffers.
    auto stalled = connect_welcomed(WsClient::Options{.receive_buffer = 4096});
    auto reader = connect_welcomed();
    ASSERT_TRUE(wait_clients(2));

    // The reader keeps up on a thread of its own; each broadcast waits for
    // it, so only the stalled client's unsent bytes grow.
    const int n = 60;
    const size_t pad = 500000;
    std::atomic<int> got{-1};
    std::vector<int> reader_seen;
    // got is atomic because the broadcasting thread polls it. reader_seen is not, and is read by
    // the test only after join().
    std::thread t([&] {
        while (got < n - 1) {
            auto m = reader->read(10s);
            reader_seen.push_back(number_of(m));
            got = reader_seen.back();
        }
    });
    for (int i = 0; i < n; ++i) {
        broadcast(numbered(i, pad));
        test::poll_until([&] { return got >= i; }, 10s, 1ms);
    }
    t.join();
    std::vector<int> all(n);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(reader_seen, all) << "the reading client receives every message in order";
    EXPECT_EQ(clients(), 2u) << "a slow client is skipped, not dropped";

    // The stalled client now reads: what it got is in order with gaps, and
    // once drained it receives again.
    std::vector<int> seen;
    for (;;) {
        auto m = stalled->try_read(1s);
        // A full second of silence is taken to mean that everything queued has arrived. The next
        // broadcast then has to get through, as the backlog is gone.
        if (!m) break;  // drained
        seen.push_back(number_of(*m));
    }
    broadcast(numbered(1000));
    EXPECT_EQ(number_of(stalled->read()), 1000) << "a drained client receives again";
    // Sorting alone would allow repeats, and the set's size rules them out; together they say that
    // the numbers strictly increase.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());
    EXPECT_LT(seen.size(), static_cast<size_t>(n)) << "some messages were skipped";
    std::printf("stalled client got %zu of %d messages\n", seen.size(), n);
    // Skipping starts only past the limit: what was queued up to it arrives.
    size_t prefix = 0;
    while (prefix < seen.size() && seen[prefix] == static_cast<int>(prefix)) ++prefix;
    // prefix counts the messages before the first gap. Against a limit of 4,000,000 bytes at least
    // 8 of 500,000 must have come unbroken; fewer would mean that skipping began too early.
    EXPECT_GE(prefix * pad, Server::SEND_LIMIT) << "the first " << prefix << " arrived unbroken";
}

TEST_F(ServerTest, AClientWhoseSendsFailIsRemoved) {
    start();
    auto bystander = connect_welcomed();
    {
        auto gone = connect_welcomed(WsClient::Options{.receive_buffer = 4096});
        ASSERT_TRUE(wait_clients(2));
        // Leave unread data behind so that closing resets the connection.
        broadcast(numbered(0, 100000));
        // Gives the broadcast time to reach the client's socket; closing with unread data makes
        // TCP send a reset, so the server's later writes fail.
        std::this_thread::sleep_for(50ms);
    }
    // Several messages are needed, because a write after the reset may not fail at once; the
    // bystander must still get all of them up to 20.
    for (int i = 1; i <= 20; ++i) broadcast(numbered(i, 100000));
    EXPECT_TRUE(wait_clients(1));
    int last = 0;
    while (last < 20) last = number_of(bystander->read());
    EXPECT_EQ(last, 20);
}

// ------------------------------------------------------------------ bounds

// This process's resident memory, kB (0 where it cannot be read).
size_t rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// A client that asks and never reads: its answers count against its send
// limit. History pieces stop at the limit (the refusal that says so is not
// repeated); answers that go on past it drop the client, with one log line.
TEST_F(ServerTest, AClientThatAsksAndNeverReadsHoldsABoundedQueue) {
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // sent in turn
        bool dropped;
    };
    // One short command asks for rows 2800 to 2999, over 400,000 bytes, so history pieces fill the
    // queue quickly. The refusals alternate because the same answer repeated at once is not sent
    // again, and a single bad command would never build up a queue.
    const Case cases[] = {
        {"history pieces", {R"({"cmd": "storia", "prima": 30})"}, false},
        {"two refusals in turn",
         {R"({"cmd": "storia"})", R"({"cmd": "storia", "prima": "ieri"})"},
         true},
    };
    app.cfg = Json{{"type", "cfg"}, {"ready", true}, {"nbins", 2048}};
    app.rows = rows_of(3000, 2048);
    start();
    auto bystander = connect_welcomed();
    const std::string closed_line = "Connessione di 127.0.0.1 chiusa: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by all cases, so lines are counted against the number present when the
        // case began.
        const size_t rss0 = rss_kb(), logged0 = app.logged(closed_line);
        // The client that is kept sends all 100,000 commands. For the other case the count is only
        // a ceiling, since the loop ends once the server has dropped the connection.
        const size_t n = c.dropped ? 2000000 : 100000;
        size_t sent = 0, peak = 0;
        auto queued = [this] { return on_loop([this] { return server->total_queued(); }); };
        {
            WsClient stuck(port, WsClient::Options{.receive_buffer = 4096});
            ASSERT_TRUE(wait_clients(2));
            try {
                for (; sent < n; ++sent) {
                    stuck.send_text(c.commands[sent % c.commands.size()]);
                    // Sampling means a round trip through the loop thread, so it is done once in
                    // 2048 commands. peak is therefore the highest value seen, and a count of 1
                    // means that only the bystander is left.
                    if (sent % 2048 == 0) {
                        peak = std::max(peak, queued());
                        if (clients() == 1) break;
                    }
                }
            } catch (const std::exception&) {
                // the server closed the connection under the sender
            }
            // Outside the try block, so a last sample is taken even when sending ended with an
            // exception.
            peak = std::max(peak, queued());
            if (c.dropped)
                EXPECT_TRUE(wait_clients(1)) << "the client that never reads is still served";
            else
                EXPECT_EQ(clients(), 2u);
        }
        // The stuck client has been destroyed by now; its unsent bytes must go with it, whether it
        // was dropped or left by itself.
        EXPECT_TRUE(test::poll_until([&] { return queued() == 0; }))
            << "the client's queue was not released";
        EXPECT_LE(peak, Server::SEND_LIMIT + Server::REPLY_ROOM);
        EXPECT_EQ(app.logged(closed_line), logged0 + (c.dropped ? 1 : 0));
        std::printf("%s: %zu commands, %s; peak unsent %zu bytes; RSS %zu -> %zu kB\n", c.name,
                    sent, c.dropped ? "dropped" : "kept", peak, rss0, rss_kb());
    }
    broadcast(numbered(7));
    for (;;) {
        auto m = bystander->read();
        if (!m.binary && m.json()["type"] == "status") {
            EXPECT_EQ(number_of(m), 7) << "the client that reads is still served";
            break;
        }
    }
}

// The same answer again at once is not sent again: a flood of one bad
// command costs its sender a few messages, and the connection stays.
TEST_F(ServerTest, TheSameAnswerRepeatedAtOnceIsSentOnce) {
    start();
    auto asker = connect_welcomed();
    const int n = 100000;
    for (int i = 0; i < n; ++i) asker->send_text(R"({"cmd": "storia", "prima": "ieri"})");
    // A different refusal is not held back as a repetition, so it marks the end: every answer to
    // the flood has come before it.
    asker->send_text(R"({"cmd": "storia"})");
    int answers = 0;
    for (;;) {
        Json j = asker->read().json();
        if (j["text"] == "Comando storia rifiutato: manca il campo prima") break;
        EXPECT_EQ(j["text"], "Comando storia rifiutato: prima non \u00e8 un numero");
        ++answers;
    }
    std::printf("%d identical refusals asked, %d sent\n", n, answers);
    EXPECT_GE(answers, 1);
    // An upper bound rather than exactly one: only immediate repetition is suppressed, and the
    // same refusal may go out again during a long flood.
    EXPECT_LT(answers, 100) << "each identical answer was sent";
    EXPECT_EQ(clients(), 1u);
}

// History pieces at a bounded rate: a burst beyond it is refused.
TEST_F(ServerTest, HistoryPiecesComeAtABoundedRate) {
    app.cfg = Json{{"type", "cfg"}, {"ready", true}, {"nbins", 8}};
    app.rows = rows_of(450, 8);
    start();
    auto asker = connect_welcomed();
    const int n = 2000;
    for (int i = 0; i < n; ++i)
        asker->send_text(fmt::format(R"({{"cmd": "storia", "prima": {}}})", 2 + 0.001 * i));
    asker->send_text(R"({"cmd": "storia"})");
    int pieces = 0, refused = 0;
    for (;;) {
        auto m = asker->read();
        if (m.binary) {
            ++pieces;
            continue;
        }
        Json j = m.json();
        if (j["text"] == "Comando storia rifiutato: manca il campo prima") break;
        EXPECT_EQ(j["text"], "Comando storia rifiutato: troppe richieste, riprova fra poco");
        ++refused;
    }
    std::printf("%d history pieces asked at once: %d sent, %d refusals sent\n", n, pieces, refused);
    EXPECT_GE(pieces, static_cast<int>(Server::HISTORY_PIECES_PER_S));
    EXPECT_LT(pieces, n);
    // Refusals are not expected to make up n minus pieces, because identical ones in a row are not
    // all sent.
    EXPECT_GE(refused, 1);
}

// Connections beyond the limit of one address are answered 503 in Italian
// and logged a few times only; a freed place is taken again.
TEST_F(ServerTest, ConnectionsBeyondTheLimitAreRefusedInItalian) {
    start();
    std::vector<std::unique_ptr<WsClient>> open;
    // Every place is taken by a WebSocket client, and the vector keeps them open. Plain requests
    // count against the same limit, so even "/" is refused below.
    for (size_t i = 0; i < Server::MAX_PER_ADDRESS; ++i) open.push_back(connect_welcomed());
    const int tries = 200;
    for (int i = 0; i < tries; ++i) {
        auto r = test::http_get(port, "/");
        ASSERT_EQ(r.status, 503);
        ASSERT_EQ(r.body,
                  "Troppe connessioni aperte da questo indirizzo (al massimo 16): chiudi qualche "
                  "pagina e riprova");
    }
    EXPECT_THROW(WsClient{port}, std::runtime_error);
    const size_t lines = app.logged("Connessione rifiutata da 127.0.0.1: Troppe connessioni");
    std::printf("%d refused connections: %zu log lines\n", tries + 1, lines);
    // 201 connections were refused, the last one a WebSocket handshake, yet the log may hold no
    // more than the limiter's number of whole lines.
    EXPECT_LE(lines, LogLimiter::WHOLE);
    open.back()->close();
    open.pop_back();
    // Polled because the server frees the place on its own thread, some time after the client has
    // closed.
    EXPECT_TRUE(test::poll_until([&] { return test::http_get(port, "/").status == 200; }));
}

// Many clients that do not read hold together no more than the total bound
// (each one may still take up to FAIR_SHARE past it).
TEST_F(ServerTest, AllClientsTogetherHoldABoundedAmountUnsent) {
    start();
    const size_t n = Server::MAX_PER_ADDRESS;
    std::vector<std::unique_ptr<WsClient>> stalled;
    for (size_t i = 0; i < n; ++i)
        stalled.push_back(connect_welcomed(WsClient::Options{.receive_buffer = 4096}));
    ASSERT_TRUE(wait_clients(n));
    const size_t pad = 500000;
    for (int i = 0; i < 200; ++i) broadcast(numbered(i, pad));
    // Queued behind the broadcasts, so it sees them all handed out.
    const size_t total = on_loop([this] { return server->total_queued(); });
    std::printf(
        "%zu stalled clients, 200 broadcasts of %zu bytes: %zu bytes unsent in all "
        "(without the total bound up to %zu)\n",
        n, pad, total, n * (Server::SEND_LIMIT + pad));
    // A message is refused only once a client is already past its bound, so each may overshoot by
    // one whole message. The 100 bytes cover the JSON around the padding.
    EXPECT_LE(total, Server::TOTAL_SEND_LIMIT + n * (Server::FAIR_SHARE + pad + 100));
    // Without this lower bound the test would also pass if the clients had read everything and
    // nothing had ever been queued.
    EXPECT_GT(total, Server::TOTAL_SEND_LIMIT / 2) << "the clients were meant to stall";
}

}  // namespace
}  // namespace varnel
