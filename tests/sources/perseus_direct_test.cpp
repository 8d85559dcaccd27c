// PerseusDirect against the simulated perseususb.dll: the start sequence and
// its texts, what reaches the receiver (from the library's call trace), the
// commands of the device thread, and every way the start can fail.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <thread>

#include "sources/perseus_direct.h"
#include "tests/sources/live_support.h"

namespace varnel {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The actual rate behind the nominal 96000, equal to 80 000 000 / 832. It is compared with plain
// equality, so it must be the very double that the source reports, not a rounded figure.
constexpr double FS96 = 96153.84615384616;

// The folder sets the trace variable in its constructor, before a test can build a source. The
// source is a local of the test body and so is destroyed before the fixture's members; this
// matters because its callbacks hold the address of the recorder.
class PerseusDirectTest : public ::testing::Test {
  protected:
    // The defaults are the case most tests expect in the trace: 21 025 000 Hz gives the bytes 14
    // AE 47 43, and the preamplifier makes the flag byte 06 or 07.
    std::unique_ptr<PerseusDirect> make(double lo = 21025000.0, long long rate = 96000,
                                        bool preamp = true, bool swap = false) {
        return std::make_unique<PerseusDirect>(folder_.path(), lo, rate, rec_.iq(), rec_.status(),
                                               rec_.rate(), preamp, swap);
    }
    StandinFolder folder_;
    Recorder rec_;
};

TEST_F(PerseusDirectTest, StartsStreamsAndReportsInOrder) {
    auto src = make();
    EXPECT_EQ(src->fs.load(), 0.0) << "no rate before the start";
    // The start returns only when the receiver is running, so the four texts and the rate are
    // checked straight away, without waiting.
    src->start();
    const std::vector<std::string> start_texts{
        "perseususb.dll versione 3 · firmware -> 0 (0 = ok)",
        "FPGA perseus96k24v31.sbs -> 0 (0 = ok)",
        "StartAsyncInput(18432) -> 1 (1 = ok)",
        "Perseus attivo · 96.2 kHz · centro 21025.000 · preselettore 8",
    };
    auto st = rec_.statuses();
    // There may be more than four texts, since the first buffer can arrive and be reported before
    // this line. The assertion also protects the begin() + 4 below.
    ASSERT_GE(st.size(), start_texts.size()) << rec_.all_statuses();
    EXPECT_EQ(std::vector<std::string>(st.begin(), st.begin() + 4), start_texts);
    ASSERT_EQ(rec_.rates().size(), 1u);
    EXPECT_EQ(rec_.rates()[0], std::make_pair(FS96, 21025000.0));
    EXPECT_EQ(src->fs.load(), FS96);

    ASSERT_TRUE(rec_.wait_blocks(5)) << "no data from the receiver";
    for (auto n : rec_.sizes()) EXPECT_EQ(n, 3072u) << "18432 bytes are 3072 pairs";
    // The counter runs in pairs and grows by whole buffers, so it is a multiple of 3072 at any
    // moment. The stream is still running, which is why the next check gives only a lower limit.
    EXPECT_EQ(src->nsamp.load() % 3072, 0u);
    EXPECT_GE(src->nsamp.load(), 5u * 3072);
    EXPECT_EQ(rec_.count("Primo blocco dal Perseus: 3072 campioni"), 1u);

    // The receiver is tuned with the FIFO bit clear, streaming is started,
    // and only then does the FIFO bit go on (dither and preamplifier always).
    EXPECT_TRUE(folder_.trace_has_in_order({
        "Open -> 1",
        "FirmwareDownload(null) -> 0",
        "FpgaConfig(perseus96k24v31, C41D7B2090E35A6E) -> 0",
        "SetAttenuator(0)",
        "SetPreselector(8)",
        "Sio 06 14 AE 47 43",
        "StartAsyncInput(18432) -> 1",
        "Sio 07 14 AE 47 43",
    })) << folder_.trace_text();

    // The stop is carried out by the device thread, so the trace is read only after that thread
    // has closed.
    src->stop();
    ASSERT_TRUE(src->device.wait_closed(5s));
    EXPECT_TRUE(folder_.trace_has_in_order({"Sio 06 14 AE 47 43", "StopAsyncInput", "Close"}))
        << folder_.trace_text();
    // A buffer of 3072 pairs lasts about 32 ms at this rate, so a stream that was still running
    // would add about three in the 100 ms.
    const auto after = rec_.blocks();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec_.blocks(), after) << "no buffer after StopAsyncInput";
}

