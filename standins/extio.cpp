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
//   VARNEL_EXTIO_SIGNAL=once     the band is made for the first block only, which is
//                                then sent again and again at the stream's pace (for
//                                a pace test where making the band takes longer than
//                                real time, as under emulation)
//   VARNEL_EXTIO_GUI=<file>      what the settings window does when ShowGUI opens it:
//                                lines "rate <Hz>" (notice 100), "lo <Hz>" (notice 101),
//                                "notice <code>"
//   VARNEL_STANDIN_TRACE=<file>  every call is appended to the file
// On Windows ShowGUI opens a small real window on the calling thread, and
// the operator's changes happen when that window handles its first message:
// only a thread that dispatches its window messages sees them. Elsewhere the
// window's effect is all there is.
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

#ifdef _WIN32
#include <windows.h>
#endif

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
#ifdef _WIN32
    HWND window = nullptr;  // the settings window; the thread that opened it
#endif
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

// The data and notice callback, called as the vendor's library may call it.
void deliver(Callback cb, int count, int status, void* data) {
#ifdef STANDIN_MISALIGNED_CALLS
    const float offset = 0.0f;
    std::uint32_t offset_word;
    std::memcpy(&offset_word, &offset, 4);
    const std::uint32_t words[] = {static_cast<std::uint32_t>(count),
                                   static_cast<std::uint32_t>(status), offset_word,
                                   reinterpret_cast<std::uint32_t>(data)};
    call_misaligned(reinterpret_cast<void*>(cb), words);
#else
    cb(count, status, 0.0f, data);
#endif
}

void stream(Device& d, int pairs, int type) {
    using clock = std::chrono::steady_clock;
    std::vector<std::complex<float>> iq(static_cast<std::size_t>(pairs));
    std::vector<std::uint8_t> buf(iq.size() * pair_bytes(type));
    long fs = d.rate.load();
    if (!d.band) d.band = std::make_unique<SimBand>(static_cast<double>(fs), d.lo.load());
    SimBand& band = *d.band;
    band.set_rate(static_cast<double>(fs));
    const bool once = env_is("VARNEL_EXTIO_SIGNAL", "once");
    bool made = false;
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
            made = false;
        }
        if (!once || !made) {
            band.set_center(static_cast<double>(d.lo.load()));
            band.generate(iq);
            pack(type, iq, buf.data());
            made = true;
        }
        ++k;
        const std::chrono::duration<double> t(static_cast<double>(pairs) * k / fs);
        if (!d.stop.sleep_until(start + std::chrono::duration_cast<clock::duration>(t))) return;
        if (Callback cb = d.cb.load()) deliver(cb, pairs, 0, buf.data());
    }
}

void fill(char* buf, const std::string& text) {
    std::memset(buf, 0, TEXT_BUFFER);
    std::memcpy(buf, text.data(), std::min(text.size(), TEXT_BUFFER - 1));
}

void notice(Device& d, int code) {
    trace(fmt::format("notice {}", code));
    if (Callback cb = d.cb.load()) deliver(cb, -1, code, nullptr);
}

// What the operator does in the settings window: the lines of the file
// named by VARNEL_EXTIO_GUI, each a change the program hears of by a notice
// sent from the window's thread.
void operate_window(Device& d) {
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

#ifdef _WIN32
constexpr UINT WM_OPERATE = WM_APP + 1;
constexpr const wchar_t* WINDOW_CLASS = L"VarnelExtioStandinSettings";

// Called by the dispatch of the thread that opened the window.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
LRESULT CALLBACK
window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_OPERATE) {
        Device& d = device();
        trace(fmt::format("settings window dispatched on the InitHW thread: {}",
                          std::this_thread::get_id() == d.init_thread ? "yes" : "no"));
        operate_window(d);
        return 0;
    }
    if (msg == WM_DESTROY) {
        Device& d = device();
        if (d.window == w) d.window = nullptr;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

HINSTANCE this_module() {
    HMODULE m = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&window_proc), &m);
    return m;
}

// Opens the window on the calling thread, or brings the open one forward.
HWND open_window(Device& d) {
    if (d.window && IsWindow(d.window)) {
        ShowWindow(d.window, SW_SHOWNORMAL);
        return d.window;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = this_module();
    wc.lpszClassName = WINDOW_CLASS;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&wc);  // fails harmlessly once the class exists
    d.window = CreateWindowExW(0, WINDOW_CLASS, L"Perseus simulato - impostazioni",
                               WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 360, 240, nullptr,
                               nullptr, wc.hInstance, nullptr);
    if (d.window) ShowWindow(d.window, SW_SHOWNORMAL);
    return d.window;
}

void close_window(Device& d) {
    // A window can only be destroyed by its own thread; the process's end
    // takes any other.
    if (d.window && GetWindowThreadProcessId(d.window, nullptr) == GetCurrentThreadId())
        DestroyWindow(d.window);
}
#endif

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
#ifdef _WIN32
    close_window(d);
#endif
    trace("CloseHW");
}

// The settings window: the operator's changes in it reach the program as
// notices, sent from this (the calling) thread.
STANDIN_EXPORT void STANDIN_CALL ShowGUI() {
    Device& d = device();
    trace(fmt::format("ShowGUI on the InitHW thread: {}",
                      std::this_thread::get_id() == d.init_thread ? "yes" : "no"));
#ifdef _WIN32
    if (HWND w = open_window(d)) {
        trace("settings window open");
        PostMessageW(w, WM_OPERATE, 0, 0);
    }
#else
    operate_window(d);
#endif
}
