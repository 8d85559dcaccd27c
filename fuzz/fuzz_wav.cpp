// A recording file image through WavFile: the header reader, the auxi
// centre, and a whole playback pass (reads, conversion to IQ, pacing at a
// speed that never sleeps), as the batch tool plays a file.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <span>
#include <string>

#include "fuzz/scratch.h"
#include "platform/error.h"
#include "sources/convert.h"
#include "sources/wav_file.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    const auto path = scratch.path() / "in.wav";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)auxi_center(path);

    // The bytes as raw samples of every format, empty inputs included.
    for (SampleFormat fmt :
         {SampleFormat::s16, SampleFormat::s24, SampleFormat::s32, SampleFormat::f32}) {
        const IqBlock b = to_complex(std::span<const std::uint8_t>(data, size), fmt);
        if (b.size() != size / static_cast<std::size_t>(bytes_per_value(fmt)) / 2) std::abort();
    }

    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::size_t frames = 0;
    try {
        WavFile w(
            path, 0.0, [&](IqBlock&& b) { frames += b.size(); },
            [&](const std::string&) {
                std::lock_guard<std::mutex> g(m);
                ended = true;
                cv.notify_all();
            },
            /*loop=*/false, /*speed=*/1e12);
        // What the header promises must hold before any sample is played.
        if (w.fs < static_cast<int>(WavFile::MIN_RATE_HZ) ||
            w.fs > static_cast<int>(WavFile::MAX_RATE_HZ) || w.bpf != 2 * bytes_per_value(w.fmt))
            std::abort();
        w.start();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ended; });
    } catch (const Error&) {
        // A refusal with its Italian text is the expected answer to most inputs.
    }
    // A pass never hands over more frames than the file holds.
    if (frames > size / 4) std::abort();
    return 0;
}
