// varnel live on the simulated perseususb.dll: start, data to a WebSocket
// client, the commands that retune and reconfigure the receiver, each way
// the start can fail, and Ctrl+C.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/e2e/live_program.h"

namespace varnel {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr double FS96 = 96153.84615384616;

bool is_ready_cfg(const Json& j) {
    return j.value("ready", false);
}

TEST(LiveDirect, StartsAndStreamsRowsAndWordsToAClient) {
    LiveProgram p;
    p.start_on_standins();
    p.wait_log("Cartella del Perseus: " + standin_dir().string());
    p.wait_log("Perseus attivo · 96.2 kHz · centro 21025.000 · preselettore 8");
    p.wait_started();

    WsClient ws(p.port());
    Json cfg = wait_json(ws, "cfg", is_ready_cfg);
    EXPECT_EQ(cfg["fs"].get<double>(), FS96);
    EXPECT_EQ(cfg["center"].get<double>(), 21025000.0);
    EXPECT_EQ(cfg["src"], "perseus");
    EXPECT_EQ(cfg["rate_sel"], 96000);
    EXPECT_EQ(cfg["swap"], false);

    // Rows all the time, and words from the simulated pile-up around the
    // DX, which stands at 21 025 kHz, the centre.
    expect_rows_and_words(ws, p, cfg["nbins"].get<std::uint32_t>());

    Json s = p.settings();
    EXPECT_EQ(s.value("cartella", ""), standin_dir().string())
        << "a folder other than the program's is remembered";
    EXPECT_EQ(s.value("lo", 0LL), 21025000);
}

// Reads until the cfg message that reports this centre; returns it and the
// time of the last rows message seen before it.
Json wait_centre(WsClient& ws, double centre, double* last_row_t = nullptr) {
    std::vector<WsMessage> seen;
    Json cfg = wait_json(
        ws, "cfg", [&](const Json& j) { return is_ready_cfg(j) && j["center"] == centre; }, 15s,
        &seen);
    if (last_row_t)
        for (const auto& m : seen)
            if (m.binary && m.kind() == 1) {
                *last_row_t = parse_rows(m.data).last_t();
            }
    return cfg;
}

TEST(LiveDirect, RetuneBandRateSwapAndGuiFromThePage) {
    LiveProgram p;
    p.start_on_standins();
    p.wait_started();
    WsClient ws(p.port());
    wait_json(ws, "cfg", is_ready_cfg);

    // lo, once rows flow: the receiver retunes, every client gets the new
    // centre, the setting follows, and the histories start again.
    const auto flowing = next_rows(ws, 15s);
    ASSERT_TRUE(flowing) << "no rows before the retune";
    double last_t = flowing->last_t();
    ws.send_text(R"({"cmd":"lo","hz":14025000.7})");
    Json cfg = wait_centre(ws, 14025000.0, &last_t);
    EXPECT_EQ(cfg["fs"].get<double>(), FS96);
    p.wait_log("Centro 14025.000 kHz · preselettore 7");
    EXPECT_TRUE(p.wait_settings([](const Json& s) { return s.value("lo", 0LL) == 14025000; }));
    {
        WsClient late(p.port());
        auto first = late.read();
        ASSERT_FALSE(first.binary);
        EXPECT_EQ(first.json()["center"], 14025000.0);
        // The first rows message is the history (or the first live rows).
        for (int i = 0; i < 20; ++i) {
            auto m = late.try_read(200ms);
            if (!m || !m->binary || m->kind() != 1) continue;
            EXPECT_GT(parse_rows(m->data).t0, last_t)
                << "the row history holds nothing from before the retune";
            break;
        }
    }

    // band: DX and centre from the 20 m preset.
    ws.send_text(R"({"cmd":"band","band":"20"})");
    cfg = wait_centre(ws, 14035000.0);
    EXPECT_EQ(cfg["dx"], 14025000.0);
    EXPECT_EQ(cfg["band"], "20");

    // rate: another bitstream, announced at its actual rate.
    ws.send_text(R"({"cmd":"rate","hz":192000})");
    cfg = wait_json(ws, "cfg", [](const Json& j) { return is_ready_cfg(j) && j["fs"] != FS96; });
    EXPECT_EQ(cfg["fs"].get<double>(), 192307.6923076923);
    EXPECT_EQ(cfg["rate_sel"], 192000);
    EXPECT_EQ(cfg["center"], 14035000.0);
    p.wait_log("Campionamento 192.3 kHz");
    EXPECT_EQ(p.settings().value("campionamento", 0), 192000);

    // swap: stored and shown to every client at once.
    ws.send_text(R"({"cmd":"swap","on":true})");
    cfg = wait_json(ws, "cfg", [](const Json& j) { return j.value("swap", false); });
    EXPECT_TRUE(p.wait_settings([](const Json& s) { return s.value("inverti_iq", false); }));

    // gui: this library has no window; the page is told so.
    ws.send_text(R"({"cmd":"gui"})");
    wait_status_text(ws,
                     "Con il driver diretto non c'è la finestra del Perseus: usa i comandi della "
                     "pagina");

    // A rate that is no bitstream's is kept in the settings and ignored.
    ws.send_text(R"({"cmd":"rate","hz":100000})");
    EXPECT_TRUE(
        p.wait_settings([](const Json& s) { return s.value("campionamento", 0) == 100000; }));
    std::this_thread::sleep_for(500ms);
    auto trace = p.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "Open -> 1"), 1) << "never reopened";
    EXPECT_TRUE(ws.is_open());
}

