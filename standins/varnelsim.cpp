// varnelsim: a simulated receiver as a SoapySDR device module. The real
// SoapySDR library loads it from SOAPY_SDR_PLUGIN_PATH, so `SoapySDRUtil
// --find` lists it and any SoapySDR program can open it. It streams the
// simulated bands (a contest pile-up on each, where the program's band
// presets expect it) in real time at the rate chosen, as CF32 or CS16, and
// follows frequency changes.
//
// Device arguments (all optional, given with the driver key, e.g.
// "driver=varnelsim,stall_s=2"):
//   serial=<s>       only the device with this serial (ours is VS0001)
//   absent=1         the device is not found
//   open=fail        the device is found but refuses to open
//   stream=fail      it opens but its stream does not start
//   stall_s=<s>      that many seconds after the process's first stream
//                    started, no more samples, even after a reopen
//   unplug_s=<s>     after that many seconds of streaming the device is
//                    unplugged (a stream error), and found again back_s
//                    seconds later (default 5); once per process
//   overflow_every=<n>  every n-th read reports an overflow and loses a read's
//                    worth of samples
//   agc=0            no automatic gain, a gain range of 0 to 49.6 dB instead
//   preset=<name>    the pile-up layout (default contest)
//   file=<wav>       plays a 16-bit stereo IQ recording in a loop instead of
//                    the bands, at the recording's rate (for benchmarks)
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "standins/standin.h"

namespace {

using clock_type = std::chrono::steady_clock;
using cf = std::complex<float>;

constexpr const char* DRIVER = "varnelsim";
constexpr const char* SERIAL = "VS0001";
// The rates the device declares, Hz, each exactly (as a receiver whose
// decimation has a few fixed steps): the Perseus's, and wide ones up to 2 MHz.
const std::vector<double> RATES{48000, 96000, 192000, 250000, 500000, 1000000, 2000000};
// Samples the device holds before it overflows.
constexpr double BUFFER_S = 0.5;
constexpr std::size_t MTU = 8192;

std::string arg(const SoapySDR::Kwargs& a, const char* key, const std::string& fallback = "") {
    auto it = a.find(key);
    return it == a.end() ? fallback : it->second;
}

double arg_num(const SoapySDR::Kwargs& a, const char* key, double fallback) {
    const std::string v = arg(a, key);
    if (v.empty()) return fallback;
    try {
        return std::stod(v);
    } catch (...) {
        return fallback;
    }
}

// The unplugging, once per process: when it happened; and when the first
// stream of the process started, from which a stall counts.
std::mutex plug_m;
std::optional<clock_type::time_point> unplugged_at;  // plug_m
std::optional<clock_type::time_point> first_stream;  // plug_m

double since_first_stream() {
    std::lock_guard<std::mutex> g(plug_m);
    if (!first_stream) first_stream = clock_type::now();
    return std::chrono::duration<double>(clock_type::now() - *first_stream).count();
}

bool unplugged_now(const SoapySDR::Kwargs& a) {
    std::lock_guard<std::mutex> g(plug_m);
    if (!unplugged_at) return false;
    const auto back = std::chrono::duration<double>(arg_num(a, "back_s", 5.0));
    return clock_type::now() - *unplugged_at < back;
}

// A 16-bit stereo IQ recording, whole in memory.
struct Recording {
    double fs = 0;
    std::vector<cf> iq;
};

std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

Recording read_recording(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("varnelsim: cannot read " + path);
    std::vector<unsigned char> all((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
    if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) || std::memcmp(&all[8], "WAVE", 4))
        throw std::runtime_error("varnelsim: not a WAV file: " + path);
    Recording r;
    int channels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= all.size();) {
        const std::uint32_t len = le32(&all[at + 4]);
        const std::size_t body = at + 8;
        if (body + len > all.size() && std::memcmp(&all[at], "data", 4)) break;
        if (!std::memcmp(&all[at], "fmt ", 4) && len >= 16) {
            channels = all[body + 2] | (all[body + 3] << 8);
            r.fs = le32(&all[body + 4]);
            bits = all[body + 14] | (all[body + 15] << 8);
        } else if (!std::memcmp(&all[at], "data", 4)) {
            if (channels != 2 || bits != 16)
                throw std::runtime_error("varnelsim: only 16-bit stereo recordings: " + path);
            const std::size_t n = std::min<std::size_t>(len, all.size() - body) / 4;
            r.iq.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const auto* p = &all[body + 4 * i];
                const auto re = static_cast<std::int16_t>(p[0] | (p[1] << 8));
                const auto im = static_cast<std::int16_t>(p[2] | (p[3] << 8));
                r.iq[i] = {re / 32768.0f, im / 32768.0f};
            }
            break;
        }
        at = body + len + (len & 1);
    }
    if (r.iq.empty() || r.fs <= 0) throw std::runtime_error("varnelsim: no samples in " + path);
    return r;
}

