// varnel-batch on recordings: rows, audio and events written as documented,
// and its answers to bad input.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/playing.h"
#include "tests/sources/wav_bytes.h"
#include "tools/score/score.h"

using namespace varnel;
using namespace varnel::test;

namespace {

std::optional<std::filesystem::path> batch_exe() {
#ifdef VARNEL_BATCH_EXE
    return std::filesystem::path(VARNEL_BATCH_EXE);
#else
    return std::nullopt;
#endif
}

}  // namespace

TEST(Batch, WritesRowsAudioAndOneJsonObjectPerEvent) {
    auto rec =
        sim_recording({"--seconds", "10", "--rate", "96000", "--centro", "14025"}, "batch10.wav");
    TempDir out;
    Program batch(*batch_exe());
    batch.start({rec.string(), "--rows", (out / "rows.bin").string(), "--audio",
                 (out / "audio.raw").string()});
    ASSERT_EQ(batch.wait_exit(120s), 0) << batch.err();

    // 100 rows per second of IQ, give or take one batch of 40 frames (10 rows).
    std::string rows = read_file(out / "rows.bin");
    ASSERT_EQ(rows.size() % (8 + 2048), 0u);
    std::size_t n = rows.size() / (8 + 2048);
    EXPECT_NEAR(static_cast<double>(n), 1000.0, 10.0);
    double t_first, t_last;
    std::memcpy(&t_first, rows.data(), 8);
    std::memcpy(&t_last, rows.data() + (n - 1) * (8 + 2048), 8);
    EXPECT_NEAR(t_last - t_first, (n - 1) * 0.01, 0.01);

    // About 8000 audio samples per second.
    std::string audio = read_file(out / "audio.raw");
    EXPECT_NEAR(audio.size() / 2.0, 80000.0, 100.0);

    std::istringstream lines(batch.out());
    for (std::string line; std::getline(lines, line);) {
        Json j = Json::parse(line);
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.push_back(k);
        if (j["k"] == "s") {
            // The callers list at the end: one station a line.
            EXPECT_EQ(keys, (std::vector<std::string>{"k", "call", "fa", "n", "t0", "t1", "wpm",
                                                      "snr", "worked"}))
                << line;
            continue;
        }
        if (j["k"] == "w")
            EXPECT_EQ(keys, (std::vector<std::string>{"k", "t", "f", "fa", "w", "dx"})) << line;
        else if (j["k"] == "c")
            EXPECT_EQ(keys, (std::vector<std::string>{"k", "t", "f", "fa", "call", "from"}))
                << line;
        else
            EXPECT_EQ(keys, (std::vector<std::string>{"k", "t", "f", "fa"})) << line;
        EXPECT_NEAR(j["fa"].get<double>(), 14025000.0 + j["f"].get<double>(), 0.051) << line;
    }
    EXPECT_NE(batch.err().find("s di IQ elaborati"), std::string::npos) << batch.err();
}

TEST(Batch, BadInputGivesTheMessageAndFails) {
    TempDir files;
    auto text = files.write("testo.wav", "RIFF....WAVX e altro testo qualsiasi");
    // Headers that lie: a rate no engine can serve, fields that disagree.
    using namespace wavtest;
    const Bytes frames = chunk("data", ramp16(64));
    auto fast =
        files.write("800mhz.wav", riff({chunk("fmt ", fmt_body(1, 2, 800000000, 4, 16)), frames}));
    auto misaligned = files.write("allineamento.wav",
                                  riff({chunk("fmt ", fmt_body(1, 2, 48000, 6, 16)), frames}));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{text.string()}, 1, "Il file non è un WAV"},
        {{fast.string()}, 1, "Frequenza di campionamento del WAV fuori portata: 800000000 Hz"},
        {{misaligned.string()}, 1, "allineamento dei blocchi di 6 byte invece di 4"},
        {{(files / "manca.wav").string()}, 1, "manca.wav"},
        {{}, 2, "file"},
        {{text.string(), "--up", "1"}, 2, "--up"},
    };
    for (const auto& c : cases) {
        Program batch(*batch_exe());
        batch.start(c.args);
        EXPECT_EQ(batch.wait_exit(30s), c.status) << batch.err();
        EXPECT_NE(batch.err().find(c.message), std::string::npos) << batch.err();
    }
}

// The pile-up reading end to end: a simulated contest pile-up through
// varnel-batch, its checked marks and callers list scored against the
// simulator's truth. The bounds catch a reading that lost its way (marks
// worse than the rise marks they start from, calls nobody sent, nobody
// listed); the benchmark's figures (scripts/accuracy) are for longer runs,
// where one over more or less does not move a share by 20 points.
TEST(Batch, PileReadingOfASimulatedPileUpMatchesItsTruth) {
    TempDir out;
    const auto truth_path = out / "contest.json", rec = out / "contest.wav";
    Program sim(*sim_exe());
    sim.start({"--preset", "contest", "--seconds", "90", "--seed", "3", "--out", rec.string(),
               "--truth", truth_path.string()});
    ASSERT_EQ(sim.wait_exit(120s * emulation_slowdown()), 0) << sim.err();
    const auto doc = nlohmann::json::parse(read_file(truth_path));
    std::ostringstream dx_khz;
    dx_khz.precision(12);
    dx_khz << doc["dx_khz"].get<double>();
    Program batch(*batch_exe());
    batch.start({rec.string(), "--dx", dx_khz.str()});
    ASSERT_EQ(batch.wait_exit(300s * emulation_slowdown()), 0) << batch.err();

    std::istringstream lines(batch.out());
    int skipped = 0;
    const auto events = score::read_events(lines, &skipped);
    EXPECT_EQ(skipped, 0);
    const score::Score s = score::score(score::read_truth(doc), events);
    const std::string report = score::report(s);
    ASSERT_GE(s.overs_checked.of, 5) << report;
    // Every over with a rise mark keeps a mark, and the call adds some.
    EXPECT_GE(s.overs_checked.hit, s.overs_marked.hit) << report;
    EXPECT_GE(s.checked_right.hit, s.marks_right.hit) << report;
    EXPECT_LE(s.checked_right.of - s.checked_right.hit, s.marks_right.of - s.marks_right.hit)
        << report;
    // Most checked marks name the station the DX worked.
    EXPECT_GE(s.checked_call.hit * 10, s.checked_call.of * 6) << report;
    ASSERT_GE(s.pile_listed.of, 5) << report;
    EXPECT_GE(s.pile_listed.hit, 3) << report;
    EXPECT_LE(s.pile_right.of - s.pile_right.hit, 1) << report;
}
