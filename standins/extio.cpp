// A simulated ExtIO_perseus.dll: the calls of the Winrad/HDSDR ExtIO
// interface that Varnel uses, answered by a receiver that exists only here.
// Its data blocks come from a thread of its own, in real time, in the sample
// format of the hardware type it reports; its notices of a changed rate or
// centre come from the thread that opened the settings window.
//
// Switches, read from the environment at each call:
//   VARNEL_EXTIO_INIT=0          InitHW finds no receiver
//   VARNEL_EXTIO_TYPE=<code>     hardware type reported by InitHW (default 5, 24-bit)
//   VARNEL_EXTIO_NAME, VARNEL_EXTIO_MODEL   texts InitHW fills in (bytes as given)
//   VARNEL_EXTIO_OPEN=0          OpenHW fails
//   VARNEL_EXTIO_START=0         StartHW fails
//   VARNEL_EXTIO_RATE=<Hz>       the rate it streams at (default 96000)
//   VARNEL_EXTIO_SR=after_start  GetHWSR gives 0 until StartHW has been called
//   VARNEL_EXTIO_SR=never        GetHWSR always gives 0
//   VARNEL_EXTIO_HWLO=0          GetHWLO always gives 0
//   VARNEL_EXTIO_BLOCK=<pairs>   IQ pairs per data block (default 2048)
//   VARNEL_EXTIO_NODATA=always   the stream delivers nothing
//   VARNEL_EXTIO_NODATA=first    nothing until the stream is started a second time
//   VARNEL_EXTIO_GUI=<file>      what the settings window does when ShowGUI opens it:
//                                lines "rate <Hz>" (notice 100), "lo <Hz>" (notice 101),
//                                "notice <code>"
//   VARNEL_STANDIN_TRACE=<file>  every call is appended to the file
// On Windows ShowGUI is to open a small real window on the calling thread;
// here the window's effect is all there is.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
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

using Callback = void(STANDIN_CDECL*)(int count, int status, float iq_offset, void* data);

constexpr int NOTICE_RATE = 100;
constexpr int NOTICE_CENTER = 101;
constexpr std::size_t TEXT_BUFFER = 64;

struct Device {
    std::mutex m;  // the state below, for the calls
    std::thread::id init_thread;
    int type = 5;
    int starts = 0;  // StartHW calls since InitHW
    bool streaming = false;
    std::thread thread;
    StopFlag stop;
    // Read by the streaming thread too.
    std::atomic<Callback> cb{nullptr};
    std::atomic<long> rate{96000};
    std::atomic<long> lo{0};
    std::atomic<bool> silent{false};
    // The streaming thread's, kept from one stream to the next.
    std::unique_ptr<SimBand> band;
};

// Never destroyed: a streaming thread may outlive the static destructors.
Device& device() {
    static Device* d = new Device;
    return *d;
}

void pack(int type, std::span<const std::complex<float>> iq, std::uint8_t* out) {
    switch (type) {
        case 3:
            pack_s16(iq, out);
            break;
        case 6:
            pack_s32(iq, out);
            break;
        case 7:
            pack_f32(iq, out);
            break;
        default:
            pack_s24(iq, out);
    }
}

int pair_bytes(int type) {
    switch (type) {
        case 3:
            return 4;
        case 6:
        case 7:
            return 8;
        default:
            return 6;
    }
}

void stream(Device& d, int pairs, int type) {
    using clock = std::chrono::steady_clock;
    std::vector<std::complex<float>> iq(static_cast<std::size_t>(pairs));
    std::vector<std::uint8_t> buf(iq.size() * pair_bytes(type));
    long fs = d.rate.load();
    if (!d.band) d.band = std::make_unique<SimBand>(static_cast<double>(fs), d.lo.load());
    SimBand& band = *d.band;
    band.set_rate(static_cast<double>(fs));
    clock::time_point start = clock::now();
    std::uint64_t k = 0;
    while (!d.stop.is_set()) {
        if (d.silent.load()) {
            if (!d.stop.sleep_until(clock::now() + std::chrono::milliseconds(10))) return;
            start = clock::now();
            k = 0;
            continue;
        }
        if (d.rate.load() != fs) {
            fs = d.rate.load();
            band.set_rate(static_cast<double>(fs));
            start = clock::now();
            k = 0;
        }
        band.set_center(static_cast<double>(d.lo.load()));
        band.generate(iq);
        pack(type, iq, buf.data());
        ++k;
        const std::chrono::duration<double> t(static_cast<double>(pairs) * k / fs);
        if (!d.stop.sleep_until(start + std::chrono::duration_cast<clock::duration>(t))) return;
        if (Callback cb = d.cb.load()) cb(pairs, 0, 0.0f, buf.data());
    }
}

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