class VarnelSim : public SoapySDR::Device {
  public:
    explicit VarnelSim(const SoapySDR::Kwargs& args) : args_(args) {
        if (arg(args, "open") == "fail")
            throw std::runtime_error("varnelsim: USB device busy (simulated)");
        if (unplugged_now(args)) throw std::runtime_error("varnelsim: no such device");
        if (!arg(args, "file").empty()) {
            rec_ = read_recording(arg(args, "file"));
            fs_ = rec_.fs;
        }
        agc_ = arg(args, "agc") != "0";
    }

    std::string getDriverKey() const override { return DRIVER; }
    std::string getHardwareKey() const override { return "VarnelSim"; }
    SoapySDR::Kwargs getHardwareInfo() const override { return {{"serial", SERIAL}}; }
    size_t getNumChannels(const int dir) const override { return dir == SOAPY_SDR_RX ? 1 : 0; }

    // ------------------------------------------------------------ settings
    std::vector<std::string> listAntennas(const int, const size_t) const override {
        return {"RX", "HF"};
    }
    void setAntenna(const int, const size_t, const std::string& name) override {
        const auto all = listAntennas(SOAPY_SDR_RX, 0);
        if (std::find(all.begin(), all.end(), name) == all.end())
            throw std::invalid_argument("varnelsim: no antenna " + name);
        antenna_ = name;
        standin_trace("setAntenna " + name);
    }
    std::string getAntenna(const int, const size_t) const override { return antenna_; }

    bool hasGainMode(const int, const size_t) const override { return agc_; }
    void setGainMode(const int, const size_t, const bool automatic) override {
        standin_trace(std::string("setGainMode ") + (automatic ? "1" : "0"));
    }
    std::vector<std::string> listGains(const int, const size_t) const override { return {"RF"}; }
    SoapySDR::Range getGainRange(const int, const size_t) const override { return {0.0, 49.6}; }
    void setGain(const int, const size_t, const double value) override {
        gain_ = value;
        standin_trace("setGain " + std::to_string(value));
    }
    double getGain(const int, const size_t) const override { return gain_; }

    std::vector<std::string> listFrequencies(const int, const size_t) const override {
        return {"RF"};
    }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override {
        return {SoapySDR::Range(0.0, 60e6)};
    }
    void setFrequency(const int, const size_t, const double hz,
                      const SoapySDR::Kwargs& = SoapySDR::Kwargs()) override {
        if (!(hz >= 0.0 && hz <= 60e6)) throw std::out_of_range("varnelsim: frequency");
        center_ = hz;
    }
    void setFrequency(const int dir, const size_t ch, const std::string&, const double hz,
                      const SoapySDR::Kwargs& a = SoapySDR::Kwargs()) override {
        setFrequency(dir, ch, hz, a);
    }
    double getFrequency(const int, const size_t) const override { return center_; }
    double getFrequency(const int, const size_t, const std::string&) const override {
        return center_;
    }