struct StartFailure {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool empty_folder;
    std::string message;
    // The rate was announced before the failure, so an engine exists.
    bool engine = false;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

class LiveDirectFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(LiveDirectFailure, IsReportedTheServerStartsAndNoDataIsReported) {
    const auto& f = GetParam();
    LiveProgram p;
    TempDir empty("varnel-empty");
    std::string message = f.message;
    if (f.empty_folder) {
        p.start({"--cartella", empty.path().string()}, f.env);
        message = "Non trovo perseususb.dll in " + empty.path().string() +
                  " (è nella cartella di CW Skimmer o del software Perseus)";
    } else {
        p.start_on_standins({}, f.env);
    }
    p.wait_log("Errore: " + message, 30s);
    p.wait_started();
    WsClient ws(p.port());
    Json cfg = ws.read().json();
    EXPECT_EQ(cfg["type"], "cfg");
    if (!f.engine) {
        EXPECT_EQ(cfg["ready"], false);
    }
    EXPECT_EQ(cfg["status"], "Errore: " + message);
    wait_status_text(ws, "Nessun dato dal Perseus · 0 k/s", 10s);
    p.wait_log(std::string("Nessun dato dal Perseus · dati: 0.0 k campioni/s · coda 0 · persi 0 · "
                           "motore ") +
                   (f.engine ? "sì" : "no"),
               5s);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LiveDirectFailure,
    ::testing::Values(
        StartFailure{"not_found",
                     {{"VARNEL_PERSEUS_OPEN", "0"}},
                     false,
                     "Perseus non trovato (Open). È acceso e collegato? CW Skimmer o un altro "
                     "programma lo stanno usando?"},
        StartFailure{"fpga_refused",
                     {{"VARNEL_PERSEUS_FPGA", "9"}},
                     false,
                     "Configurazione FPGA fallita (perseus96k24v31.sbs, codice 9)"},
        StartFailure{"streaming_refused",
                     {{"VARNEL_PERSEUS_STREAM", "0"}},
                     false,
                     "Avvio dello streaming fallito (StartAsyncInput)",
                     /*engine=*/true},
        StartFailure{"no_library", {}, true, ""}),
    [](const ::testing::TestParamInfo<StartFailure>& i) { return std::string(i.param.name); });

TEST(LiveDirect, NoDataIsToldOnceAndTheDiagnosticsKeepSaying) {
    LiveProgram p;
    p.start_on_standins({}, {{"VARNEL_PERSEUS_NODATA", "1"}});
    p.wait_started();
    p.wait_log("Ancora nessun dato dal Perseus dopo 4 s", 10s);
    p.wait_log("Nessun dato dal Perseus · dati: 0.0 k campioni/s · coda 0 · persi 0 · motore sì",
               5s);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(p.log_count("Ancora nessun dato dal Perseus dopo 4 s"), 1u);
}

TEST(LiveDirect, SlowReceiverGivesUpAfter20sThenRuns) {
    LiveProgram p;
    // The receiver answers a second after the start has given up.
    p.start_on_standins({}, {{"VARNEL_PERSEUS_SLOW_S", "21"}});
    const auto t0 = std::chrono::steady_clock::now();
    p.wait_log("Errore: Il Perseus non risponde", 30s);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 19s);
    p.wait_started(5s);
    const std::string active = "Perseus attivo · 96.2 kHz · centro 21025.000 · preselettore 8";
    p.wait_log(active, 10s);
    auto log = p.log_entries();
    EXPECT_LT(std::find(log.begin(), log.end(), "Errore: Il Perseus non risponde"),
              std::find(log.begin(), log.end(), active))
        << "the start gives up before the receiver answers, and the source then runs";
    WsClient ws(p.port());
    wait_json(ws, "cfg", is_ready_cfg, 10s);
}

TEST(LiveDirect, InterruptStopsTheStreamAndExitsWithZero) {
    if (!Program::can_interrupt()) GTEST_SKIP() << Program::why_no_interrupt();
    LiveProgram p;
    p.start_on_standins();
    p.wait_started();
    p.wait_log("Primo blocco dal Perseus: 3072 campioni");
    p.prog().interrupt();
    auto status = p.prog().wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running after Ctrl+C";
    EXPECT_EQ(*status, 0);
    auto trace = p.trace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
              (std::vector<std::string>{"Sio 06 14 AE 47 43", "StopAsyncInput", "Close"}))
        << "the FIFO bit cleared, the stream stopped and the receiver closed";
}

TEST(LiveDirect, FolderOfTheProgramIsNotRemembered) {
    LiveProgram p;
    for (const auto& e : fs::directory_iterator(standin_dir()))
        fs::copy_file(e.path(), p.prog().dir() / e.path().filename());
    p.start({});
    const auto dir = fs::canonical(p.prog().dir());
    p.wait_log("Cartella del Perseus: " + dir.string());
    p.wait_log("Perseus attivo · 96.2 kHz · centro 21025.000 · preselettore 8");
    ASSERT_TRUE(p.wait_settings([](const Json& s) { return s.contains("lo"); }))
        << "the settings are written once the centre is known";
    EXPECT_FALSE(p.settings().contains("cartella")) << p.settings().dump();
}

}  // namespace
}  // namespace varnel