// Without the preamplifier the flag byte is 02 before streaming and 03 after it, instead of 06 and
// 07. The tuning bytes are the same, so the setting touches only the flags.
TEST_F(PerseusDirectTest, PreamplifierOffLeavesOnlyDither) {
    auto src = make(21025000.0, 96000, /*preamp=*/false);
    src->start();
    EXPECT_TRUE(folder_.trace_has_in_order(
        {"Sio 02 14 AE 47 43", "StartAsyncInput(18432) -> 1", "Sio 03 14 AE 47 43"}))
        << folder_.trace_text();
}

// An unknown rate given to the constructor is replaced by 96000, unlike one given later to
// set_rate, which changes nothing. 100000 must therefore load the 96k bitstream and show 96.2 kHz,
// while 192000 is used as it is.
TEST_F(PerseusDirectTest, ConstructionRate) {
    struct Case {
        long long rate;
        const char* bitstream;
        double fs;
        const char* active;
    };
    const Case cases[] = {
        {100000, "perseus96k24v31", FS96,
         "Perseus attivo · 96.2 kHz · centro 21025.000 · preselettore 8"},
        {192000, "perseus192k24v31", 192307.6923076923,
         "Perseus attivo · 192.3 kHz · centro 21025.000 · preselettore 8"},
    };
    for (const auto& c : cases) {
        // Each case needs its own trace and recorder, or texts of the first would count in the
        // second. This folder points the trace variable at its own file in place of the fixture's,
        // and the variable is removed when it goes, so folder_ has no usable trace in this test.
        StandinFolder folder;
        Recorder rec;
        // Declared last so that it is destroyed first, while the recorder and the folder it uses
        // still exist.
        PerseusDirect src(folder.path(), 21025000.0, c.rate, rec.iq(), rec.status(), rec.rate());
        EXPECT_EQ(src.rate_key.load(), find_rate(c.rate) ? c.rate : 96000);
        src.start();
        ASSERT_FALSE(rec.rates().empty());
        EXPECT_EQ(rec.rates()[0].first, c.fs) << c.rate;
        EXPECT_EQ(rec.count(c.active), 1u) << rec.all_statuses();
        // The search text ends after the comma, so it matches the full bitstream name and leaves
        // the key out.
        EXPECT_NE(folder.trace_text().find(fmt::format("FpgaConfig({}, ", c.bitstream)),
                  std::string::npos)
            << folder.trace_text();
    }
}

// set_lo only hands the command to the device thread, so the test waits for its status text. The
// checks after that do not wait again and rely on the rate callback, lo and center being updated
// before the text is sent.
TEST_F(PerseusDirectTest, RetuneKeepsStreaming) {
    auto src = make();
    src->start();
    ASSERT_TRUE(rec_.wait_blocks(1));
    src->set_lo(14025000);
    ASSERT_TRUE(rec_.wait_status("Centro 14025.000 kHz · preselettore 7")) << rec_.all_statuses();
    ASSERT_EQ(rec_.rates().size(), 2u);
    EXPECT_EQ(rec_.rates()[1], std::make_pair(FS96, 14025000.0));
    EXPECT_EQ(src->lo.load(), 14025000);
    EXPECT_EQ(src->center.load(), 14025000.0);
    // 14 025 000 × 2^32 / 8e7 = 752 961 454.08 → 752961454 = 0x2CE147AE, FIFO bit kept.
    EXPECT_TRUE(folder_.trace_has_in_order({"SetPreselector(7)", "Sio 07 AE 47 E1 2C"}))
        << folder_.trace_text();
    // Buffers counted before the retune prove nothing, so three more are required from here on.
    const auto before = rec_.blocks();
    ASSERT_TRUE(rec_.wait_blocks(before + 3)) << "the stream goes on after a retune";
    EXPECT_EQ(folder_.trace_text().find("StopAsyncInput"), std::string::npos);
}

