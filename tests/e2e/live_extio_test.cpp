// varnel --extio on the simulated ExtIO_perseus.dll: declared, late and
// measured rates, the library's notices and settings window, retuning, the
// one restart of a silent stream, each way the start can fail, and Ctrl+C.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/live_program.h"

namespace varnel {
namespace {

using namespace test;

bool is_ready_cfg(const Json& j) {
    return j.value("ready", false);
}

// The declared rate is used as it stands: 96000.0 exactly, not the 96153.8 that the direct driver
// reports for the same nominal rate.
TEST(LiveExtIO, StartsWithTheDeclaredRateAndStreams) {
    LiveProgram p;
    p.start_on_standins({"--extio"});
    p.wait_log("Perseus: Perseus Perseus simulato, formato s24, campionamento dichiarato 96000 Hz");
    p.wait_log("StartHW(21025000) -> 2048 campioni per blocco");
    p.wait_log("Perseus attivo: Perseus simulato · 96.0 kHz · centro 21025.000");
    p.wait_started();
    WsClient ws(p.port());
    Json cfg = wait_json(ws, "cfg", is_ready_cfg);
    EXPECT_EQ(cfg["fs"].get<double>(), 96000.0);
    EXPECT_EQ(cfg["center"].get<double>(), 21025000.0);
    EXPECT_EQ(cfg["src"], "perseus");
    std::size_t rows = 0;
    // A message of another kind also uses up one of the 100 tries. With 200 ms for each, the loop
    // ends after about 20 s even if no rows come.
    for (int i = 0; i < 100 && rows < 50; ++i)
        if (auto m = ws.try_read(200ms); m && m->binary && m->kind() == 1)
            rows += parse_rows(m->data).count;
    EXPECT_GE(rows, 50u);
}

struct RateCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    // Compared exactly with the page's value, so a measured rate must already be a whole number:
    // 192307.69 rounds to 192308.
    double fs;
    std::string declared;  // the first status text
    bool measured;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveExtIORate : public ::testing::TestWithParam<RateCase> {};

TEST_P(LiveExtIORate, RateReachesThePage) {
    const auto& c = GetParam();
    LiveProgram p;
    p.start_on_standins({"--extio"}, c.env);
    p.wait_log(c.declared);
    p.wait_started();
    WsClient ws(p.port());
    Json cfg = wait_json(ws, "cfg", is_ready_cfg);
    EXPECT_EQ(cfg["fs"].get<double>(), c.fs);
    // Checked in both directions: the case that declares its rate late also fails if the program
    // fell back on measuring. The regex must match the whole entry, whose time stamp log_entries
    // has already removed.
    bool measured = false;
    static const std::regex text(
        "Campionamento non dichiarato dal driver: misurati [0-9]+ campioni/s -> [0-9]+ Hz");
    for (const auto& e : p.log_entries()) measured = measured || std::regex_match(e, text);
    EXPECT_EQ(measured, c.measured) << p.output();
}

// Both cases first log a declared rate of 0 Hz, so the rate on the page can only have come later,
// from the library's late declaration or from counting samples.
INSTANTIATE_TEST_SUITE_P(
    Declarations, LiveExtIORate,
    ::testing::Values(
        RateCase{"after_start",
                 {{"VARNEL_EXTIO_SR", "after_start"}, {"VARNEL_EXTIO_RATE", "192000"}},
                 192000.0,
                 "Perseus: Perseus Perseus simulato, formato s24, campionamento dichiarato 0 Hz",
                 false},
        RateCase{"never",
                 {{"VARNEL_EXTIO_SR", "never"}, {"VARNEL_EXTIO_RATE", "192000"}},
                 192308.0,
                 "Perseus: Perseus Perseus simulato, formato s24, campionamento dichiarato 0 Hz",
                 true}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

TEST(LiveExtIO, SettingsWindowNoticesAndRetune) {
    LiveProgram p;
    TempDir io("varnel-gui");
    const auto script = io.path() / "gui.txt";
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before varnel starts.
    std::ofstream(script) << "rate 192000\n";
    p.start_on_standins({"--extio"}, {{"VARNEL_EXTIO_GUI", script.string()}});
    p.wait_started();
    WsClient ws(p.port());
    wait_json(ws, "cfg", is_ready_cfg);

    // The window, opened from the page on the device thread, changes the
    // rate: notice 100, the new rate read back and sent to the page.
    ws.send_text(R"({"cmd":"gui"})");
    // The status is awaited before the cfg because this wait discards every message before its
    // match. A cfg with the new rate has to follow the status to be seen below.
    wait_status_text(ws, "Campionamento: 192.0 kHz");
    Json cfg = wait_json(ws, "cfg", [](const Json& j) { return j.value("fs", 0.0) == 192000.0; });
    EXPECT_EQ(p.log_count("Messaggio dal driver: stato 100"), 1u);
    auto trace = p.trace();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "ShowGUI on the InitHW thread: yes"),
              trace.end())
        << "the window belongs to the device thread";
#ifdef _WIN32
    // A real window: its change reached the page only because the device
    // thread's message loop dispatched the window's message, while streaming.
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        "settings window dispatched on the InitHW thread: yes"),
              trace.end())
        << "the settings window's message was not dispatched by the device thread";
#endif

    // Another notice is only shown.
    std::ofstream(script, std::ios::trunc) << "notice 105\n";
    ws.send_text(R"({"cmd":"gui"})");
    wait_status_text(ws, "Messaggio dal driver: stato 105");

