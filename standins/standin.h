#pragma once
// What the two simulated receiver libraries share: the band they hear, their
// switches read from the environment, a trace of the calls they receive, and
// the real-time pacing of their streaming threads.
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace varnel::sim {
class Receiver;
}

namespace varnel::standin {

// Exports of the stand-ins: undecorated C names; stdcall on 32-bit Windows as
// the vendor's libraries have it, and on every other 32-bit x86 build too.
#if defined(_WIN32)
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#if defined(_WIN32) && !defined(_WIN64)
#define STANDIN_CALL __stdcall
#define STANDIN_CDECL __cdecl
#elif defined(__GNUC__) && defined(__i386__)
#define STANDIN_CALL __attribute__((stdcall))
#define STANDIN_CDECL __attribute__((cdecl))
#else
#define STANDIN_CALL
#define STANDIN_CDECL
#endif

// Calls a program's callback the way a vendor library built by other tools
// may: on 32-bit x86 (Windows, and Linux where the same code paths run under
// emulation) with the stack pointer off the 16-byte alignment GCC assumes,
// by 4, 8 or 12 bytes in turn, so that a callback that does not realign its
// stack faults at its first aligned SSE access. `words` are the 32-bit
// argument words, first argument first; both stdcall and cdecl callees are
// fine.
#if defined(__i386__)
#define STANDIN_MISALIGNED_CALLS 1
void call_misaligned(void* fn, std::span<const std::uint32_t> words);
#endif

// An environment switch, read at every call so one process can try several
// behaviours in turn. Empty values count as unset.
std::optional<std::string> env(const char* name);
long long env_int(const char* name, long long fallback);
double env_double(const char* name, double fallback);
bool env_is(const char* name, const char* value);

// Appends one line to the file named by VARNEL_STANDIN_TRACE, when set, so
// tests can see which calls the program made and in which order. The file is
// opened and closed for each line: a killed process leaves a complete trace.
void trace(const std::string& line);

// The amateur bands as the simulated receiver hears them: a split pile-up on
// each band, its DX on the DX frequency of the program's band preset, placed
// at absolute frequencies. The receiver hears the pile-up of the band nearest
// its centre; retuning moves it across the spectrum, and a band change finds
// that band's pile-up, already under way. Time runs on across both.
class SimBand {
  public:
    // `preset` names the pile-up of every band (a layout of sim/scenario.h).
    SimBand(double fs_hz, double center_hz, std::string preset = "easy");
    ~SimBand();
    SimBand(const SimBand&) = delete;
    SimBand& operator=(const SimBand&) = delete;

    void set_center(double hz);
    void set_rate(double fs_hz);
    void generate(std::span<std::complex<float>> out);
    double fs() const { return fs_; }
    double center() const { return center_; }

  private:
    void follow_band();
    double fs_;
    double center_;
    std::string preset_;
    int band_ = -1;
    double t_ = 0.0;  // stream seconds before the next sample
    std::unique_ptr<sim::Receiver> rx_;
};

// Sample conversion to the raw formats the libraries deliver, clipped to
// full scale.
void pack_s16(std::span<const std::complex<float>> in, std::uint8_t* out);
void pack_s24(std::span<const std::complex<float>> in, std::uint8_t* out);
void pack_s32(std::span<const std::complex<float>> in, std::uint8_t* out);
void pack_f32(std::span<const std::complex<float>> in, std::uint8_t* out);

// The stop flag of a streaming thread, with a sleep that it cuts short.
class StopFlag {
  public:
    void reset();
    void set();
    bool is_set();
    // Sleeps until t; false when stopped first.
    bool sleep_until(std::chrono::steady_clock::time_point t);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
};

// Ends a device's streaming thread (its `streaming`, `stop` and `thread`);
// when the caller is that thread (a stop from inside a data callback), the
// thread is left to end by itself.
template <class Device>
void stop_streaming(Device& d) {
    if (!d.streaming) return;
    d.stop.set();
    if (d.thread.joinable()) {
        if (d.thread.get_id() == std::this_thread::get_id())
            d.thread.detach();
        else
            d.thread.join();
    }
    d.streaming = false;
}

}  // namespace varnel::standin
