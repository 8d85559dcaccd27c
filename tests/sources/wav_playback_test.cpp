// WavFile's playback thread: the samples in order across a loop restart, the
// status texts, real-time pacing, stop, and files that change under it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "sources/wav_file.h"
#include "tests/sources/wav_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace wavtest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const RESTART = "Registrazione: ricomincio da capo";
const char* const THE_END = "Fine della registrazione";
const char* const READ_ERROR = "Errore di lettura della registrazione: riproduzione interrotta";

// Everything a source hands over, in the order it came.
struct Event {
    bool is_status = false;
    IqBlock block;
    std::string text;
    Clock::time_point at;
};

class Recorder {
  public:
    OnIq on_iq() {
        return [this](IqBlock&& b) { push({false, std::move(b), {}, Clock::now()}); };
    }
    OnStatus on_status() {
        return [this](const std::string& t) { push({true, {}, t, Clock::now()}); };
    }

    // Waits until pred(events) holds; false after the time-out.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }

    static int count_status(const std::vector<Event>& ev, const std::string& text) {
        int n = 0;
        for (const auto& e : ev) n += e.is_status && e.text == text;
        return n;
    }
    static int count_blocks(const std::vector<Event>& ev) {
        int n = 0;
        for (const auto& e : ev) n += !e.is_status;
        return n;
    }

  private:
    void push(Event e) {
        {
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

Bytes s16_file(int rate, int frames, std::optional<std::uint32_t> declared = std::nullopt) {
    return riff({chunk("fmt ", fmt_body(1, 2, rate, 4, 16))}) +
           chunk("data", ramp16(frames), declared);
}

// The sample that frame i of ramp16 decodes to.
std::complex<float> ramp_sample(int i) {
    return {i / 32768.0f, -i / 32768.0f};
}

class WavPlayback : public ::testing::Test {
  protected:
    std::unique_ptr<WavFile> make(const std::filesystem::path& p, bool loop, double speed) {
        return std::make_unique<WavFile>(p, 0.0, rec.on_iq(), rec.on_status(), loop, speed);
    }
    test::TempDir dir{"varnel-wav"};
    Recorder rec;
};

// Splits the events at the restart texts into passes of samples; checks
// that nothing but blocks and restarts came.
std::vector<IqBlock> passes(const std::vector<Event>& ev,
                            std::vector<std::vector<std::size_t>>* sizes) {
    std::vector<IqBlock> out(1);
    sizes->assign(1, {});
    for (const auto& e : ev) {
        if (e.is_status) {
            EXPECT_EQ(e.text, RESTART);
            out.emplace_back();
            sizes->emplace_back();
        } else {
            out.back().insert(out.back().end(), e.block.begin(), e.block.end());
            sizes->back().push_back(e.block.size());
        }
    }
    return out;
}

TEST_F(WavPlayback, LoopsOverTheSamplesInOrder) {
    constexpr int FRAMES = 5000;  // 2048 + 2048 + 904
    auto w = make(dir.write("ramp.wav", s16_file(48000, FRAMES)), true, 100.0);
    w->restart_note_every_s = 0.0;  // a text at every restart marks the passes
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_status(ev, RESTART) >= 2; }))
        << "the recording did not start again twice";
    w.reset();  // stops and joins

    std::vector<std::vector<std::size_t>> sizes;
    const auto p = passes(rec.events(), &sizes);
    ASSERT_GE(p.size(), 3u);
    const std::vector<std::size_t> expected_sizes{2048, 2048, 904};
    for (std::size_t k = 0; k < p.size(); ++k) {
        SCOPED_TRACE("pass " + std::to_string(k));
        // Passes before the last ran to the end; the last one was cut by stop.
        if (k + 1 < p.size()) {
            EXPECT_EQ(sizes[k], expected_sizes);
            ASSERT_EQ(p[k].size(), static_cast<std::size_t>(FRAMES));
        }
        for (std::size_t i = 0; i < p[k].size(); ++i)
            ASSERT_EQ(p[k][i], ramp_sample(static_cast<int>(i))) << "frame " << i;
    }
}

