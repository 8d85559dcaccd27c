#pragma once
// Playback of a two-channel IQ recording in RIFF WAVE form, in real time and
// in a loop, on a thread of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "sources/convert.h"
#include "sources/iq.h"

namespace varnel {

class WavFile {
  public:
    static constexpr int BLOCK_FRAMES = 2048;
    // Sampling rates a recording may have. The live receivers deliver up to
    // 2 MHz; twice that still leaves the engine room to keep up in real time
    // on a modest PC. Below 8 kHz the DX audio, made at about 8000 Hz, would
    // have fewer samples than it sends; no receiver records that slowly.
    static constexpr std::uint32_t MIN_RATE_HZ = 8000;
    static constexpr std::uint32_t MAX_RATE_HZ = 4000000;

    // Shortest pass of a looped recording, in wall-clock time: a recording
    // of a few frames would otherwise restart tens of thousands of times a
    // second, each time with a status text, and keep a core busy.
    static constexpr double MIN_PASS_S = 0.1;

    // Reads the header at once; throws varnel::Error with the Italian message
    // when the file cannot be played (or the system's message when it cannot
    // be opened). center_hz is used unless the file's auxi chunk holds a
    // non-zero centre. speed must be positive.
    WavFile(std::filesystem::path path, double center_hz, OnIq on_iq, OnStatus on_status,
            bool loop = true, double speed = 1.0);
    // Stops the playback thread and waits for it.
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Starts the playback thread and returns at once (called once).
    void start();
    // Sets the stop flag and returns at once; the thread ends within one block
    // (a pacing sleep is cut short) and reports nothing.
    void stop();
    // A recording cannot be retuned: reports a status text only.
    void set_lo(long long hz);

    // Written at construction only (loop and speed may still be set before
    // start); read by the playback thread afterwards.
    std::filesystem::path path;
    double center = 0.0;  // Hz
    bool loop = true;
    double speed = 1.0;  // 1.0 = real time
    // The restart text is said at most this often (s), so that a short
    // recording does not flood the log and the pages.
    double restart_note_every_s = 5.0;
    int fs = 0;  // Hz, from the fmt chunk
    SampleFormat fmt = SampleFormat::s16;
    std::uint64_t data_off = 0;
    std::uint64_t data_len = 0;  // as declared
    int bpf = 0;                 // bytes per frame (block align)
    double duration = 0.0;       // s, from the declared data size

  private:
    void parse();
    void parse_header();
    void run();
    void play();
    bool stopping() const { return stop_.load(); }

    OnIq on_iq_;
    OnStatus on_status_;
    std::atomic<bool> stop_{false};  // set by stop() on any thread, read by the playback thread
    std::mutex stop_mutex_;          // pairs with stop_cv_ so a pacing sleep wakes at stop()
    std::condition_variable stop_cv_;
    bool started_ = false;  // owner thread only (start and the destructor)
    std::thread thread_;
};

// The centre frequency stored in a recording's auxi chunk (Hz), or 0 when
// there is none, it is 0, the chunk is shorter than 40 bytes or the file
// cannot be read. Only the first auxi chunk counts, before or after the data.
double auxi_center(const std::filesystem::path& path);

}  // namespace varnel
