// The Hub's data flow with real threads: the rate command, batching, flushes,
// recovery after a failure and the bounded IQ queue.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/hub.h"
#include "tests/support/poll.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"
#include "web/protocol.h"

using namespace varnel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects what the Hub posts, from any thread.
struct Posts {
    std::mutex m;
    std::vector<OutMessage> all;
    void attach(Hub& h) {
        h.post_tap = [this](const OutMessage& msg) {
            std::lock_guard<std::mutex> g(m);
            all.push_back(msg);
        };
    }
    std::vector<Json> json(const std::string& type) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Json> out;
        for (const auto& msg : all) {
            if (msg.binary) continue;
            Json j = Json::parse(msg.data);
            if (j["type"] == type) out.push_back(j);
        }
        return out;
    }
    std::vector<std::string> binary(char kind) {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (const auto& msg : all)
            if (msg.binary && !msg.data.empty() && msg.data[0] == kind) out.push_back(msg.data);
        return out;
    }
};

// The length of every feed, seen on the DSP thread.
struct Feeds {
    std::mutex m;
    std::vector<std::size_t> sizes;
    void attach(Hub& h) {
        h.before_feed = [this](std::size_t n) {
            std::lock_guard<std::mutex> g(m);
            sizes.push_back(n);
        };
    }
    std::vector<std::size_t> seen() {
        std::lock_guard<std::mutex> g(m);
        return sizes;
    }
};

IqBlock noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.01f);
    IqBlock b(n);
    for (auto& s : b) s = {g(rng), g(rng)};
    return b;
}

Args recording_args() {
    Args a;
    a.file = "rec.wav";
    return a;
}

// A Hub on a fresh folder, with what it posts collected. Members end in
// reverse order: the hub and its threads first, then the posts those threads
// wrote into, then the folder of its settings and log.
struct Rig {
    explicit Rig(Args args = recording_args(), std::string_view settings = "")
        : folder("varnel-hub") {
        if (!settings.empty()) folder.write(CFG_NAME, settings);
        hub.emplace(std::move(args), folder.path(), folder.path());
        posts.attach(*hub);
    }
    test::TempDir folder;
    Posts posts;
    std::optional<Hub> hub;
};

}  // namespace

TEST(HubRate, FirstRateTakesTheDxFromOptionSettingOrCentre) {
    struct Case {
        const char* name;
        std::optional<double> dx_khz;
        const char* settings;
        double expected;
    };
    const Case cases[] = {
        {"--dx", 18075.0, "{}", 18075000.0},
        {"setting", {}, R"({"dx": 18075000.0})", 18075000.0},
        {"--dx over the setting", 18076.0, R"({"dx": 18075000.0})", 18076000.0},
        {"--dx 0 counts as absent", 0.0, R"({"dx": 18075000.0})", 18075000.0},
        {"neither: the centre", {}, "{}", 18085000.0},
    };
    for (const auto& c : cases) {
        Args a = recording_args();
        a.dx = c.dx_khz;
        Rig r(a, c.settings);
        Hub& hub = *r.hub;
        Posts& posts = r.posts;
        hub.start_threads();
        hub.on_rate(96000.0, 18085000.0);
        ASSERT_TRUE(test::poll_until([&] { return !posts.json("cfg").empty(); })) << c.name;
        Json cfg = posts.json("cfg").back();
        EXPECT_EQ(cfg["ready"], true) << c.name;
        EXPECT_EQ(cfg["dx"].get<double>(), c.expected) << c.name;
        std::lock_guard<std::recursive_mutex> g(hub.lock);
        EXPECT_DOUBLE_EQ(hub.engine->dx_off, c.expected - 18085000.0) << c.name;
    }
}

TEST(HubRate, NewEngineTakesItsParametersFromTheSettings) {
    Rig r(recording_args(), R"({"up": [0.5, 3.0], "filtro": 20, "sensibilita": 3.5})");
    Hub& hub = *r.hub;
    Posts& posts = r.posts;
    hub.start_threads();
    hub.on_rate(96000.0, 14025000.0);
    ASSERT_TRUE(test::poll_until([&] { return !posts.json("cfg").empty(); }));
    Json cfg = posts.json("cfg").back();
    EXPECT_EQ(dump_wire(cfg["up"]), "[0.5, 3.0]");
    EXPECT_EQ(cfg["bw_rx"].get<double>(), 20.0);
    EXPECT_EQ(cfg["snr"].get<double>(), 3.5);
    std::lock_guard<std::recursive_mutex> g(hub.lock);
    EXPECT_EQ(hub.engine->min_snr, 3.5);
    EXPECT_EQ(hub.engine->up_lo, 500.0);
    EXPECT_EQ(hub.engine->up_hi, 3000.0);
}