TEST_F(WavPlayback, LoopOffEndsAfterOnePass) {
    auto w = make(dir.write("ramp.wav", s16_file(48000, 3000)), false, 100.0);
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_status(ev, THE_END) == 1; }));
    w.reset();
    const auto ev = rec.events();
    ASSERT_EQ(ev.size(), 3u) << "two blocks and the end text expected";
    EXPECT_EQ(ev[0].block.size(), 2048u);
    EXPECT_EQ(ev[1].block.size(), 952u);
    EXPECT_EQ(ev[1].block.back(), ramp_sample(2999));
    EXPECT_TRUE(ev[2].is_status);
}

// A file cut short plays what it has, then starts again like a whole one.
TEST_F(WavPlayback, FileShorterThanDeclaredRestartsAtItsEnd) {
    auto w = make(dir.write("cut.wav", s16_file(48000, 3000, 160000)), true, 100.0);
    EXPECT_EQ(w->data_len, 160000u);  // 40000 frames declared, 3000 present
    w->restart_note_every_s = 0.0;
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_status(ev, RESTART) >= 2; }));
    w.reset();
    std::vector<std::vector<std::size_t>> sizes;
    const auto p = passes(rec.events(), &sizes);
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
        ASSERT_EQ(p[k].size(), 3000u) << "pass " << k;
        EXPECT_EQ(p[k].back(), ramp_sample(2999)) << "pass " << k;
    }
}

// A one-frame recording: each pass lasts at least MIN_PASS_S of wall time and
// the restart is said once in its interval, not once per pass.
TEST_F(WavPlayback, TinyRecordingLoopsCalmly) {
    auto w = make(dir.write("one_frame.wav", s16_file(48000, 1)), true, 1.0);
    const auto t0 = Clock::now();
    w->start();
    constexpr int PASSES = 6;
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_blocks(ev) >= PASSES; }));
    const auto t1 = Clock::now();
    w.reset();
    const auto ev = rec.events();
    const double took = std::chrono::duration<double>(t1 - t0).count();
    // Six passes of 0.1 s each at the least: the sixth starts after five.
    EXPECT_GE(took, (PASSES - 1) * WavFile::MIN_PASS_S * 0.99)
        << "a one-frame pass took less than the minimum";
    for (const auto& e : ev)
        if (!e.is_status) {
            ASSERT_EQ(e.block.size(), 1u);
            EXPECT_EQ(e.block[0], ramp_sample(0));
        }
    // One text per 5 s interval begun since the start (the first at once).
    const int allowed = 1 + static_cast<int>(took / 5.0);
    EXPECT_GE(Recorder::count_status(ev, RESTART), 1);
    EXPECT_LE(Recorder::count_status(ev, RESTART), allowed)
        << "the restart was said more often than once every 5 s";
}

// 1 s of IQ at speed 2.0 takes about 0.5 s: blocks are paced, not bursted.
TEST_F(WavPlayback, PacedInRealTimeTimesSpeed) {
    constexpr int RATE = 20480;  // 10 blocks of 2048 frames in 1 s
    auto w = make(dir.write("one_second.wav", s16_file(RATE, RATE)), false, 2.0);
    const auto t0 = Clock::now();
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_status(ev, THE_END) == 1; }));
    const auto ev = rec.events();
    const double took = std::chrono::duration<double>(ev.back().at - t0).count();
    EXPECT_GT(took, 0.4) << "played faster than twice real time";
    EXPECT_LT(took, 1.5) << "played far slower than twice real time";
    EXPECT_EQ(Recorder::count_blocks(ev), 10) << "every block is handed over";
    // The first block goes at once; the time of the samples before the
    // last block (0.9 s of IQ, 0.45 s at speed 2) passes before it.
    const double last = std::chrono::duration<double>(ev[9].at - t0).count();
    EXPECT_GT(last, 0.40);
}