// A new rate needs another bitstream: streaming stops, the FPGA is loaded again, the preselector
// is set again and streaming restarts with a new buffer size. 192307.69 × 0.03 / 1024 is 5.63,
// rounded to 6 units, so 36864 bytes or 6144 pairs.
TEST_F(PerseusDirectTest, RateChangeReloadsTheBitstreamWithoutReopening) {
    auto src = make();
    src->start();
    ASSERT_TRUE(rec_.wait_blocks(1));
    src->set_rate(192000);
    ASSERT_TRUE(rec_.wait_status("Campionamento 192.3 kHz")) << rec_.all_statuses();
    auto st = rec_.statuses();
    auto it = std::find(st.begin(), st.end(), "FPGA perseus192k24v31.sbs -> 0 (0 = ok)");
    ASSERT_NE(it, st.end()) << rec_.all_statuses();
    // The three texts must follow each other directly. Reading two places past the match relies on
    // the last of them being in the list, which the wait above has made sure of.
    EXPECT_EQ(*(it + 1), "StartAsyncInput(36864) -> 1 (1 = ok)");
    EXPECT_EQ(*(it + 2), "Campionamento 192.3 kHz");
    ASSERT_EQ(rec_.rates().size(), 2u);
    EXPECT_EQ(rec_.rates()[1], std::make_pair(192307.6923076923, 21025000.0));
    EXPECT_EQ(src->rate_key.load(), 192000);
    EXPECT_TRUE(folder_.trace_has_in_order({
        "Sio 06 14 AE 47 43",
        "StopAsyncInput",
        "FpgaConfig(perseus192k24v31, 93E05B7D1A2C64F8) -> 0",
        "SetPreselector(8)",
        "StartAsyncInput(36864) -> 1",
        "Sio 07 14 AE 47 43",
    })) << folder_.trace_text();
    const auto trace = folder_.trace();
    // Counted over the whole trace: the single opening is the one from the start, so the receiver
    // was neither closed nor opened again for the change.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "Open -> 1"), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "Close"), 0);
    // Sizes from before the change stay in the list, so only the latest one is looked at. The
    // condition can call the recorder's own methods because wait does not hold the mutex while it
    // runs it.
    ASSERT_TRUE(rec_.wait([&] { return !rec_.sizes().empty() && rec_.sizes().back() == 6144; }, 5s))
        << "buffers of 36864 bytes after the change";
    EXPECT_EQ(rec_.count("Primo blocco dal Perseus: 3072 campioni"), 1u);
    EXPECT_EQ(rec_.count("Primo blocco dal Perseus: 6144 campioni"), 0u)
        << "the first-buffer text comes once in the source's life";
}

// Neither call gives a text that could be waited for, so the retune after them shows that the
// thread has got past them. The two rates are those of the start and the retune; a rate change
// carried out in between would have added a third.
TEST_F(PerseusDirectTest, RateThatIsCurrentOrUnknownChangesNothing) {
    auto src = make();
    src->start();
    src->set_rate(96000);
    src->set_rate(100000);
    src->set_lo(7025000);  // a marker: commands are carried out in order
    ASSERT_TRUE(rec_.wait_status("Centro 7025.000 kHz · preselettore 5"));
    EXPECT_EQ(rec_.rates().size(), 2u);
    EXPECT_EQ(folder_.trace_text().find("StopAsyncInput"), std::string::npos);
    EXPECT_EQ(src->rate_key.load(), 96000);
}