TEST(HubRate, SameRateNewCentreKeepsTheEngineAndReaimsTheDx) {
    for (bool live : {false, true}) {
        Args a = live ? Args{} : recording_args();
        a.dx = 14025.0;
        Rig r(a);
        Hub& hub = *r.hub;
        Posts& posts = r.posts;
        hub.start_threads();
        hub.on_rate(96000.0, 14035000.0);
        ASSERT_TRUE(test::poll_until([&] { return posts.json("cfg").size() == 1; }));
        for (int i = 0; i < 20; ++i) hub.on_iq(noise(2048, i));
        ASSERT_TRUE(test::poll_until([&] {
            std::lock_guard<std::recursive_mutex> g(hub.lock);
            return hub.rows_hist.size() > 0;
        }));
        Engine* before;
        {
            std::lock_guard<std::recursive_mutex> g(hub.lock);
            before = hub.engine.get();
        }
        hub.on_rate(96000.0, 14030000.0);
        ASSERT_TRUE(test::poll_until([&] { return posts.json("cfg").size() == 2; }));
        std::lock_guard<std::recursive_mutex> g(hub.lock);
        EXPECT_EQ(hub.engine.get(), before) << "same rate keeps the engine";
        EXPECT_DOUBLE_EQ(hub.engine->dx_off, -5000.0) << "the DX keeps its absolute frequency";
        EXPECT_EQ(*hub.dx_abs, 14025000.0);
        EXPECT_EQ(hub.rows_hist.size(), 0u) << "histories are emptied";
        std::string saved = test::read_file_or_empty(r.folder / CFG_NAME);
        if (live)
            EXPECT_NE(saved.find("\"lo\": 14030000"), std::string::npos) << saved;
        else
            EXPECT_EQ(saved, "") << "a recording's centre is not saved";
    }
}

TEST(HubRate, NewRateMakesANewEngine) {
    Rig r;
    Hub& hub = *r.hub;
    Posts& posts = r.posts;
    hub.start_threads();
    hub.on_rate(96000.0, 7025000.0);
    ASSERT_TRUE(test::poll_until([&] { return posts.json("cfg").size() == 1; }));
    hub.on_rate(250000.0, 7025000.0);
    ASSERT_TRUE(test::poll_until([&] { return posts.json("cfg").size() == 2; }));
    Json cfg = posts.json("cfg").back();
    EXPECT_EQ(cfg["fs"].get<double>(), 250000.0);
    EXPECT_EQ(cfg["nbins"], 4096);
}