    std::vector<double> listSampleRates(const int, const size_t) const override {
        return rec_.iq.empty() ? RATES : std::vector<double>{rec_.fs};
    }
    SoapySDR::RangeList getSampleRateRange(const int d, const size_t c) const override {
        SoapySDR::RangeList out;
        for (double r : listSampleRates(d, c)) out.emplace_back(r, r);
        return out;
    }
    void setSampleRate(const int d, const size_t c, const double rate) override {
        const auto all = listSampleRates(d, c);
        if (std::find(all.begin(), all.end(), rate) == all.end())
            throw std::invalid_argument("varnelsim: unsupported rate " + std::to_string(rate));
        fs_ = rate;
    }
    double getSampleRate(const int, const size_t) const override { return fs_; }

    // ------------------------------------------------------------ stream
    std::vector<std::string> getStreamFormats(const int, const size_t) const override {
        return {SOAPY_SDR_CF32, SOAPY_SDR_CS16};
    }
    std::string getNativeStreamFormat(const int, const size_t, double& full) const override {
        full = 32768;
        return SOAPY_SDR_CS16;
    }
    SoapySDR::Stream* setupStream(const int dir, const std::string& format,
                                  const std::vector<size_t>& channels = std::vector<size_t>(),
                                  const SoapySDR::Kwargs& = SoapySDR::Kwargs()) override {
        if (dir != SOAPY_SDR_RX) throw std::runtime_error("varnelsim: receive only");
        if (format != SOAPY_SDR_CF32 && format != SOAPY_SDR_CS16)
            throw std::runtime_error("varnelsim: no format " + format);
        if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
            throw std::runtime_error("varnelsim: one channel");
        if (arg(args_, "stream") == "fail")
            throw std::runtime_error("varnelsim: stream refused (simulated)");
        cs16_ = format == SOAPY_SDR_CS16;
        return reinterpret_cast<SoapySDR::Stream*>(this);
    }
    void closeStream(SoapySDR::Stream*) override { active_ = false; }
    size_t getStreamMTU(SoapySDR::Stream*) const override { return MTU; }

    int activateStream(SoapySDR::Stream*, const int = 0, const long long = 0,
                       const size_t = 0) override {
        if (!band_ && rec_.iq.empty())
            band_ = std::make_unique<varnel::standin::SimBand>(fs_, center_,
                                                               arg(args_, "preset", "contest"));
        if (band_) band_->set_rate(fs_);
        active_ = true;
        start_ = clock_type::now();
        if (!first_start_) first_start_ = start_;
        since_first_stream();
        made_ = 0;
        return 0;
    }
    int deactivateStream(SoapySDR::Stream*, const int = 0, const long long = 0) override {
        active_ = false;
        return 0;
    }

    int readStream(SoapySDR::Stream*, void* const* buffs, const size_t n, int& flags,
                   long long& time_ns, const long timeout_us = 100000) override {
        flags = 0;
        time_ns = 0;
        const auto deadline = clock_type::now() + std::chrono::microseconds(timeout_us);
        if (!active_) return wait_timeout(deadline);
        const double since =
            std::chrono::duration<double>(clock_type::now() - *first_start_).count();
        if (unplug_due(since)) return SOAPY_SDR_STREAM_ERROR;
        const double stall = arg_num(args_, "stall_s", 0.0);
        if (stall > 0 && since_first_stream() >= stall) return wait_timeout(deadline);

        // Samples "received" so far, by the clock; older ones than the
        // buffer holds are lost.
        auto due = [&] {
            return static_cast<std::uint64_t>(
                std::chrono::duration<double>(clock_type::now() - start_).count() * fs_);
        };
        std::uint64_t avail = due() - made_;
        if (avail == 0) {
            const auto one = std::chrono::duration<double>(
                std::min<double>(static_cast<double>(n), fs_ * 0.005) / fs_);
            std::this_thread::sleep_until(std::min<clock_type::time_point>(
                deadline,
                clock_type::now() + std::chrono::duration_cast<clock_type::duration>(one)));
            avail = due() - made_;
            if (avail == 0) return SOAPY_SDR_TIMEOUT;
        }
        ++reads_;
        const auto every = static_cast<std::uint64_t>(arg_num(args_, "overflow_every", 0));
        const auto held = static_cast<std::uint64_t>(fs_ * BUFFER_S);
        if (avail > held || (every > 0 && reads_ % every == 0)) {
            skip(avail > held ? avail - held : std::min<std::uint64_t>(avail, n));
            return SOAPY_SDR_OVERFLOW;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(avail, n));
        block_.resize(k);
        produce(block_);
        if (cs16_) {
            auto* out = static_cast<std::int16_t*>(buffs[0]);
            for (std::size_t i = 0; i < k; ++i) {
                out[2 * i] = to16(block_[i].real());
                out[2 * i + 1] = to16(block_[i].imag());
            }
        } else {
            std::memcpy(buffs[0], block_.data(), k * sizeof(cf));
        }
        return static_cast<int>(k);
    }

