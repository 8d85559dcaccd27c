// PerseusExtIO against the simulated ExtIO_perseus.dll: declared, late and
// measured rates, the sample formats, the notices, retuning, the one restart
// of a silent stream, and every way the start can fail.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "sources/perseus_extio.h"
#include "tests/sources/live_support.h"

namespace varnel {
namespace {

using namespace test;
namespace fs = std::filesystem;

class PerseusExtIOTest : public ::testing::Test {
  protected:
    // The frequency given here serves twice: StartHW is called with it, and it is the centre when
    // the library gives none. The default shows as StartHW(21025000) in the trace and as 21025.000
    // in the status text.
    std::unique_ptr<PerseusExtIO> make(double lo = 21025000.0) {
        return std::make_unique<PerseusExtIO>(folder_.path(), lo, rec_.iq(), rec_.status(),
                                              rec_.rate());
    }
    // What the settings window does when it opens.
    void gui_script(const std::string& lines) {
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before the next line publishes its path.
        std::ofstream(io_.path() / "gui.txt") << lines;
        env_.set("VARNEL_EXTIO_GUI", (io_.path() / "gui.txt").string());
    }
    StandinFolder folder_;
    Recorder rec_;
    TempDir io_{"varnel-gui"};
    EnvVars env_;
};

TEST_F(PerseusExtIOTest, StartsWithTheDeclaredRate) {
    auto src = make();
    src->start();
    auto st = rec_.statuses();
    EXPECT_TRUE(rec_.count("Perseus: Perseus Perseus simulato, formato s24, campionamento "
                           "dichiarato 96000 Hz") == 1 &&
                rec_.count("StartHW(21025000) -> 2048 campioni per blocco") == 1 &&
                rec_.count("Perseus attivo: Perseus simulato · 96.0 kHz · centro 21025.000") == 1)
        << rec_.all_statuses();
    // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an
    // empty one.
    ASSERT_EQ(rec_.rates().size(), 1u);
    EXPECT_EQ(rec_.rates()[0], std::make_pair(96000.0, 21025000.0));
    ASSERT_TRUE(rec_.wait_blocks(3));
    for (auto n : rec_.sizes()) EXPECT_EQ(n, 2048u);
    EXPECT_EQ(rec_.count("Primo blocco dal Perseus: 2048 campioni"), 1u);
    EXPECT_EQ(rec_.count("Campionamento non dichiarato dal driver: misurati 0 campioni/s -> 0 Hz"),
              0u);
    EXPECT_TRUE(folder_.trace_has_in_order(
        {"SetCallback", "InitHW -> 1", "OpenHW -> 1", "StartHW(21025000) -> 2048"}))
        << folder_.trace_text();

    src->stop();
    // stop() may return before the driver is shut, so the trace is read only after the device
    // reports itself closed.
    ASSERT_TRUE(src->device.wait_closed(5s));
    EXPECT_TRUE(folder_.trace_has_in_order({"StopHW", "CloseHW"})) << folder_.trace_text();
}

// The first status text is written before StartHW, when the driver still says 0 Hz. The rate is
// read again after StartHW, and the 192000 found there goes out as the only rate report.
TEST_F(PerseusExtIOTest, RateDeclaredOnlyAfterStartHWIsTakenWithoutMeasuring) {
    env_.set("VARNEL_EXTIO_SR", "after_start");
    env_.set("VARNEL_EXTIO_RATE", "192000");
    auto src = make();
    src->start();
    EXPECT_EQ(rec_.count("Perseus: Perseus Perseus simulato, formato s24, campionamento "
                         "dichiarato 0 Hz"),
              1u)
        << rec_.all_statuses();
    ASSERT_EQ(rec_.rates().size(), 1u);
    EXPECT_EQ(rec_.rates()[0].first, 192000.0);
    // Only the start of the text is searched for, since the figures in a measure line vary and any
    // such line would be wrong here.
    for (const auto& s : rec_.statuses())
        EXPECT_EQ(s.find("Campionamento non dichiarato"), std::string::npos) << s;
}

// The measure counts samples against the clock: under an emulator, making
// the simulated band takes longer than real time, so the stand-in repeats one
// block at the stream's pace there.
void keep_pace_under_emulation(EnvVars& env) {
    if (under_emulator()) env.set("VARNEL_EXTIO_SIGNAL", "once");
}

TEST_F(PerseusExtIOTest, UndeclaredRateIsMeasuredAndSnapped) {
    env_.set("VARNEL_EXTIO_SR", "never");
    env_.set("VARNEL_EXTIO_RATE", "192000");
    keep_pace_under_emulation(env_);
    auto src = make();
    const auto t0 = std::chrono::steady_clock::now();
    src->start();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms) << "measured for 1.5 s";
    // The measured count changes from run to run, so it is matched as digits, while the snapped
    // rate must be exact. regex_match needs the whole text to fit, not just a part of it.
    const std::regex text(
        "Campionamento non dichiarato dal driver: misurati [0-9]+ campioni/s -> 192308 Hz");
    bool found = false;
    for (const auto& s : rec_.statuses()) found = found || std::regex_match(s, text);
    EXPECT_TRUE(found) << rec_.all_statuses();
    ASSERT_EQ(rec_.rates().size(), 1u);
    EXPECT_EQ(rec_.rates()[0].first, 192308.0);
    EXPECT_EQ(rec_.count("Perseus attivo: Perseus simulato · 192.3 kHz · centro 21025.000"), 1u);
}

TEST_F(PerseusExtIOTest, MeasureIsNotFooledByLargeBlocks) {
    // Blocks of 16384 pairs at 96154 Hz arrive every 170 ms: 1.5 s holds 8
    // or 9 of them, 87381 or 98304 samples/s if counted whole, which would
    // snap to 95238 or 96154 by chance.
    env_.set("VARNEL_EXTIO_SR", "never");
    // One block more or less moves a whole-block count by 16384 / 1.5, about 10923 samples/s. That
    // is far more than the 916 Hz between 95238 and 96154, so the result must not depend on how
    // many blocks happen to fall inside the window.
    env_.set("VARNEL_EXTIO_RATE", "96154");
    env_.set("VARNEL_EXTIO_BLOCK", "16384");
    keep_pace_under_emulation(env_);
    auto src = make();
    src->start();
    ASSERT_EQ(rec_.rates().size(), 1u) << rec_.all_statuses();
    EXPECT_EQ(rec_.rates()[0].first, 96154.0) << rec_.all_statuses();
}

// A centre of 0 from the driver means it has none to give. The value from the construction must
// then reach both the rate callback and the public center.
TEST_F(PerseusExtIOTest, CentreFromTheConstructionWhenTheLibraryGivesNone) {
    env_.set("VARNEL_EXTIO_HWLO", "0");
    auto src = make(7025000.0);
    src->start();
    ASSERT_EQ(rec_.rates().size(), 1u);
    EXPECT_EQ(rec_.rates()[0].second, 7025000.0);
    EXPECT_EQ(src->center.load(), 7025000.0);
}

TEST_F(PerseusExtIOTest, EachTypeCodeStreamsInItsFormat) {
    struct Case {
        int type;
        const char* fmt;
    };
    for (const Case c : {Case{3, "s16"}, Case{5, "s24"}, Case{6, "s32"}, Case{7, "f32"}}) {
        // Each type gets its own folder, variables and recorder, so counts and peaks from one
        // format cannot mix with the next. The source is declared last and so is destroyed first,
        // while its recorder still exists.
        StandinFolder folder;
        EnvVars env{{"VARNEL_EXTIO_TYPE", std::to_string(c.type)}};
        Recorder rec;
        PerseusExtIO src(folder.path(), 21025000.0, rec.iq(), rec.status(), rec.rate());
        src.start();
        EXPECT_EQ(rec.count(std::string("Perseus: Perseus Perseus simulato, formato ") + c.fmt +
                            ", campionamento dichiarato 96000 Hz"),
                  1u)
            << rec.all_statuses();
        ASSERT_TRUE(rec.wait_blocks(3)) << c.fmt;
        // The size counts I/Q pairs, not bytes: 2048 pairs take 8192 bytes as s16, 12288 as s24
        // and 16384 as s32 or f32, yet the block must come out the same length.
        EXPECT_EQ(rec.sizes().front(), 2048u) << c.fmt;
        // The simulated band stays far below full scale and is never silent;
        // bytes read with the wrong width or scale would give neither.
        for (float peak : rec.peaks()) {
            EXPECT_GT(peak, 1e-4f) << c.fmt;
            EXPECT_LT(peak, 0.5f) << c.fmt;
        }
    }
}

TEST_F(PerseusExtIOTest, RateNoticeRereadsTheRate) {
    gui_script("rate 192000\n");
    auto src = make();
    src->start();
    src->show_gui();
    // The checks below read the recorder with no further wait, so the line for notice 100 and the
    // second rate report must already be out when this text appears.
    ASSERT_TRUE(rec_.wait_status("Campionamento: 192.0 kHz")) << rec_.all_statuses();
    EXPECT_EQ(rec_.count("Messaggio dal driver: stato 100"), 1u);
    ASSERT_EQ(rec_.rates().size(), 2u);
    EXPECT_EQ(rec_.rates()[1], std::make_pair(192000.0, 21025000.0));
    EXPECT_TRUE(folder_.trace_has_in_order({"ShowGUI on the InitHW thread: yes", "notice 100"}))
        << "the window opens on the device thread\n"
        << folder_.trace_text();
}

TEST_F(PerseusExtIOTest, CentreNoticeAndOtherNotices) {
    gui_script("notice 105\nlo 14030000\n");
    auto src = make();
    src->start();
    // Texts from the start are counted here and cut off below, so only what the settings window
    // causes is compared.
    const auto before = rec_.statuses().size();
    src->show_gui();
    ASSERT_TRUE(rec_.wait_rates(2)) << rec_.all_statuses();
    EXPECT_EQ(rec_.rates()[1], std::make_pair(96000.0, 14030000.0));
    EXPECT_EQ(src->center.load(), 14030000.0);
    EXPECT_EQ(src->lo.load(), 21025000) << "a centre notice does not change lo";
    // The rate report ends the wait above, but an unwanted text could still follow it. The pause
    // gives it time to show up.
    std::this_thread::sleep_for(200ms);
    auto st = rec_.statuses();
    std::vector<std::string> after(st.begin() + static_cast<long>(before), st.end());
    // The first block arrives at its own time, before or after the count was taken, so its text is
    // removed wherever it landed.
    after.erase(std::remove(after.begin(), after.end(), "Primo blocco dal Perseus: 2048 campioni"),
                after.end());
    EXPECT_EQ(after, (std::vector<std::string>{"Messaggio dal driver: stato 105",
                                               "Messaggio dal driver: stato 101"}))
        << "notice 105 is only shown, 101 adds no text of its own";
}

// Notice 101 still produces a second rate report although nothing has changed; its centre must be
// the one from the construction.
TEST_F(PerseusExtIOTest, CentreNoticeWithoutACentreKeepsTheLastOne) {
    env_.set("VARNEL_EXTIO_HWLO", "0");
    gui_script("notice 101\n");
    auto src = make(7025000.0);
    src->start();
    src->show_gui();
    ASSERT_TRUE(rec_.wait_rates(2)) << rec_.all_statuses();
    EXPECT_EQ(rec_.rates()[1].second, 7025000.0) << "0 means unknown, not 0 Hz";
}

TEST_F(PerseusExtIOTest, RetuneWithoutStatusText) {
    auto src = make();
    src->start();
    // The first block brings a status text of its own. Waiting for the block keeps that text out
    // of the comparison at the end, which would otherwise find one text too many.
    ASSERT_TRUE(rec_.wait_blocks(1));
    const auto before = rec_.statuses().size();
    src->set_lo(14025000);
    // set_lo only hands over the request; the second rate report shows that the device has been
    // retuned, so the trace and lo are read after it.
    ASSERT_TRUE(rec_.wait_rates(2));
    EXPECT_EQ(rec_.rates()[1], std::make_pair(96000.0, 14025000.0));
    EXPECT_EQ(src->lo.load(), 14025000);
    EXPECT_TRUE(folder_.trace_has_in_order({"SetHWLO(14025000)"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec_.statuses().size(), before) << rec_.all_statuses();
}

TEST_F(PerseusExtIOTest, SilentStreamIsRestartedOnceOnly) {
    env_.set("VARNEL_EXTIO_NODATA", "always");
    auto src = make();
    src->start();
    const std::string restart = "Nessun dato dopo 4 s: riavvio lo streaming (StopHW/StartHW)";
    const std::string again = "StartHW di nuovo -> 2048";
    // The restart is due 4 s after the start. At 3.5 s it must not have happened, and the 2 s wait
    // that follows reaches to about 5.5 s, past the limit.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(rec_.count(restart), 0u) << "too early";
    ASSERT_TRUE(rec_.wait_status(again, 2s)) << rec_.all_statuses();
    // 4.5 s is longer than the 4 s limit, so a second restart, counted from the first one, would
    // have shown up by now.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(rec_.count(restart), 1u) << "never a second time";
    EXPECT_EQ(rec_.count(again), 1u);
    EXPECT_TRUE(folder_.trace_has_in_order(
        {"StartHW(21025000) -> 2048", "StopHW", "StartHW(21025000) -> 2048"}));
}

TEST_F(PerseusExtIOTest, RestartBringsTheData) {
    env_.set("VARNEL_EXTIO_NODATA", "first");
    auto src = make();
    src->start();
    ASSERT_TRUE(rec_.wait_status("StartHW di nuovo -> 2048", 6s)) << rec_.all_statuses();
    EXPECT_TRUE(rec_.wait_status("Primo blocco dal Perseus: 2048 campioni", 2s));
}

TEST_F(PerseusExtIOTest, NameAndModelBytesThatAreNotUtf8AreDropped) {
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the e of "eus" would become part of the escape.
    env_.set("VARNEL_EXTIO_NAME",
             "Pers\xff"
             "eus");
    // The first two bytes form a valid è and stay. The last \xc3 opens a two-byte character that
    // never comes, so it alone is dropped.
    env_.set("VARNEL_EXTIO_MODEL", "Modello \xc3\xa8\xc3");
    auto src = make();
    src->start();
    EXPECT_EQ(rec_.count("Perseus: Perseus Modello \xc3\xa8, formato s24, campionamento "
                         "dichiarato 96000 Hz"),
              1u)
        << rec_.all_statuses();
    EXPECT_EQ(rec_.count("Perseus attivo: Modello \xc3\xa8 · 96.0 kHz · centro 21025.000"), 1u);
}

TEST_F(PerseusExtIOTest, AModelWithoutTextShowsAsPerseus) {
    env_.set("VARNEL_EXTIO_MODEL", "\xff\xfe");  // nothing left once decoded
    auto src = make();
    src->start();
    EXPECT_EQ(rec_.count("Perseus attivo: Perseus · 96.0 kHz · centro 21025.000"), 1u)
        << rec_.all_statuses();
}

class PerseusExtIOFailure : public ::testing::TestWithParam<FailedStart> {};

TEST_P(PerseusExtIOFailure, StartFailsWithItsMessage) {
    // The source is built by a callback because each case first prepares its own folder and
    // variables. The last callback holds for every case: a start that fails must not have reported
    // a rate, not even where StartHW itself worked.
    expect_failed_start(
        GetParam(),
        [](const fs::path& folder, Recorder& rec) {
            return std::make_unique<PerseusExtIO>(folder, 21025000.0, rec.iq(), rec.status(),
                                                  rec.rate());
        },
        [](Recorder& rec) { EXPECT_TRUE(rec.rates().empty()); });
}

// A case gives its name, the variables to set, a change to the folder (nullptr for none) and a
// function for the expected message. The message is a function because some texts contain the
// folder's path, known only at run time. Type 4 is refused because it is not among the handled
// codes 3, 5, 6 and 7.
INSTANTIATE_TEST_SUITE_P(
    Modes, PerseusExtIOFailure,
    ::testing::Values(
        FailedStart{
            "no_extio",
            {},
            [](const fs::path& p) { fs::remove(p / "ExtIO_perseus.dll"); },
            [](const fs::path& p) { return "Non trovo ExtIO_perseus.dll in " + p.string(); }},
        FailedStart{"no_usb_library",
                    {},
                    [](const fs::path& p) { fs::remove(p / "perseususb.dll"); },
                    [](const fs::path& p) {
                        return "Non trovo perseususb.dll in " + p.string() +
                               " (copiala dalla cartella del software Perseus)";
                    }},
        FailedStart{
            "init_fails",
            {{"VARNEL_EXTIO_INIT", "0"}},
            nullptr,
            [](const fs::path&) {
                return std::string(
                    "Perseus non trovato (InitHW). È acceso e collegato? Un altro programma "
                    "lo sta usando?");
            }},
        FailedStart{
            "type_4",
            {{"VARNEL_EXTIO_TYPE", "4"}},
            nullptr,
            [](const fs::path&) { return std::string("Formato campioni ExtIO non gestito: 4"); }},
        FailedStart{
            "open_fails",
            {{"VARNEL_EXTIO_OPEN", "0"}},
            nullptr,
            [](const fs::path&) { return std::string("Apertura del Perseus fallita (OpenHW)"); }},
        FailedStart{
            "start_fails",
            {{"VARNEL_EXTIO_START", "0"}},
            nullptr,
            [](const fs::path&) { return std::string("Avvio del Perseus fallito (StartHW)"); }},
        FailedStart{"no_rate_no_data",
                    {{"VARNEL_EXTIO_SR", "never"}, {"VARNEL_EXTIO_NODATA", "always"}},
                    nullptr,
                    [](const fs::path&) {
                        // With no declared rate the start has to measure, and no samples give 0.
                        // The start fails on that result instead of going on to the 4 s restart,
                        // which is for streams whose rate is known.
                        return std::string(
                            "Il Perseus non manda dati (0 campioni/s). Controlla che nessun altro "
                            "programma lo stia usando.");
                    }}),
    failed_start_name);

TEST(PerseusExtIOMeasure, NoDataGivesZeroInTheMeasureText) {
    StandinFolder folder;
    EnvVars env{{"VARNEL_EXTIO_SR", "never"}, {"VARNEL_EXTIO_NODATA", "always"}};
    Recorder rec;
    PerseusExtIO src(folder.path(), 21025000.0, rec.iq(), rec.status(), rec.rate());
    // This start throws as in the no_rate_no_data case above. Here only the measure line counts:
    // it must be reported even though the start then fails.
    thrown_by([&] { src.start(); });
    EXPECT_EQ(rec.count("Campionamento non dichiarato dal driver: misurati 0 campioni/s -> 0 Hz"),
              1u)
        << rec.all_statuses();
}

}  // namespace
}  // namespace varnel
