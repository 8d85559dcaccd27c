// A simulated Perseus USB library: the calls of perseususb.dll, answered by a
// receiver that exists only here. It checks what the real receiver would (the
// bitstream present in the current directory and loaded with its key, a
// 5-byte control frame, data only while the FIFO bit is set), decodes the
// tuning word into its centre, and streams 24-bit IQ buffers of exactly the
// requested size in real time, at the rate of the loaded bitstream, from a
// thread of its own.
//
// Switches, read from the environment at each call:
//   VARNEL_PERSEUS_OPEN=0        Open finds no receiver
//   VARNEL_PERSEUS_SLOW_S=<s>    Open takes that many seconds
//   VARNEL_PERSEUS_FIRMWARE=<n>  FirmwareDownload answers n (default 0)
//   VARNEL_PERSEUS_FPGA=<n>      FpgaConfig refuses with code n
//   VARNEL_PERSEUS_STREAM=0      StartAsyncInput refuses
//   VARNEL_PERSEUS_NODATA=1      the stream runs but delivers nothing
//   VARNEL_STANDIN_TRACE=<file>  every call is appended to the file
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "standins/standin.h"

using namespace varnel::standin;

namespace {

using Callback = void(STANDIN_CALL*)(std::uint8_t* buffer, void* user);

constexpr double ADC_CLK = 80'000'000.0;
constexpr std::uint8_t FIFOEN = 1;

// FpgaConfig's refusals.
constexpr int FPGA_NOT_OPEN = 1;
constexpr int FPGA_NO_FILE = 2;
constexpr int FPGA_BAD_FILE = 3;
constexpr int FPGA_WRONG_KEY = 4;

struct Device {
    std::mutex m;  // the state below, for the calls
    bool open = false;
    double fs = 0.0;  // Hz, rate of the loaded bitstream; 0 before
    bool streaming = false;
    std::thread thread;
    StopFlag stop;
    // Read by the streaming thread.
    std::atomic<std::uint8_t> ctl{0};
    std::atomic<double> center{0.0};
    // The streaming thread's, kept from one stream to the next so that the
    // band's time runs on across rate changes.
    std::unique_ptr<SimBand> band;
};

// Never destroyed: a streaming thread may outlive the static destructors.
Device& device() {
    static Device* d = new Device;
    return *d;
}

// The data callback, called as the vendor's library may call it.
void deliver(Callback cb, std::uint8_t* buffer, void* user) {
#ifdef STANDIN_MISALIGNED_CALLS
    const std::uint32_t words[] = {reinterpret_cast<std::uint32_t>(buffer),
                                   reinterpret_cast<std::uint32_t>(user)};
    call_misaligned(reinterpret_cast<void*>(cb), words);
#else
    cb(buffer, user);
#endif
}

void stream(Device& d, std::size_t size, Callback cb, void* user, double fs) {
    using clock = std::chrono::steady_clock;
    const std::size_t pairs = size / 6;
    std::vector<std::complex<float>> iq(pairs);
    std::vector<std::uint8_t> buf(size, 0);
    if (!d.band) d.band = std::make_unique<SimBand>(fs, d.center.load());
    SimBand& band = *d.band;
    band.set_rate(fs);
    const std::chrono::duration<double> block(static_cast<double>(pairs) / fs);
    const bool nodata = env_is("VARNEL_PERSEUS_NODATA", "1");
    bool flowing = false;
    clock::time_point start;
    std::uint64_t k = 0;
    while (!d.stop.is_set()) {
        if (!(d.ctl.load() & FIFOEN) || nodata) {
            flowing = false;
            if (!d.stop.sleep_until(clock::now() + std::chrono::milliseconds(10))) return;
            continue;
        }
        if (!flowing) {
            flowing = true;
            start = clock::now();
            k = 0;
        }
        band.set_center(d.center.load());
        band.generate(iq);
        pack_s24(iq, buf.data());
        // A buffer is handed over once its last sample has been "received".
        ++k;
        if (!d.stop.sleep_until(start + std::chrono::duration_cast<clock::duration>(
                                            block * static_cast<double>(k))))
            return;
        deliver(cb, buf.data(), user);
    }
}

// The stand-in bitstream: text lines "name …", "divisor …", "key …".
struct Bitstream {
    std::string name;
    int divisor = 0;
    std::string key;  // 16 hexadecimal digits
};

bool read_bitstream(const std::string& file, Bitstream& out) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return false;
    std::string word;
    while (f >> word) {
        if (word == "name")
            f >> out.name;
        else if (word == "divisor")
            f >> out.divisor;
        else if (word == "key")
            f >> out.key;
    }
    return true;
}

