/*
 * Gives the simulated receiver libraries their signal, switches, call trace and thread pacing. A
 * SimBand owns one sim::Receiver, which generates the samples; retuning within a band adjusts that
 * receiver, while crossing to another band replaces it and hands the elapsed time on. The pack
 * functions turn the generated floats into little-endian raw bytes. A StopFlag lets a streaming
 * thread sleep until a buffer is due yet wake at once when told to stop, and must be reset before
 * it serves another stream.
 */
#include "standins/standin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim/receiver.h"
#include "sim/scenario.h"

namespace varnel::standin {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

long long env_int(const char* name, long long fallback) {
    auto v = env(name);
    if (!v) return fallback;
    char* end = nullptr;
    long long x = std::strtoll(v->c_str(), &end, 10);
    // The whole value must parse: "12x" gives the fallback, not 12.
    return end && *end == '\0' ? x : fallback;
}

double env_double(const char* name, double fallback) {
    auto v = env(name);
    if (!v) return fallback;
    char* end = nullptr;
    double x = std::strtod(v->c_str(), &end);
    return end && *end == '\0' ? x : fallback;
}

bool env_is(const char* name, const char* value) {
    auto v = env(name);
    return v && *v == value;
}

void trace(const std::string& line) {
    // Shared by the whole process, so lines traced from several threads don't mix.
    static std::mutex m;
    auto path = env("VARNEL_STANDIN_TRACE");
    if (!path) return;
    std::lock_guard<std::mutex> g(m);
    std::ofstream f(*path, std::ios::app | std::ios::binary);
    f << line << '\n';
}

// ---------------------------------------------------------------- the band

namespace {

// The DX frequencies of the program's band presets, 160 m to 10 m, so that
// starting on a preset finds its DX where the page expects it.
constexpr std::array<double, 9> BAND_DX_HZ{1824000,  3505000,  7005000,  10105000, 14025000,
                                           18075000, 21025000, 24895000, 28025000};

// Returns an index into BAND_DX_HZ. The strict comparison gives a tie to the lower band: 8555000
// lies midway between 7005000 and 10105000 and yields 2, the 7 MHz entry.
int nearest_band(double hz) {
    int best = 0;
    for (int i = 1; i < static_cast<int>(BAND_DX_HZ.size()); ++i)
        if (std::abs(BAND_DX_HZ[i] - hz) < std::abs(BAND_DX_HZ[best] - hz)) best = i;
    return best;
}

}  // namespace

SimBand::SimBand(double fs_hz, double center_hz, std::string preset)
    : fs_(fs_hz), center_(center_hz), preset_(std::move(preset)) {
    // band_ is still -1 here, so this always builds rx_, which set_rate and generate use without a
    // null check.
    follow_band();
}

// Defined here because the header only forward-declares sim::Receiver, and unique_ptr needs the
// complete type to delete it.
SimBand::~SimBand() = default;

void SimBand::follow_band() {
    const int b = nearest_band(center_);
    if (b == band_ && rx_) {
        rx_->set_center(center_);
        return;
    }
    // Must be read before rx_ is replaced below; on the first build t_ stays 0.
    if (rx_) t_ = rx_->time_s();
    sim::ScenarioConfig cfg = sim::preset(preset_);
    cfg.dx_hz = BAND_DX_HZ[b];
    // Depends on the band alone, so coming back to a band rebuilds the same scenario: 14025000 is
    // index 4, seed 5.
    const auto seed = static_cast<std::uint64_t>(b + 1);
    rx_ = std::make_unique<sim::Receiver>(sim::Scenario(cfg, seed), fs_, center_, seed * 7919, t_);
    band_ = b;
}

void SimBand::set_center(double hz) {
    if (hz == center_) return;
    center_ = hz;
    follow_band();
}

void SimBand::set_rate(double fs_hz) {
    if (fs_hz == fs_) return;
    fs_ = fs_hz;
    rx_->set_rate(fs_hz);
}

void SimBand::generate(std::span<std::complex<float>> out) {
    rx_->generate(out);
}

// ---------------------------------------------------------------- packing

namespace {

// Clamps before the cast, since converting an out-of-range double to an integer is undefined. With
// full = 32768, 1.0 scales to 32768 and becomes 32767, while -1.0 fits as -32768.
template <class Int>
Int scaled(float v, double full) {
    const double lo = -full, hi = full - 1.0;
    return static_cast<Int>(std::clamp(std::nearbyint(static_cast<double>(v) * full), lo, hi));
}

void put_le(std::uint8_t* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void pack_s16(std::span<const std::complex<float>> in, std::uint8_t* out) {
    for (const auto& s : in) {
        put_le(out, static_cast<std::uint16_t>(scaled<std::int16_t>(s.real(), 32768.0)), 2);
        put_le(out + 2, static_cast<std::uint16_t>(scaled<std::int16_t>(s.imag(), 32768.0)), 2);
        out += 4;
    }
}

// Writes 6 bytes per sample. Dropping the top byte loses nothing, as clamped values fit 24 bits:
// -1 becomes FF FF FF.
void pack_s24(std::span<const std::complex<float>> in, std::uint8_t* out) {
    for (const auto& s : in) {
        put_le(out, static_cast<std::uint32_t>(scaled<std::int32_t>(s.real(), 8388608.0)), 3);
        put_le(out + 3, static_cast<std::uint32_t>(scaled<std::int32_t>(s.imag(), 8388608.0)), 3);
        out += 6;
    }
}

void pack_s32(std::span<const std::complex<float>> in, std::uint8_t* out) {
    for (const auto& s : in) {
        put_le(out, static_cast<std::uint32_t>(scaled<std::int32_t>(s.real(), 2147483648.0)), 4);
        put_le(out + 4, static_cast<std::uint32_t>(scaled<std::int32_t>(s.imag(), 2147483648.0)),
               4);
        out += 8;
    }
}

// Copies the bit patterns without scaling or clipping.
void pack_f32(std::span<const std::complex<float>> in, std::uint8_t* out) {
    for (const auto& s : in) {
        std::uint32_t i, q;
        const float re = s.real(), im = s.imag();
        std::memcpy(&i, &re, 4);
        std::memcpy(&q, &im, 4);
        put_le(out, i, 4);
        put_le(out + 4, q, 4);
        out += 8;
    }
}

// ---------------------------------------------------------------- callbacks

#ifdef STANDIN_MISALIGNED_CALLS
void call_misaligned(void* fn, std::span<const std::uint32_t> words) {
    static std::atomic<unsigned> turn{0};
    // With two words and off = 4, pad is (16 + 4 - 8) % 16 = 12; 12 + 8 = 20 bytes leaves the
    // stack 4 below a boundary.
    const unsigned off = 4 * (1 + turn.fetch_add(1) % 3);  // bytes off alignment
    unsigned n = static_cast<unsigned>(words.size());
    // Padding so that the stack pointer at the call, after the arguments are
    // pushed, sits `off` bytes below a 16-byte boundary.
    unsigned pad = (16 + off % 16 - (4 * n) % 16) % 16;
    // Pushed last word first, so the first argument ends at the lowest address.
    const std::uint32_t* args = words.data();
    // edi keeps the caller's stack pointer across the call (callee-saved);
    // esp is restored from it whatever the callee popped.
    asm volatile(
        "movl %%esp, %%edi\n\t"
        "andl $-16, %%esp\n\t"
        "subl %%edx, %%esp\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%esi,%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%eax\n\t"
        "movl %%edi, %%esp\n\t"
        : "+a"(fn), "+c"(n), "+d"(pad)
        : "S"(args)
        : "edi", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
          "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
}
#endif

// ---------------------------------------------------------------- stop flag

void StopFlag::reset() {
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
}

void StopFlag::set() {
    {
        // Changing the flag under the mutex keeps a sleeper from missing the wake-up between its
        // test and its wait.
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
}

bool StopFlag::is_set() {
    std::lock_guard<std::mutex> g(m_);
    return stop_;
}

bool StopFlag::sleep_until(std::chrono::steady_clock::time_point t) {
    std::unique_lock<std::mutex> g(m_);
    // The flag is tested before waiting, so a stop already set returns false even if t has passed;
    // otherwise a past t returns true at once, letting a late stream catch up.
    return !cv_.wait_until(g, t, [&] { return stop_; });
}

}  // namespace varnel::standin
