// What the simulator writes, the WAV source reads back: rate, format,
// centre, duration and the samples themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "sim/demo.h"
#include "sim/wav_writer.h"
#include "sources/convert.h"
#include "sources/wav_file.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace varnel::sim {
namespace {

using varnel::test::read_file;
using varnel::test::TempDir;

// Plays a whole recording through WavFile (loop off, as fast as possible).
std::vector<cf> play(varnel::WavFile& w, std::mutex& m, std::condition_variable& cv,
                     std::vector<cf>& got, std::string& end) {
    // The end status may arrive before the wait begins; the predicate looks at the text first, so
    // an early notification is not lost. Any status text ends the wait, and a different one, such
    // as an error, then shows up in the comparison. The samples are copied into the return value
    // while the lock is still held.
    w.start();
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !end.empty(); }));
    EXPECT_EQ(end, "Fine della registrazione");
    return got;
}

// After open_and_play only the samples are of use: the source has already been destroyed and the
// pointer is null.
struct Played {
    std::unique_ptr<varnel::WavFile> wav;
    std::vector<cf> samples;
};

Played open_and_play(const std::filesystem::path& p) {
    // The callbacks run outside this function's own flow and hold copies of these pointers, so the
    // mutex, the buffer and the text live as long as the source that may still use them.
    auto m = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto got = std::make_shared<std::vector<cf>>();
    auto end = std::make_shared<std::string>();
    Played out;
    out.wav = std::make_unique<varnel::WavFile>(
        p, 0.0,
        [=](varnel::IqBlock&& b) {
            std::lock_guard<std::mutex> g(*m);
            // Blocks are appended in the order of arrival, so the result can be compared with the
            // written samples index by index.
            got->insert(got->end(), b.begin(), b.end());
        },
        [=](const std::string& t) {
            {
                // The lock is released before the notification, so the woken thread does not at
                // once block on the mutex.
                std::lock_guard<std::mutex> g(*m);
                *end = t;
            }
            cv->notify_all();
        },
        false, 1e9);
    out.samples = play(*out.wav, *m, *cv, *got, *end);
    // The source goes away before the samples are handed out, so no callback is left running when
    // the caller opens the same file again.
    out.wav.reset();
    return out;
}

TEST(WavWriter, ReadBackByTheWavSource) {
    struct Case {
        SampleFormat format;
        const char* code;
        int bpf;
        double tolerance;  // half a step of the integer format, or exact
    };
    // Rounding to the nearest step is off by at most half a step: 0.5 / 32768 is about 1.5e-5 for
    // s16. A writer that truncated would exceed it. For f32 the tolerance is zero, so the samples
    // must come back bit for bit in value.
    const Case cases[] = {
        {SampleFormat::s16, "s16", 4, 0.5 / 32768},
        {SampleFormat::s24, "s24", 6, 0.5 / 8388608},
        {SampleFormat::s32, "s32", 8, 1e-7},  // single precision is the limit here
        {SampleFormat::f32, "f32", 8, 0.0},
    };
    TempDir dir("varnel-sim");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const int fs = 48000;
        auto band = demo_band(fs, 2);
        std::vector<cf> written(static_cast<std::size_t>(0.25 * fs));  // 12000 frames
        band.generate(written);
        const auto path = dir / (std::string(c.code) + ".wav");
        {
            WavWriter w(path, c.format, fs, 14025000);
            // Two writes of 5000 and 7000 frames check that a second block continues where the
            // first ended, without a gap or an overlap.
            w.write(std::span<const cf>(written).first(5000));
            w.write(std::span<const cf>(written).subspan(5000));
            EXPECT_EQ(w.frames(), written.size());
            // The file is closed before it is read back, so what follows sees the finished file.
            w.close();
        }
        const auto played = open_and_play(path);
        // This second source is never started: its constructor alone reads the header. The pointer
        // is declared outside because the assertion macro encloses its statement in a block of its
        // own.
        std::unique_ptr<varnel::WavFile> info;
        ASSERT_NO_THROW(info = std::make_unique<varnel::WavFile>(
                            path, 7000000.0, [](varnel::IqBlock&&) {}, [](const std::string&) {}));
        EXPECT_EQ(info->fs, fs);
        EXPECT_STREQ(varnel::format_name(info->fmt), c.code);
        EXPECT_EQ(info->bpf, c.bpf);
        EXPECT_EQ(info->center, 14025000.0) << "the auxi centre overrides the given one";
        EXPECT_EQ(info->data_off, WavWriter::DATA_OFFSET);
        EXPECT_DOUBLE_EQ(info->duration, 0.25);
        // Nothing may follow the samples: 12000 frames make 48000 bytes in s16 and 72000 in s24
        // after the header.
        EXPECT_EQ(std::filesystem::file_size(path),
                  WavWriter::DATA_OFFSET + written.size() * c.bpf);
        // A shorter result must stop the test here, as the loop below indexes both vectors.
        ASSERT_EQ(played.samples.size(), written.size());
        double worst = 0.0;
        // The differences are taken in double precision, so the subtraction adds no rounding of
        // its own to an error of half a step.
        for (std::size_t i = 0; i < written.size(); ++i)
            worst = std::max({worst, std::abs(double(played.samples[i].real()) - written[i].real()),
                              std::abs(double(played.samples[i].imag()) - written[i].imag())});
        EXPECT_LE(worst, c.tolerance);
    }
}

