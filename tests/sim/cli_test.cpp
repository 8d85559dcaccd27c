// varnel-sim with a preset and its truth, and varnel-score, as commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/wav_writer.h"
#include "sources/wav_file.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using varnel::test::read_file;
using varnel::test::TempDir;

// A file of the folder, as text for a command line.
std::string file_in(const TempDir& dir, const std::string& name) {
    return (dir / name).string();
}

// Gives back what run_command returns, which the tests below compare with the exit status. With an
// empty out the call names no file for the output.
int run(const char* exe, const std::string& args, const std::string& out = "") {
    return varnel::test::run_command(exe, args, out);
}

#ifdef VARNEL_SIM_EXE
// A preset run: the same seed gives the same recording and truth byte for
// byte, another seed another band; the recording carries the centre and the
// truth places the DX there unless told otherwise.
TEST(VarnelSimPreset, SameSeedSameBytes) {
    TempDir dir("varnel-sim-cli");
    // The tag names both the recording and its truth, so runs with different tags never overwrite
    // each other in the shared folder. Only the tag and the seed vary between runs.
    auto args = [&](const std::string& tag, int seed) {
        return "--preset contest --seconds 4 --rate 48000 --format s24 --centro 7012.5 --seed " +
               std::to_string(seed) + " --out '" + file_in(dir, tag + ".wav") + "' --truth '" +
               file_in(dir, tag + ".json") + "'";
    };
    ASSERT_EQ(run(VARNEL_SIM_EXE, args("a", 3)), 0);
    ASSERT_EQ(run(VARNEL_SIM_EXE, args("b", 3)), 0);
    ASSERT_EQ(run(VARNEL_SIM_EXE, args("c", 4)), 0);
    const std::string a = read_file(dir / "a.wav");
    EXPECT_EQ(a.size(), varnel::sim::WavWriter::DATA_OFFSET + 4u * 48000 * 6);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both recordings, over a megabyte
    // each, on a failure.
    EXPECT_TRUE(a == read_file(dir / "b.wav")) << "same seed, different recordings";
    EXPECT_TRUE(read_file(dir / "a.json") == read_file(dir / "b.json"))
        << "same seed, different truth";
    EXPECT_FALSE(a == read_file(dir / "c.wav")) << "the seed changed nothing";

    // Opened only to read back the rate and centre; both callbacks discard what they are given.
    const varnel::WavFile w(
        file_in(dir, "a.wav"), 0.0, [](varnel::IqBlock&&) {}, [](const std::string&) {});
    EXPECT_EQ(w.fs, 48000);
    EXPECT_EQ(w.center, 7012500.0);
    const auto truth = nlohmann::json::parse(read_file(dir / "a.json"));
    EXPECT_EQ(truth["preset"], "contest");
    // No --dx was given, so the DX sits on the centre: "fa" holds it in Hz, "dx_khz" in kHz.
    EXPECT_EQ(truth["dx"]["fa"], 7012500.0);
    EXPECT_EQ(truth["dx_khz"], 7012.5);
    EXPECT_EQ(truth["duration"], 4.0);
    EXPECT_FALSE(truth["transmissions"].empty());
}

// The wide preset records at 250 kHz unless told otherwise; --dx moves the
// pile-up, the truth's offsets follow.
TEST(VarnelSimPreset, PresetRateAndDx) {
    TempDir dir("varnel-sim-cli");
    ASSERT_EQ(run(VARNEL_SIM_EXE, "--preset wide --seconds 0.5 --out '" + file_in(dir, "w.wav") +
                                      "' --truth '" + file_in(dir, "w.json") + "'"),
              0);
    const varnel::WavFile w(
        file_in(dir, "w.wav"), 0.0, [](varnel::IqBlock&&) {}, [](const std::string&) {});
    EXPECT_EQ(w.fs, 250000);
    ASSERT_EQ(run(VARNEL_SIM_EXE, "--preset easy --seconds 0.5 --centro 14025 --dx 14020 --out '" +
                                      file_in(dir, "d.wav") + "' --truth '" +
                                      file_in(dir, "d.json") + "'"),
              0);
    const auto truth = nlohmann::json::parse(read_file(dir / "d.json"));
    // "fa" is the absolute frequency and "f" the offset from the centre: 14020 - 14025 kHz = -5000
    // Hz.
    EXPECT_EQ(truth["dx"]["fa"], 14020000.0);
    EXPECT_EQ(truth["dx"]["f"], -5000.0);
}

TEST(VarnelSimPreset, RefusalsExitWithStatus2) {
    TempDir dir("varnel-sim-cli");
    const std::string out = " --out '" + file_in(dir, "x.wav") + "'";
    // The last case puts the DX 45 kHz above the centre, still inside the ±48 kHz of a 96 kHz
    // band, so the refusal has to count the callers above it as well.
    for (const char* args :
         {"--preset hard", "--truth t.json",        // a truth needs a preset
          "--dx 14025",                             // and so does a DX
          "--preset easy --rate 16000 --dx 14030",  // the pile-up does not fit the band
          "--preset wide --rate 96000 --centro 14025 --dx 14070"})
        EXPECT_EQ(run(VARNEL_SIM_EXE, std::string(args) + out), 2) << args;
}
#endif

#ifdef VARNEL_SCORE_EXE
TEST(VarnelScore, ReportsAndRefusals) {
    TempDir dir("varnel-sim-cli");
    {
        // Each stream is a temporary, destroyed at its semicolon, so the files are flushed and
        // closed before the tool reads them.
        std::ofstream(file_in(dir, "t.json")) << R"({"duration": 10, "transmissions": [
            {"role": "caller", "text": "K3LR", "start": 1, "end": 2, "fa": 1000}], "overs": []})";
        // The event falls inside the 1 to 2 s transmission, 10 Hz from its 1000 Hz, and still has
        // to count as a match: one of one for recall and for precision.
        std::ofstream(file_in(dir, "e.jsonl"))
            << R"({"k":"w","t":1.1,"f":0,"fa":1010,"w":"K3LR","dx":false})"
            << "\n";
        std::ofstream(file_in(dir, "bad.json")) << "{";
    }
    ASSERT_EQ(
        run(VARNEL_SCORE_EXE,
            "--truth '" + file_in(dir, "t.json") + "' --events '" + file_in(dir, "e.jsonl") + "'",
            file_in(dir, "out.txt")),
        0);
    // The newlines around the pattern make the score a whole line of its own. The truth has no
    // overs, and the listen figures are still expected as 1.000.
    const std::string out = varnel::test::console_text(read_file(dir / "out.txt"));
    EXPECT_NE(out.find("\nscore: calls_recall=1.000 calls_precision=1.000 listen_recall=1.000 "
                       "listen_precision=1.000\n"),
              std::string::npos)
        << out;
    // A missing --events is a usage error, status 2; inputs that are named but cannot be parsed or
    // found give 1.
    EXPECT_EQ(run(VARNEL_SCORE_EXE, "--truth '" + file_in(dir, "t.json") + "'"), 2);
    EXPECT_EQ(run(VARNEL_SCORE_EXE, "--truth '" + file_in(dir, "bad.json") + "' --events '" +
                                        file_in(dir, "e.jsonl") + "'"),
              1);
    // none.json is never written, so this is the absent file, next to the malformed one above.
    EXPECT_EQ(run(VARNEL_SCORE_EXE, "--truth '" + file_in(dir, "none.json") + "' --events '" +
                                        file_in(dir, "e.jsonl") + "'"),
              1);
}
#endif

}  // namespace