// The source is built but not started here. Comparing the whole list shows that set_swap sends no
// text of its own, and the empty trace that neither call reached the library.
TEST_F(PerseusDirectTest, SwapAppliesAtOnceAndGuiOnlyAnswers) {
    auto src = make();
    EXPECT_FALSE(src->swap_iq.load());
    src->set_swap(true);
    EXPECT_TRUE(src->swap_iq.load()) << "without waiting for the device thread";
    src->show_gui();
    EXPECT_EQ(rec_.statuses(),
              std::vector<std::string>{"Con il driver diretto non c'è la finestra del Perseus: usa "
                                       "i comandi della pagina"});
    EXPECT_TRUE(folder_.trace().empty()) << "the library is not touched";
}

// The 3.5 s begin when the start returns, which leaves half a second before the text is due. The
// switch is set before the source is built and lasts until after it is destroyed.
TEST_F(PerseusDirectTest, NoDataIsReportedOnceAfter4s) {
    EnvVars env{{"VARNEL_PERSEUS_NODATA", "1"}};
    auto src = make();
    src->start();
    const std::string text = "Ancora nessun dato dal Perseus dopo 4 s";
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(rec_.count(text), 0u) << "too early";
    ASSERT_TRUE(rec_.wait_status(text, 2s)) << rec_.all_statuses();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(rec_.count(text), 1u) << "only once";
}

// The file is removed while the source is running, so the failure can only come from the reload.
// By then the old stream has already been stopped and is not resumed: the source stays open, gives
// no data and ignores later commands, with the reason kept in device.error().
TEST_F(PerseusDirectTest, FailedRateChangeLeavesTheSourceSilent) {
    auto src = make();
    src->start();
    ASSERT_TRUE(rec_.wait_blocks(1));
    fs::remove(folder_.path() / "perseus250k24v21.sbs");
    src->set_rate(250000);
    const std::string msg =
        "Manca il file perseus250k24v21.sbs nella cartella " + folder_.path().string();
    ASSERT_TRUE(rec_.wait_status(msg)) << rec_.all_statuses();
    EXPECT_EQ(src->device.error(), msg);
    EXPECT_TRUE(folder_.trace_has_in_order({"StopAsyncInput"})) << "stopped before the failure";
    EXPECT_EQ(folder_.trace_text().find("Close"), std::string::npos) << "the receiver stays open";
    // Taken after the failure was reported. Had the old stream gone on, the 500 ms below would
    // bring about fifteen more buffers, and the retune would have sent its text.
    const auto blocks = rec_.blocks();
    src->set_lo(7025000);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rec_.blocks(), blocks);
    EXPECT_EQ(rec_.count("Centro 7025.000 kHz · preselettore 5"), 0u) << "no command after";
}

class PerseusDirectFailure : public ::testing::TestWithParam<FailedStart> {};

// Runs once for each FailedStart below. expect_failed_start sets the switches and damages the
// folder before it calls the first function, so the source meets the fault in its first start. The
// second function adds that no buffer was delivered in any of these cases.
TEST_P(PerseusDirectFailure, StartFailsWithItsMessage) {
    expect_failed_start(
        GetParam(),
        [](const fs::path& folder, Recorder& rec) {
            return std::make_unique<PerseusDirect>(folder, 21025000.0, 96000, rec.iq(),
                                                   rec.status(), rec.rate());
        },
        [](Recorder& rec) { EXPECT_EQ(rec.blocks(), 0u); });
}