// Integer formats clip at full scale rather than wrap; NaN becomes 0.
TEST(WavWriter, ClipsAtFullScale) {
    TempDir dir("varnel-sim");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Full scale is 32768 steps but the largest s16 value is 32767, so 1.0 already clips to
    // 32767/32768, while -1.0 is exact. The ordinary values 0.25 and 0.5 are whole numbers of
    // steps (8192 and 16384), which lets the result be compared for equality.
    const std::vector<cf> in{{2.0f, -2.0f}, {1.0f, -1.0f}, {nan, 0.25f}, {0.5f, -0.5f}};
    const auto path = dir / "clip.wav";
    {
        WavWriter w(path, SampleFormat::s16, 48000, 0);
        w.write(in);
    }  // closed by the destructor
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), WavWriter::DATA_OFFSET + in.size() * 4);
    const std::vector<std::uint8_t> data(bytes.begin() + WavWriter::DATA_OFFSET, bytes.end());
    const auto out = varnel::to_complex(data, varnel::SampleFormat::s16);
    const float top = 32767.0f / 32768.0f;
    const std::vector<cf> expected{{top, -1.0f}, {top, -1.0f}, {0.0f, 0.25f}, {0.5f, -0.5f}};
    EXPECT_EQ(out, expected);
}

TEST(WavWriter, RefusesAFileItCannotCreate) {
    TempDir dir("varnel-sim");
    EXPECT_THROW(WavWriter(dir / "no/such/folder.wav", SampleFormat::s16, 48000, 0),
                 std::runtime_error);
}

#ifdef VARNEL_SIM_EXE
// Returns the exit status of the simulator program, which the tests below compare with 0, 1 or 2.
int run_sim(const std::string& args) {
    return varnel::test::run_command(VARNEL_SIM_EXE, args);
}

TEST(VarnelSim, SameArgumentsSameBytes) {
    TempDir dir("varnel-sim");
    const auto a = dir / "a.wav", b = dir / "b.wav", c = dir / "c.wav";
    const std::string common = " --seconds 1.5 --rate 48000 --format s24 --centro 7012.5";
    ASSERT_EQ(run_sim("--out '" + a.string() + "'" + common + " --seed 9"), 0);
    ASSERT_EQ(run_sim("--out '" + b.string() + "'" + common + " --seed 9"), 0);
    ASSERT_EQ(run_sim("--out '" + c.string() + "'" + common + " --seed 10"), 0);
    const std::string ba = read_file(a);
    // 1.5 s at 48000 Hz is 72000 frames, of 6 bytes each in s24.
    EXPECT_EQ(ba.size(), WavWriter::DATA_OFFSET + 72000u * 6);
    // The strings are compared inside EXPECT_TRUE so that a failure does not print hundreds of
    // kilobytes of binary data.
    EXPECT_TRUE(ba == read_file(b)) << "same arguments, different files";
    EXPECT_FALSE(ba == read_file(c)) << "the seed changed nothing";

    const varnel::WavFile w(
        a, 0.0, [](varnel::IqBlock&&) {}, [](const std::string&) {});
    EXPECT_EQ(w.fs, 48000);
    EXPECT_EQ(w.fmt, varnel::SampleFormat::s24);
    // The option is in kHz and the source reports Hz: 7012.5 becomes 7012500.
    EXPECT_EQ(w.center, 7012500.0);
    EXPECT_DOUBLE_EQ(w.duration, 1.5);
}

// Only the duration is given, to keep the file small; rate, format and centre are the program's
// own defaults.
TEST(VarnelSim, Defaults) {
    TempDir dir("varnel-sim");
    const auto a = dir / "d.wav";
    ASSERT_EQ(run_sim("--out '" + a.string() + "' --seconds 0.5"), 0);
    const varnel::WavFile w(
        a, 0.0, [](varnel::IqBlock&&) {}, [](const std::string&) {});
    EXPECT_EQ(w.fs, 96000);
    EXPECT_EQ(w.fmt, varnel::SampleFormat::s16);
    EXPECT_EQ(w.center, 14025000.0);
    EXPECT_DOUBLE_EQ(w.duration, 0.5);
}

TEST(VarnelSim, BadArgumentsExitWithStatus2) {
    TempDir dir("varnel-sim");
    const std::string out = " --out '" + (dir / "x.wav").string() + "'";
    // The pair of large values asks for 8.64e11 frames, over 3e12 bytes in s16, far beyond the
    // 32-bit sizes of a WAV file: it must be refused before anything is written.
    for (const char* args : {"--format u8", "--rate 0", "--seconds -1", "--seconds abc",
                             "--bogus 1", "--seconds 86400 --rate 10000000", ""}) {
        // The empty entry runs without --out as well, so there the missing output file is itself
        // the error.
        const std::string a = std::string(args) + (std::string(args).empty() ? "" : out);
        EXPECT_EQ(run_sim(a), 2) << args;
    }
    // Here the arguments are well formed and the failure comes from creating the file, so the
    // status is 1 and not 2.
    EXPECT_EQ(run_sim("--out '" + (dir / "no/such/dir.wav").string() + "' --seconds 0.1"), 1);
}
#endif

}  // namespace
}  // namespace varnel::sim