// At speed 0.01 one block lasts 2048 / 96000 / 0.01 = 2.1 s: stop must not
// wait for it, and says nothing.
TEST_F(WavPlayback, StopEndsWithinOneBlockSilently) {
    auto w = make(dir.write("long.wav", s16_file(96000, 3 * 2048)), true, 0.01);
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_blocks(ev) >= 1; }));
    const auto t0 = Clock::now();
    w->stop();
    w.reset();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LT(took, 2.0) << "the thread outlived the block after stop";
    const auto ev = rec.events();
    EXPECT_EQ(Recorder::count_blocks(ev), 1);
    EXPECT_EQ(ev.size(), 1u) << "stop produced a status text";
}

// With loop off a stop is still a stop, not the end of the recording.
TEST_F(WavPlayback, StopWithLoopOffSaysNothing) {
    auto w = make(dir.write("long.wav", s16_file(96000, 3 * 2048)), false, 0.01);
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_blocks(ev) >= 1; }));
    w.reset();
    EXPECT_EQ(rec.events().size(), 1u);
}

TEST_F(WavPlayback, SetLoReportsAndChangesNothing) {
    auto w = make(dir.write("ramp.wav", s16_file(48000, 100)), true, 1.0);
    const double center = w->center;
    w->set_lo(14000000);
    const auto ev = rec.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].is_status);
    EXPECT_EQ(ev[0].text, "In riproduzione la frequenza centrale non si cambia");
    EXPECT_EQ(w->center, center);
}

TEST_F(WavPlayback, DestroyedWithoutStartOrAfterEnd) {
    const auto p = dir.write("ramp.wav", s16_file(48000, 100));
    { auto w = make(p, true, 1.0); }
    auto w = make(p, false, 1000.0);
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return Recorder::count_status(ev, THE_END) == 1; }));
    w.reset();
}

// The file can change between construction and start; the thread reports
// and ends, it never spins or throws.
TEST_F(WavPlayback, FileGoneOrEmptiedBeforeStart) {
    {
        const auto p = dir.write("gone.wav", s16_file(48000, 100));
        auto w = make(p, true, 1.0);
        std::filesystem::remove(p);
        w->start();
        ASSERT_TRUE(rec.wait([](auto& ev) { return !ev.empty(); }));
        w.reset();
        const auto ev = rec.events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].text.rfind("Registrazione non leggibile: ", 0), 0u) << ev[0].text;
    }
    {
        const auto p = dir.write("emptied.wav", s16_file(48000, 100));
        auto w = make(p, true, 1.0);
        std::filesystem::resize_file(p, 44);  // the header only
        w->start();
        ASSERT_TRUE(rec.wait([](auto& ev) { return ev.size() >= 2; }));
        w.reset();
        const auto ev = rec.events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1].text, READ_ERROR);
    }
}

// A read that fails (here: the recording replaced by a folder, which opens
// but cannot be read) ends playback with a status text.
TEST_F(WavPlayback, ReadFailureEndsPlayback) {
    const auto p = dir.write("broken.wav", s16_file(48000, 100));
    auto w = make(p, true, 1.0);
    std::filesystem::remove(p);
    std::filesystem::create_directory(p);
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return !ev.empty(); }));
    w.reset();
    const auto ev = rec.events();
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_TRUE(ev[0].is_status);
    if (ev[0].text.rfind("Registrazione non leggibile: ", 0) == 0)
        GTEST_SKIP() << "this system refuses to open a folder: " << ev[0].text;
    EXPECT_EQ(ev[0].text, READ_ERROR);
}

// A callback that throws must not take the program down with the thread.
TEST_F(WavPlayback, ThrowingCallbackEndsPlaybackWithAStatus) {
    const auto p = dir.write("ramp.wav", s16_file(48000, 100));
    auto w = std::make_unique<WavFile>(
        p, 0.0, [](IqBlock&&) { throw Error("coda rotta"); }, rec.on_status(), true, 1.0);
    w->start();
    ASSERT_TRUE(rec.wait([](auto& ev) { return !ev.empty(); }));
    w.reset();
    const auto ev = rec.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "Errore nella riproduzione: coda rotta");
}

}  // namespace
}  // namespace varnel