void fill(char* buf, const std::string& text) {
    std::memset(buf, 0, TEXT_BUFFER);
    std::memcpy(buf, text.data(), std::min(text.size(), TEXT_BUFFER - 1));
}

void notice(Device& d, int code) {
    trace(fmt::format("notice {}", code));
    if (Callback cb = d.cb.load()) cb(-1, code, 0.0f, nullptr);
}

}  // namespace

STANDIN_EXPORT void STANDIN_CALL SetCallback(Callback cb) {
    device().cb = cb;
    trace("SetCallback");
}

STANDIN_EXPORT bool STANDIN_CALL InitHW(char* name, char* model, int* type) {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    stop_streaming(d);
    d.init_thread = std::this_thread::get_id();
    d.starts = 0;
    d.rate = static_cast<long>(env_int("VARNEL_EXTIO_RATE", 96000));
    const bool ok = !env_is("VARNEL_EXTIO_INIT", "0");
    trace(fmt::format("InitHW -> {}", ok ? 1 : 0));
    if (!ok) return false;
    d.type = static_cast<int>(env_int("VARNEL_EXTIO_TYPE", 5));
    if (name) fill(name, env("VARNEL_EXTIO_NAME").value_or("Perseus"));
    if (model) fill(model, env("VARNEL_EXTIO_MODEL").value_or("Perseus simulato"));
    if (type) *type = d.type;
    return true;
}

STANDIN_EXPORT bool STANDIN_CALL OpenHW() {
    const bool ok = !env_is("VARNEL_EXTIO_OPEN", "0");
    trace(fmt::format("OpenHW -> {}", ok ? 1 : 0));
    return ok;
}

STANDIN_EXPORT long STANDIN_CALL GetHWSR() {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    if (env_is("VARNEL_EXTIO_SR", "never")) return 0;
    if (env_is("VARNEL_EXTIO_SR", "after_start") && d.starts == 0) return 0;
    return d.rate.load();
}

STANDIN_EXPORT int STANDIN_CALL StartHW(long lo) {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    stop_streaming(d);
    const int pairs = env_is("VARNEL_EXTIO_START", "0")
                          ? 0
                          : static_cast<int>(env_int("VARNEL_EXTIO_BLOCK", 2048));
    trace(fmt::format("StartHW({}) -> {}", lo, pairs));
    if (pairs <= 0) return 0;
    ++d.starts;
    d.lo = lo;
    d.silent = env_is("VARNEL_EXTIO_NODATA", "always") ||
               (env_is("VARNEL_EXTIO_NODATA", "first") && d.starts == 1);
    d.stop.reset();
    d.streaming = true;
    d.thread = std::thread(stream, std::ref(d), pairs, d.type);
    return pairs;
}

STANDIN_EXPORT long STANDIN_CALL GetHWLO() {
    if (env_is("VARNEL_EXTIO_HWLO", "0")) return 0;
    return device().lo.load();
}

STANDIN_EXPORT int STANDIN_CALL SetHWLO(long lo) {
    trace(fmt::format("SetHWLO({})", lo));
    device().lo = lo;
    return 0;
}

STANDIN_EXPORT void STANDIN_CALL StopHW() {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    stop_streaming(d);
    trace("StopHW");
}

STANDIN_EXPORT void STANDIN_CALL CloseHW() {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.m);
    stop_streaming(d);
    trace("CloseHW");
}

// The settings window: the operator's changes in it reach the program as
// notices, sent from this (the calling) thread.
STANDIN_EXPORT void STANDIN_CALL ShowGUI() {
    Device& d = device();
    trace(fmt::format("ShowGUI on the InitHW thread: {}",
                      std::this_thread::get_id() == d.init_thread ? "yes" : "no"));
    auto file = env("VARNEL_EXTIO_GUI");
    if (!file) return;
    std::ifstream f(*file);
    std::string what;
    long value = 0;
    while (f >> what >> value) {
        if (what == "rate") {
            d.rate = value;
            notice(d, NOTICE_RATE);
        } else if (what == "lo") {
            d.lo = value;
            notice(d, NOTICE_CENTER);
        } else if (what == "notice") {
            notice(d, static_cast<int>(value));
        }
    }
}
