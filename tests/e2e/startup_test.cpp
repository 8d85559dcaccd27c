// The real varnel from the command line: start-up on a recording, its
// console, log and failure paths.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/e2e/playing.h"
#include "tests/support/poll.h"
#include "web/asio.h"

using namespace varnel;
using namespace varnel::test;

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
