// The real varnel from the command line: start-up on a recording, its
// console, log and failure paths.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

#include "tests/e2e/playing.h"
#include "tests/sources/wav_bytes.h"
#include "tests/support/poll.h"
#include "web/asio.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// User plus system processor time of a process (s), where /proc tells it.
std::optional<double> process_cpu_seconds(int pid) {
#ifdef __linux__
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields count from its closing bracket.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
#else
    (void)pid;
    return std::nullopt;
#endif
}

}  // namespace

TEST(Startup, PlaysARecordingAnnouncesItAndLogs) {
    auto rec = default_recording();
    Playing p;
    p.start({rec.string(), "--centro", "14025"});
    p.prog.wait_for_line(std::regex("Riproduzione: band96\\.wav · 96\\.0 kHz · 20 s$"), 10s);
    // The DSP thread logs the rate once it takes it, which may be after; the
    // console has each entry a moment before the log file.
    p.prog.wait_for_line(std::regex("campionamento 96000 Hz, centro 14025000 Hz$"), 10s);
    std::string log;
    poll_until(
        [&] {
            log = p.log();
            return log.find("campionamento 96000 Hz") != std::string::npos;
        },
        2000ms, 20ms);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^\d\d:\d\d:\d\d Varnel 1\.1 · \S.* (32|64) bit · fftw-3\S*)" +
                        std::string(EXPECTED_LINE_END))))
        << log;
    EXPECT_NE(log.find("campionamento 96000 Hz, centro 14025000 Hz"), std::string::npos) << log;
    EXPECT_NE(log.find("Riproduzione: band96.wav · 96.0 kHz · 20 s"), std::string::npos) << log;
    EXPECT_EQ(log.find("apri http"), std::string::npos) << "the start line is not logged";

    // The page is served and the first cfg is the ready form.
    EXPECT_EQ(http_get(p.port, "/").status, 200);
    WsClient ws(p.port);
    Json cfg = ws.read().json();
    EXPECT_EQ(cfg["type"], "cfg");
    EXPECT_EQ(cfg["ready"], true);
    EXPECT_EQ(cfg["center"].get<double>(), 14025000.0);

    if (!Program::can_interrupt()) GTEST_SKIP() << Program::why_no_interrupt();
    p.prog.interrupt();
    EXPECT_EQ(p.prog.wait_exit(10s), 0) << "Ctrl+C ends the program with status 0";
}

TEST(Startup, RecordingCentreComesFromOptionFileOrSettings) {
    // A recording whose auxi chunk holds no centre (0).
    auto bare = sim_recording({"--seconds", "3", "--centro", "0"}, "nocentre.wav");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* settings;
        double center;
        bool unknown_text;
    };
    const Case cases[] = {
        {"nothing anywhere", {}, "{}", 0.0, true},
        {"setting file_center", {}, R"({"file_center": 7025000.0})", 7025000.0, false},
        {"--centro", {"--centro", "18085.5"}, R"({"file_center": 7025000.0})", 18085500.0, false},
    };
    for (const auto& c : cases) {
        Playing p;
        p.write_settings(c.settings);
        std::vector<std::string> args{bare.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        p.start(args);
        WsClient ws(p.port);
        Json cfg = read_ready_welcome(ws);
        ASSERT_EQ(cfg["ready"], true) << c.name;
        EXPECT_EQ(cfg["center"].get<double>(), c.center) << c.name;
        bool said = p.log().find(
                        "Frequenza centrale sconosciuta: usa --centro (kHz). Mostro gli "
                        "scostamenti dal centro.") != std::string::npos;
        EXPECT_EQ(said, c.unknown_text) << c.name;
    }
}

TEST(Startup, ARecordingThatCannotPlayIsReportedAndTheServerRuns) {
    TempDir files;
    auto not_wav = files.write("note.wav", "questo non è un file audio, solo testo........");
    struct Case {
        std::string path;
        std::string status_prefix;
    };
    const Case cases[] = {
        {not_wav.string(), "Errore: Il file non è un WAV"},
        {(files / "assente.wav").string(), "Errore: "},
    };
    for (const auto& c : cases) {
        Playing p;
        p.start({c.path, "--centro", "14025"});
        WsClient ws(p.port);
        Json cfg = ws.read().json();
        EXPECT_EQ(cfg.size(), 3u) << "the not-ready cfg has three members";
        EXPECT_EQ(cfg["ready"], false);
        std::string status = cfg["status"].get<std::string>();
        EXPECT_EQ(status.rfind(c.status_prefix, 0), 0u) << status;
        EXPECT_NE(p.log().find(status), std::string::npos) << "the status is logged";
        Json ev = ws.read().json();
        EXPECT_EQ(ev["type"], "ev");
        EXPECT_TRUE(ev["words"].empty() && ev["listen"].empty());
        EXPECT_TRUE(p.prog.running());
    }
}

TEST(Startup, PortInUseEndsTheProgramWithoutTheStartLine) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    auto port = taken.local_endpoint().port();
    Program prog(*varnel_exe(), res_dir());
    prog.start({default_recording().string(), "--centro", "14025", "--no-browser", "--porta",
                std::to_string(port)});
    auto rc = prog.wait_exit(20s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, 0);
    EXPECT_EQ(prog.out().find("apri http"), std::string::npos) << prog.out();
    EXPECT_FALSE(prog.err().empty()) << "the failure is shown on the console";
}