// The rows differ in how far the start gets, which the last field shows as the text just before
// the failure; an empty one skips that check. A null damage function leaves the folder as copied.
// The first field becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, PerseusDirectFailure,
    ::testing::Values(
        FailedStart{"no_library",
                    {},
                    [](const fs::path& p) { fs::remove(p / "perseususb.dll"); },
                    [](const fs::path& p) {
                        return "Non trovo perseususb.dll in " + p.string() +
                               " (è nella cartella di CW Skimmer o del software Perseus)";
                    },
                    ""},
        FailedStart{
            "not_found",
            {{"VARNEL_PERSEUS_OPEN", "0"}},
            nullptr,
            [](const fs::path&) {
                return std::string(
                    "Perseus non trovato (Open). È acceso e collegato? CW Skimmer o un altro "
                    "programma lo stanno usando?");
            },
            ""},
        FailedStart{"no_bitstream",
                    {},
                    [](const fs::path& p) { fs::remove(p / "perseus96k24v31.sbs"); },
                    [](const fs::path& p) {
                        // The text before this one is still the firmware line: the missing file is
                        // noticed before the library is asked to configure the FPGA, so no FPGA
                        // text comes in between.
                        return "Manca il file perseus96k24v31.sbs nella cartella " + p.string();
                    },
                    "perseususb.dll versione 3 · firmware -> 0 (0 = ok)"},
        FailedStart{"fpga_refused",
                    {{"VARNEL_PERSEUS_FPGA", "7"}},
                    nullptr,
                    [](const fs::path&) {
                        // Here the library was called, so its code is first shown in the FPGA text
                        // and then repeated in the error.
                        return std::string(
                            "Configurazione FPGA fallita (perseus96k24v31.sbs, codice 7)");
                    },
                    "FPGA perseus96k24v31.sbs -> 7 (0 = ok)"},
        FailedStart{
            "wrong_key",
            {},
            [](const fs::path& p) {
                // Opening the file this way empties it first, so this line replaces all the keys.
                // It has the sixteen digits that reading requires, so the start gets past the key
                // file and the refusal comes from the FPGA configuration.
                std::ofstream(p / "perseus_keys.txt") << "perseus96k24v31 0000000000000000\n";
            },
            [](const fs::path&) {
                // The stand-in's code for a key that does not open the bitstream.
                return std::string("Configurazione FPGA fallita (perseus96k24v31.sbs, codice 4)");
            },
            "FPGA perseus96k24v31.sbs -> 4 (0 = ok)"},
        FailedStart{"no_key_file",
                    {},
                    [](const fs::path& p) { fs::remove(p / "perseus_keys.txt"); },
                    [](const fs::path& p) {
                        // As with the missing bitstream, the firmware line comes last before the
                        // failure, so the key is read before the FPGA configuration is tried.
                        return "Manca il file delle chiavi FPGA perseus_keys.txt nella cartella " +
                               p.string();
                    },
                    "perseususb.dll versione 3 · firmware -> 0 (0 = ok)"},
        FailedStart{"streaming_refused",
                    {{"VARNEL_PERSEUS_STREAM", "0"}},
                    nullptr,
                    [](const fs::path&) {
                        // For StartAsyncInput 1 means success, whereas the firmware and FPGA calls
                        // return 0 for it. The 0 set by the switch is therefore a refusal here.
                        return std::string("Avvio dello streaming fallito (StartAsyncInput)");
                    },
                    "StartAsyncInput(18432) -> 0 (1 = ok)"}),
    failed_start_name);

// The caller's wait and the device thread's work are separate: start gives up after its time
// limit, but the thread carries on and the source becomes active later. A caller that gets this
// exception still has a live source.
TEST(PerseusDirectSlow, StartGivesUpButTheSourceRunsOnWhenReady) {
    StandinFolder folder;
    EnvVars env{{"VARNEL_PERSEUS_SLOW_S", "1.5"}};
    Recorder rec;
    PerseusDirect src(folder.path(), 21025000.0, 96000, rec.iq(), rec.status(), rec.rate());
    // Must be set before start. At 500 ms it runs out well within the 1.5 s delay, so the
    // exception comes while the receiver is still being made ready.
    src.device.start_timeout = 500ms;
    EXPECT_EQ(thrown_by([&] { src.start(); }), "Il Perseus non risponde");
    // Running out of time is not recorded as a failure of the source, unlike the cases above,
    // where error() holds the same message that start throws.
    EXPECT_FALSE(src.device.error());
    ASSERT_TRUE(
        rec.wait_status("Perseus attivo · 96.2 kHz · centro 21025.000 · preselettore 8", 5s))
        << rec.all_statuses();
    EXPECT_EQ(rec.rates().size(), 1u);
    EXPECT_TRUE(rec.wait_blocks(3)) << "data flow once the start has finished";
}

}  // namespace
}  // namespace varnel