    // lo retunes without a text of its own; the centre reaches the page.
    const auto entries_before = p.log_entries().size();
    // The log only grows, so entries from index entries_before onwards were written after this
    // point.
    ws.send_text(R"({"cmd":"lo","hz":14025000})");
    cfg = wait_json(ws, "cfg", [](const Json& j) { return j.value("center", 0.0) == 14025000.0; });
    EXPECT_EQ(cfg["fs"].get<double>(), 192000.0);
    EXPECT_TRUE(p.wait_settings([](const Json& s) { return s.value("lo", 0LL) == 14025000; }));
    // Gives a stray text time to appear before the log is read.
    std::this_thread::sleep_for(300ms);
    auto entries = p.log_entries();
    for (std::size_t i = entries_before; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Two entries may appear here: the one naming the new rate and centre, and the
        // diagnostics, recognised by their prefix because their figures vary. An entry such as
        // "Centro 14025.000 kHz" would fail.
        const bool expected =
            e == "campionamento 192000 Hz, centro 14025000 Hz" || e.rfind("dati: ", 0) == 0;
        EXPECT_TRUE(expected) << "unexpected text after lo: " << e;
    }
    // The rate and swap commands are the direct source's only.
    ws.send_text(R"({"cmd":"rate","hz":48000})");
    ws.send_text(R"({"cmd":"swap","on":true})");
    std::this_thread::sleep_for(300ms);
    // The settings file is known to exist by now, since lo was read from it above, so a missing
    // key means the command stored nothing.
    EXPECT_FALSE(p.settings().contains("campionamento"));
    EXPECT_FALSE(p.settings().contains("inverti_iq"));
    EXPECT_TRUE(ws.is_open());
}

TEST(LiveExtIO, SilentStreamIsRestartedOnce) {
    LiveProgram p;
    p.start_on_standins({"--extio"}, {{"VARNEL_EXTIO_NODATA", "always"}});
    p.wait_started();
    p.wait_log("Nessun dato dopo 4 s: riavvio lo streaming (StopHW/StartHW)", 10s);
    p.wait_log("StartHW di nuovo -> 2048", 5s);
    p.wait_log("Nessun dato dal Perseus · dati: 0.0 k campioni/s · coda 0 · persi 0 · motore sì",
               5s);
    // Longer than the 4 s of silence that caused the first restart, so a second one would show up
    // in the counts.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(p.log_count("Nessun dato dopo 4 s: riavvio lo streaming (StopHW/StartHW)"), 1u);
    EXPECT_EQ(p.log_count("StartHW di nuovo -> 2048"), 1u);
}

// The message is held without its "Errore: " prefix, which the test adds for both the log and the
// page.
struct StartFailure {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

class LiveExtIOFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(LiveExtIOFailure, IsReportedAndTheServerStarts) {
    const auto& f = GetParam();
    LiveProgram p;
    p.start_on_standins({"--extio"}, f.env);
    p.wait_log("Errore: " + f.message, 30s);
    p.wait_started();
    WsClient ws(p.port());
    // Takes the very first message, without skipping any: a client that connects after the failure
    // must learn of it at once.
    Json cfg = ws.read().json();
    EXPECT_EQ(cfg["ready"], false);
    EXPECT_EQ(cfg["status"], "Errore: " + f.message);
}

// The last case needs both switches. Without a declared rate alone the program measures one, and
// without data alone it restarts the stream; only together do they leave it no rate to run at.
INSTANTIATE_TEST_SUITE_P(
    Modes, LiveExtIOFailure,
    ::testing::Values(
        StartFailure{"init_fails",
                     {{"VARNEL_EXTIO_INIT", "0"}},
                     "Perseus non trovato (InitHW). È acceso e collegato? Un altro programma lo "
                     "sta usando?"},
        StartFailure{
            "type_4", {{"VARNEL_EXTIO_TYPE", "4"}}, "Formato campioni ExtIO non gestito: 4"},
        StartFailure{
            "open_fails", {{"VARNEL_EXTIO_OPEN", "0"}}, "Apertura del Perseus fallita (OpenHW)"},
        StartFailure{
            "start_fails", {{"VARNEL_EXTIO_START", "0"}}, "Avvio del Perseus fallito (StartHW)"},
        StartFailure{"no_rate_no_data",
                     {{"VARNEL_EXTIO_SR", "never"}, {"VARNEL_EXTIO_NODATA", "always"}},
                     "Il Perseus non manda dati (0 campioni/s). Controlla che nessun altro "
                     "programma lo stia usando."}),
    [](const ::testing::TestParamInfo<StartFailure>& i) { return std::string(i.param.name); });

TEST(LiveExtIO, InterruptStopsAndClosesAndExitsWithZero) {
    if (!Program::can_interrupt()) GTEST_SKIP() << Program::why_no_interrupt();
    LiveProgram p;
    p.start_on_standins({"--extio"});
    p.wait_started();
    // Interrupts only once samples flow, so that there is a running stream to stop.
    p.wait_log("Primo blocco dal Perseus: 2048 campioni");
    p.prog().interrupt();
    auto status = p.prog().wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    auto trace = p.trace();
    // Guards the end() - 2 below, which would be invalid on a shorter trace.
    ASSERT_GE(trace.size(), 2u);
    // Only the last two calls are compared, and their order counts: the stream stops before the
    // device is closed, and no library call is traced after that.
    EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()),
              (std::vector<std::string>{"StopHW", "CloseHW"}));
}

}  // namespace
}  // namespace varnel