TEST(Startup, BadCommandLineExitsWith2AndUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--sconosciuta"}, {"--centro", "abc"}, {"--dx", "1x"}, {"--porta", "otto"}};
    for (const auto& args : cases) {
        Program prog(*varnel_exe(), res_dir());
        prog.start(args);
        EXPECT_EQ(prog.wait_exit(10s), 2) << args[0];
        EXPECT_NE(prog.err().find("Usage"), std::string::npos) << prog.err();
        EXPECT_EQ(prog.out().find("apri"), std::string::npos);
    }
}

TEST(Startup, PlaybackWritesNoDiagnostics) {
    Playing p;
    p.start({default_recording().string(), "--centro", "14025"});
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(p.log().find("dati:"), std::string::npos) << p.log();
    EXPECT_EQ(p.log().find("Nessun dato"), std::string::npos) << p.log();
}

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sends a dx command and waits for the cfg that follows its save.
void change_dx(WsClient& ws, double hz) {
    ws.send_text("{\"cmd\": \"dx\", \"hz\": " + std::to_string(hz) + "}");
    next_json(ws, "cfg");
}

}  // namespace

// A settings file that cannot be read is kept aside and said at the start;
// a folder in its place is never written into; the program runs either way.
TEST(Startup, DamagedSettingsAreKeptAsideAndSaid) {
    const std::string truncated = R"({"lo": 7025000, "memorie": {"40": {"centro": 7025)";
    struct Case {
        const char* name;
        bool folder;
        const char* line;  // on the console and in the log
    };
    const Case cases[] = {
        {"truncated file", false, "Impostazioni danneggiate \\(non è JSON valido\\): "},
        {"folder", true, "Impostazioni non leggibili \\(è una cartella\\): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Playing p;
        const auto file = p.prog.dir() / "varnel.json";
        if (c.folder)
            std::filesystem::create_directory(file);
        else
            p.write_settings(truncated);
        p.start({default_recording().string(), "--centro", "14025"});
        const std::string line =
            p.prog.wait_for_line(std::regex(c.line + std::string(".*")), 1s)[0];
        EXPECT_NE(line.find(file.string()), std::string::npos) << line;
        EXPECT_NE(p.log().find(line), std::string::npos) << "the line is logged";

        WsClient ws(p.port);
        read_ready_welcome(ws);
        change_dx(ws, 14026000.0);
        if (c.folder) {
            EXPECT_TRUE(std::filesystem::is_directory(file));
            EXPECT_TRUE(std::filesystem::is_empty(file)) << "something was written in the folder";
            continue;
        }
        std::vector<std::filesystem::path> kept;
        for (const auto& e : std::filesystem::directory_iterator(p.prog.dir()))
            if (e.path().filename().string().rfind("varnel.json.danneggiato-", 0) == 0)
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(line.find(kept[0].string()), std::string::npos) << line;
        EXPECT_EQ(read_file(kept[0]), truncated) << "the kept copy holds every byte";
        EXPECT_TRUE(poll_until(
            [&] {
                const Json saved = Json::parse(p.settings_text(), nullptr, false);
                return saved.is_object() && saved.value("dx", 0.0) == 14026000.0;
            },
            5s, 20ms))
            << "no new file saved: " << p.settings_text();
    }
}

// Settings that cannot be saved are said once, as a status text and in the log.
TEST(Startup, SettingsThatCannotBeSavedAreSaidOnce) {
    Playing p;
    // A folder where the temporary file goes fails every save, also for root.
    std::filesystem::create_directory(p.prog.dir() / "varnel.json.tmp");
    p.start({default_recording().string(), "--centro", "14025"});
    WsClient ws(p.port);
    read_ready_welcome(ws);
    ws.send_text(R"({"cmd": "dx", "hz": 14026000})");
    const Json status = next_json(ws, "status");
    const std::string text = status["text"].get<std::string>();
    EXPECT_EQ(text.rfind("Impossibile salvare le impostazioni in ", 0), 0u) << text;
    next_json(ws, "cfg");
    for (double hz : {14026100.0, 14026200.0, 14026300.0}) change_dx(ws, hz);
    EXPECT_EQ(count_of(p.log(), "Impossibile salvare le impostazioni"), 1) << p.log();
}

// A one-frame recording loops without flooding the log or keeping a core busy.
TEST(Startup, OneFrameRecordingLoopsCalmly) {
    using namespace wavtest;
    TempDir files;
    const auto rec = files.write(
        "uno.wav", riff({chunk("fmt ", fmt_body(1, 2, 48000, 4, 16)), chunk("data", ramp16(1))}));
    Playing p;
    p.start({rec.string(), "--centro", "14025"});
    const std::string RESTART = "Registrazione: ricomincio da capo";
    ASSERT_TRUE(poll_until([&] { return count_of(p.log(), RESTART) >= 1; }, 10s, 20ms));
    // A window of observation, not a wait for an event: how often the
    // restart is said and how much processor the loop costs over 3 s.
    const auto cpu0 = process_cpu_seconds(p.prog.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const auto cpu1 = process_cpu_seconds(p.prog.pid());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Said at once, then once more at most every 5 s (one for each start of
    // an interval within the window, plus the first).
    EXPECT_LE(count_of(p.log(), RESTART), 2 + static_cast<int>(wall / 5.0)) << p.log();
    if (cpu0 && cpu1) {
        // Once 2 CPU-s per s; the engine on 10 one-frame blocks a second
        // costs next to nothing, the bound is loose for a loaded machine.
        EXPECT_LT((*cpu1 - *cpu0) / wall, 0.5) << "the loop keeps the processor busy";
    }
    EXPECT_TRUE(p.prog.running());
}