std::string hex(const std::uint8_t* p, int n, const char* sep) {
    std::string s;
    for (int i = 0; i < n; ++i) s += fmt::format("{}{:02X}", i ? sep : "", p[i]);
    return s;
}

}  // namespace

STANDIN_EXPORT int STANDIN_CALL GetDLLVersion() {
    return 3;
}

STANDIN_EXPORT int STANDIN_CALL Open() {
    Device& d = device();
    const double slow = env_double("VARNEL_PERSEUS_SLOW_S", 0.0);
    if (slow > 0) std::this_thread::sleep_for(std::chrono::duration<double>(slow));
    std::lock_guard<std::mutex> g(d.m);
    stop_streaming(d);
    const int r = env_is("VARNEL_PERSEUS_OPEN", "0") ? 0 : 1;
    d.open = r != 0;
    d.fs = 0.0;
    d.ctl = 0;
    trace(fmt::format("Open -> {}", r));
    return r;
}

STANDIN_EXPORT int STANDIN_CALL FirmwareDownload(const char* file) {
    const int r = static_cast<int>(env_int("VARNEL_PERSEUS_FIRMWARE", 0));
    trace(fmt::format("FirmwareDownload({}) -> {}", file ? file : "null", r));
    return r;
}

STANDIN_EXPORT int STANDIN_CALL FpgaConfig(const char* name, const std::uint8_t* key) {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    auto answer = [&](int r) {
        trace(fmt::format("FpgaConfig({}, {}) -> {}", name ? name : "null",
                          key ? hex(key, 8, "") : "null", r));
        return r;
    };
    if (!d.open) return answer(FPGA_NOT_OPEN);
    if (auto forced = env_int("VARNEL_PERSEUS_FPGA", 0)) return answer(static_cast<int>(forced));
    if (!name || !key) return answer(FPGA_BAD_FILE);
    // The real library looks for the file in the current directory too.
    Bitstream b;
    if (!read_bitstream(std::string(name) + ".sbs", b)) return answer(FPGA_NO_FILE);
    if (b.name != name || b.divisor <= 0) return answer(FPGA_BAD_FILE);
    if (b.key != hex(key, 8, "")) return answer(FPGA_WRONG_KEY);
    d.fs = ADC_CLK / b.divisor;
    return answer(0);
}

STANDIN_EXPORT int STANDIN_CALL SetAttenuator(int step) {
    trace(fmt::format("SetAttenuator({})", step));
    return 1;
}

STANDIN_EXPORT int STANDIN_CALL SetPreselector(int filter) {
    trace(fmt::format("SetPreselector({})", filter));
    return 1;
}

STANDIN_EXPORT int STANDIN_CALL Sio(const std::uint8_t* frame, int length) {
    Device& d = device();
    if (!frame || length != 5) {
        trace(fmt::format("Sio(length {}) ignored", length));
        return 0;
    }
    trace(fmt::format("Sio {}", hex(frame, 5, " ")));
    const std::uint32_t word =
        static_cast<std::uint32_t>(frame[1]) | (static_cast<std::uint32_t>(frame[2]) << 8) |
        (static_cast<std::uint32_t>(frame[3]) << 16) | (static_cast<std::uint32_t>(frame[4]) << 24);
    d.center = static_cast<double>(word) * ADC_CLK / 4294967296.0;
    d.ctl = frame[0];
    return 1;
}

STANDIN_EXPORT int STANDIN_CALL StartAsyncInput(int size, Callback cb, void* user) {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    int r = 1;
    if (!d.open || d.fs <= 0 || d.streaming || size <= 0 || !cb ||
        env_is("VARNEL_PERSEUS_STREAM", "0"))
        r = 0;
    trace(fmt::format("StartAsyncInput({}) -> {}", size, r));
    if (r == 0) return 0;
    d.stop.reset();
    d.streaming = true;
    d.thread = std::thread(stream, std::ref(d), static_cast<std::size_t>(size), cb, user, d.fs);
    return 1;
}

// After it returns the callback no longer runs and is not called again.
STANDIN_EXPORT int STANDIN_CALL StopAsyncInput() {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    stop_streaming(d);
    trace("StopAsyncInput");
    return 1;
}

STANDIN_EXPORT int STANDIN_CALL Close() {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    stop_streaming(d);
    d.open = false;
    d.fs = 0.0;
    trace("Close");
    return 1;
}