TEST(HubRate, ZeroRateWaitsWithoutEngineAndDiscardsIq) {
    std::atomic<int> feeds{0};  // outlives the hub, whose thread counts into it
    Rig r;
    Hub& hub = *r.hub;
    Posts& posts = r.posts;
    hub.before_feed = [&](std::size_t) { ++feeds; };
    hub.start_threads();
    hub.on_rate(0.0, 7025000.0);
    ASSERT_TRUE(test::poll_until([&] { return !posts.json("status").empty(); }));
    EXPECT_EQ(posts.json("status").back()["text"], "Campionamento sconosciuto: attendo i dati…");
    for (int i = 0; i < 5; ++i) hub.on_iq(noise(2048, i));
    ASSERT_TRUE(test::poll_until([&] { return hub.iq_q.size() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(feeds.load(), 0);
    EXPECT_TRUE(posts.json("cfg").empty());
    EXPECT_EQ(hub.cfg_msg()["ready"], false);
    EXPECT_NE(
        test::read_file_or_empty(r.folder / LOG_NAME).find("campionamento 0 Hz, centro 7025000 Hz"),
        std::string::npos);
}

TEST(HubDsp, QueuedBlocksAreFedInBatchesOf64AfterTheRate) {
    test::TempDir f("varnel-hub");
    Feeds feeds;
    Hub hub(recording_args(), f.path(), f.path());
    feeds.attach(hub);
    hub.on_rate(96000.0, 7025000.0);
    for (int i = 0; i < 100; ++i) hub.on_iq(noise(1000, i));
    hub.start_threads();
    ASSERT_TRUE(test::poll_until([&] { return feeds.seen().size() >= 2; }));
    EXPECT_EQ(feeds.seen(), (std::vector<std::size_t>{64000, 36000}))
        << "no block is lost: the rate was applied before the first block";
}

// The DSP thread is already waiting for IQ when the recording queues its
// rate and, right after it, its first block.
TEST(HubDsp, TheRateQueuedWhileWaitingComesBeforeTheFirstBlock) {
    test::TempDir f("varnel-hub");
    Feeds feeds;
    Hub hub(recording_args(), f.path(), f.path());
    feeds.attach(hub);
    hub.start_threads();
    // A block before any rate is taken off the queue and dropped for want of
    // an engine: once the queue is empty the thread has passed that block
    // and is waiting for IQ again.
    hub.on_iq(noise(500, 1));
    ASSERT_TRUE(test::poll_until([&] { return hub.iq_q.size() == 0; }));
    hub.on_rate(96000.0, 7025000.0);
    hub.on_iq(noise(1000, 0));
    ASSERT_TRUE(test::poll_until([&] { return !feeds.seen().empty(); }));
    EXPECT_EQ(feeds.seen().front(), 1000u) << "the first block was fed, not discarded";
}

TEST(HubDsp, FullQueueDropsTheNewestBlockAndCountsIt) {
    test::TempDir f("varnel-hub");
    Hub hub(recording_args(), f.path(), f.path());
    for (int i = 0; i < 400; ++i) hub.on_iq(IqBlock(4, {float(i), 0.0f}));
    EXPECT_EQ(hub.dropped.load(), 0u);
    hub.on_iq(IqBlock(4, {-1.0f, 0.0f}));
    EXPECT_EQ(hub.dropped.load(), 1u);
    EXPECT_EQ(hub.iq_q.size(), 400u);
    auto first = hub.iq_q.try_pop();
    EXPECT_EQ((*first)[0].real(), 0.0f) << "the blocks already queued are untouched";
}

TEST(HubDsp, RowsReachTheHistoryAndTheClientsInOrder) {
    Rig r;
    Hub& hub = *r.hub;
    Posts& posts = r.posts;
    hub.start_threads();
    hub.on_rate(96000.0, 7025000.0);
    // 2 s of IQ in blocks of 2048 samples, as the recording delivers them.
    for (int i = 0; i < 94; ++i) {
        hub.on_iq(noise(2048, i));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(test::poll_until([&] {
        std::lock_guard<std::recursive_mutex> g(hub.lock);
        return hub.rows_hist.size() >= 190;
    }));
    // The DSP thread may still be turning the last blocks into rows: the
    // history and the posted messages are compared once it has stopped.
    hub.stop_threads();
    auto msgs = posts.binary(1);
    ASSERT_FALSE(msgs.empty());
    std::size_t rows = 0;
    double expect_t = -1;
    for (const auto& m : msgs) {
        double t;
        std::uint32_t n, w;
        std::memcpy(&t, m.data() + 1, 8);
        std::memcpy(&n, m.data() + 9, 4);
        std::memcpy(&w, m.data() + 13, 4);
        EXPECT_EQ(w, 2048u);
        EXPECT_EQ(m.size(), 17u + n * w);
        if (expect_t >= 0) {
            EXPECT_NEAR(t, expect_t, 0.0011) << "rows continue each other";
        }
        expect_t = t + 0.01 * n;
        rows += n;
    }
    std::lock_guard<std::recursive_mutex> g(hub.lock);
    EXPECT_EQ(rows, hub.rows_hist.size()) << "every posted row is in the history";
}

TEST(HubDsp, FailureIsLoggedReportedAndTheLoopGoesOn) {
    std::atomic<int> calls{0};  // outlives the hub, whose thread counts into it
    Rig r;
    Hub& hub = *r.hub;
    Posts& posts = r.posts;
    hub.before_feed = [&](std::size_t) {
        if (calls++ == 0) throw std::runtime_error("guasto di prova");
    };
    hub.start_threads();
    hub.on_rate(96000.0, 7025000.0);
    ASSERT_TRUE(test::poll_until([&] { return !posts.json("cfg").empty(); }));
    Engine* engine;
    {
        std::lock_guard<std::recursive_mutex> g(hub.lock);
        engine = hub.engine.get();
    }
    hub.on_iq(noise(2048, 1));
    ASSERT_TRUE(test::poll_until([&] { return !posts.json("status").empty(); }));
    EXPECT_EQ(posts.json("status").back()["text"], "Errore nel calcolo: vedi varnel.log");
    std::string log = test::read_file_or_empty(r.folder / LOG_NAME);
    EXPECT_NE(
        log.find(test::with_line_ends("ERRORE nel calcolo:\nstd::runtime_error: guasto di prova")),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("Errore nel calcolo: vedi varnel.log"), std::string::npos)
        << "the client text is not logged";
    {
        std::lock_guard<std::recursive_mutex> g(hub.lock);
        EXPECT_EQ(hub.status, "Avvio…") << "the status text is not replaced";
    }
    // After the pause the same engine is fed again.
    for (int i = 0; i < 20; ++i) hub.on_iq(noise(2048, i));
    ASSERT_TRUE(test::poll_until([&] { return calls.load() >= 2; }, 4000ms));
    std::lock_guard<std::recursive_mutex> g(hub.lock);
    EXPECT_EQ(hub.engine.get(), engine);
}

TEST(HubStatus, StatusIsKeptLoggedAndBroadcast) {
    Rig r;
    Hub& hub = *r.hub;
    Posts& posts = r.posts;
    hub.on_status("Riproduzione: prova · 96.0 kHz · 30 s");
    EXPECT_EQ(hub.status, "Riproduzione: prova · 96.0 kHz · 30 s");
    EXPECT_NE(
        test::read_file_or_empty(r.folder / LOG_NAME).find("Riproduzione: prova · 96.0 kHz · 30 s"),
        std::string::npos);
    ASSERT_EQ(posts.all.size(), 1u);
    EXPECT_EQ(posts.all[0].data,
              R"({"type": "status", "text": "Riproduzione: prova \u00b7 96.0 kHz \u00b7 30 s"})");
    EXPECT_EQ(
        dump_wire(hub.cfg_msg()),
        R"({"type": "cfg", "ready": false, "status": "Riproduzione: prova \u00b7 96.0 kHz \u00b7 30 s"})");
}

TEST(HubCommands, AFloodMergesInABoundedQueueAndTheLastValueWins) {
    Rig r;
    Hub& hub = *r.hub;
    auto send = [&](const std::string& text) { return hub.on_command(*parse_command(text)); };
    // One client drags every control at once, before the DSP thread runs.
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(send(fmt::format(R"({{"cmd": "dx", "hz": {}}})", 14000000 + i)), std::nullopt);
        ASSERT_EQ(send(fmt::format(R"({{"cmd": "bw", "hz": {}}})", 100 + i)), std::nullopt);
        ASSERT_EQ(send(fmt::format(R"({{"cmd": "snr", "v": {}}})", 2 + i / 1000.0)), std::nullopt);
        ASSERT_EQ(send(fmt::format(R"({{"cmd": "up", "lo": 1, "hi": {}}})", 2 + i / 100.0)),
                  std::nullopt);
    }
    EXPECT_EQ(hub.cmd_q.size(), 4u) << "one queued command per kind";

    // A rate report stands between earlier and later values: the DX set
    // before a retune is applied before it, the one after it after it.
    hub.on_rate(96000.0, 14035000.0);
    send(R"({"cmd": "dx", "hz": 14030000})");
    send(R"({"cmd": "dx", "hz": 14031000})");
    EXPECT_EQ(hub.cmd_q.size(), 6u);

    // Rate reports in a row merge: applying two leaves what the second leaves.
    for (int i = 0; i < 100; ++i) hub.on_rate(96000.0, 14035000.0);
    EXPECT_EQ(hub.cmd_q.size(), 7u);

    // Only a stuck DSP thread lets the queue fill (a retune between each two
    // DX values): then the sender is told.
    double last_dx = 0;
    for (int i = 0; hub.cmd_q.size() < Hub::CMD_QUEUE; ++i) {
        if (i % 2) {
            hub.on_rate(96000.0, 14035000.0 + i);
        } else {
            last_dx = 14030000 + i;
            ASSERT_EQ(send(fmt::format(R"({{"cmd": "dx", "hz": {}}})", last_dx)), std::nullopt);
        }
    }
    auto refused = send(R"({"cmd": "bw", "hz": 400})");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(
        dump_wire(*refused),
        R"({"type": "status", "text": "Comando rifiutato: troppi comandi in attesa, riprova"})");
    EXPECT_EQ(hub.cmd_q.size(), Hub::CMD_QUEUE);
    // The source's report of its centre is never lost, even then.
    hub.on_rate(96000.0, 14036000.0);
    EXPECT_EQ(hub.cmd_q.size(), Hub::CMD_QUEUE + 1);

    hub.start_threads();
    ASSERT_TRUE(test::poll_until([&] { return hub.cmd_q.size() == 0; }));
    ASSERT_TRUE(test::poll_until([&] {
        return load_cfg(r.folder.path()).values.value("dx", 0.0) == last_dx;
    })) << "the last DX is saved";
    hub.stop_threads();
    std::lock_guard<std::recursive_mutex> g(hub.lock);
    EXPECT_EQ(hub.dx_abs, last_dx);
    EXPECT_EQ(hub.center, 14036000.0) << "the last centre reported";
    EXPECT_EQ(hub.settings.number("filtro"), 1100.0) << "the refused 400 changed nothing";
    EXPECT_EQ(hub.settings.number("sensibilita"), 3.0);
    EXPECT_EQ(hub.settings.pair("up"), std::make_pair(1.0, 12.0));
}

TEST(HubCommands, ARefusalIsLoggedOnceWithTheValueCutShort) {
    Rig r;
    Hub& hub = *r.hub;
    const std::string big(1 << 20, 'x');
    auto reply =
        hub.on_command(*parse_command(R"({"cmd": "up", "lo": ")" + big + R"(", "hi": 1})"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["text"], "Comando up rifiutato: lo non è un numero");
    EXPECT_EQ(hub.cmd_q.size(), 0u) << "nothing reaches the DSP thread";
    EXPECT_TRUE(r.posts.all.empty()) << "no other client hears of it";
    std::string log = test::read_file_or_empty(r.folder / LOG_NAME);
    EXPECT_LT(log.size(), 200u) << log.substr(0, 300);
    EXPECT_NE(log.find("comando up rifiutato: lo non è un numero · valore \"xxxx"),
              std::string::npos)
        << log;
}

// A flood of bad commands from one address costs the log a few whole lines
// (then one summary per 10 s); another address is logged apart.
TEST(HubCommands, AFloodOfBadCommandsCostsTheLogAFewLinesPerAddress) {
    Rig r;
    Hub& hub = *r.hub;
    const auto log_path = r.folder / LOG_NAME;
    const auto before = test::read_file_or_empty(log_path).size();
    const int n = 600000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        auto reply = hub.on_command(
            *parse_command(fmt::format(R"({{"cmd": "dx", "hz": {}}})", 1e9 + i)), "10.0.0.7");
        ASSERT_TRUE(reply.has_value()) << "each refusal is still answered";
    }
    // A slow build (a sanitizer's, an emulator's) spends more than one 10 s
    // window on the flood: each window it spans may log its few lines.
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto windows = static_cast<std::size_t>(spent / 10.0) + 1;
    hub.on_command(*parse_command(R"({"cmd": "snr", "v": -1})"), "10.0.0.8");
    const std::string log = test::read_file_or_empty(log_path);
    std::size_t whole = 0;
    for (std::size_t p = 0; (p = log.find("comando dx rifiutato", p)) != std::string::npos; ++p)
        ++whole;
    std::printf("%d bad dx from one address in %.1f s: log +%zu bytes, %zu whole lines\n", n, spent,
                log.size() - before, whole);
    EXPECT_LE(whole, LogLimiter::WHOLE * windows);
    EXPECT_LT(log.size() - before, 2000u * windows);
    EXPECT_NE(log.find("comando snr rifiutato"), std::string::npos) << "another address is apart";
}

// A damaged settings file is told to every page that opens, as a status.
TEST(HubWelcome, ADamagedSettingsFileIsToldToNewPages) {
    Rig damaged(recording_args(), R"({"dx": 14025000,)");
    std::vector<Json> more = damaged.hub->welcome_more();
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.back().value("type", ""), "status");
    EXPECT_TRUE(more.back().value("text", "").starts_with("Impostazioni danneggiate ("))
        << more.back();
    Rig sound(recording_args(), R"({"dx": 14025000})");
    for (const Json& m : sound.hub->welcome_more())
        EXPECT_NE(m.value("type", ""), "status") << "a sound file is not mentioned";
}

TEST(HubDiagnostics, BlocksLostDuringPlaybackAreReported) {
    Rig r;
    Hub& hub = *r.hub;
    // A recording's blocks while the DSP thread is not taking them.
    for (std::size_t i = 0; i < Hub::IQ_QUEUE_BLOCKS + 7; ++i) hub.on_iq(IqBlock(4));
    ASSERT_EQ(hub.dropped.load(), 7u);
    hub.start_threads();
    ASSERT_TRUE(test::poll_until([&] { return !r.posts.json("status").empty(); }, 5000ms));
    EXPECT_EQ(r.posts.json("status").front()["text"],
              "Calcolo in ritardo: persi 7 blocchi di IQ in 3 s · 7 in tutto");
    EXPECT_NE(test::read_file_or_empty(r.folder / LOG_NAME)
                  .find("Calcolo in ritardo: persi 7 blocchi di IQ in 3 s · 7 in tutto"),
              std::string::npos);
}