  private:
    static void standin_trace(const std::string& line) { varnel::standin::trace(line); }

    static std::int16_t to16(float v) {
        return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
    }

    int wait_timeout(clock_type::time_point deadline) {
        std::this_thread::sleep_until(deadline);
        return SOAPY_SDR_TIMEOUT;
    }

    bool unplug_due(double since) {
        if (gone_) return true;
        const double at = arg_num(args_, "unplug_s", 0.0);
        if (at <= 0 || since < at) return false;
        std::lock_guard<std::mutex> g(plug_m);
        // Once per process: the device found again after it stays.
        if (unplugged_at) return false;
        unplugged_at = clock_type::now();
        gone_ = true;
        return true;
    }

    void produce(std::vector<cf>& out) {
        if (band_) {
            band_->set_center(center_);
            band_->generate(out);
        } else {
            for (auto& s : out) {
                s = rec_.iq[pos_];
                pos_ = (pos_ + 1) % rec_.iq.size();
            }
        }
        made_ += out.size();
    }

    // Lost samples still take their time in the band: they are made and
    // dropped, so what follows is where it would have been.
    void skip(std::uint64_t count) {
        while (count > 0) {
            block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536)));
            produce(block_);
            count -= block_.size();
        }
    }

    SoapySDR::Kwargs args_;
    Recording rec_;
    std::size_t pos_ = 0;
    double fs_ = 96000.0;
    double center_ = 14025000.0;
    double gain_ = 0.0;
    bool agc_ = true;
    bool cs16_ = false;
    bool gone_ = false;  // this device was unplugged: it never streams again
    std::string antenna_ = "RX";
    std::unique_ptr<varnel::standin::SimBand> band_;
    bool active_ = false;
    clock_type::time_point start_;
    std::optional<clock_type::time_point> first_start_;
    std::uint64_t made_ = 0;  // samples delivered or dropped since start_
    std::uint64_t reads_ = 0;
    std::vector<cf> block_;
};

SoapySDR::KwargsList find_varnelsim(const SoapySDR::Kwargs& args) {
    if (arg(args, "absent") == "1" || unplugged_now(args)) return {};
    if (!arg(args, "serial").empty() && arg(args, "serial") != SERIAL) return {};
    SoapySDR::Kwargs found = args;
    found["driver"] = DRIVER;
    found["serial"] = SERIAL;
    found["label"] = std::string("Varnel sim ") + SERIAL;
    return {found};
}

SoapySDR::Device* make_varnelsim(const SoapySDR::Kwargs& args) {
    return new VarnelSim(args);
}

const SoapySDR::Registry registration(DRIVER, &find_varnelsim, &make_varnelsim,
                                      SOAPY_SDR_ABI_VERSION);
const SoapySDR::ModuleVersion version("1.1");

}  // namespace
