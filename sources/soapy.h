#pragma once
// Any receiver reached through SoapySDR, the vendor-neutral device layer of
// the Linux SDR programs. One device thread makes every SoapySDR call: it
// finds and opens the device, sets rate, centre, gain and antenna, and reads
// the stream in blocks of about 10 ms that go to on_iq. Failures are told
// once each; a device that is missing, refuses to open, stops answering or
// is unplugged is closed and tried again every few seconds.
//
// Without SoapySDR at build time the class still exists and its start-up
// only reports that the build lacks it, so the program needs no switches.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/blocking_queue.h"
#include "sources/device_thread.h"
#include "sources/iq.h"

namespace varnel {

// The highest sampling rate the program takes from a live receiver: the
// common wide-band HF receivers stay below it, and the whole program keeps
// real time at 2 MHz on two cores (docs/performance.md).
inline constexpr long long MAX_LIVE_RATE_HZ = 3200000;

// Whether this build carries the SoapySDR source.
bool soapy_available();

// The devices SoapySDR finds, one line each with their rates, for
// --soapy-list; a line saying so when none is found.
std::string soapy_device_list();

// The sampling rate to ask a device for: `wanted` when it lies within one of
// the device's ranges (given as min/max/step triples; step 0 means any value
// within the range), else the offered value closest to it. `wanted` when the
// device declares no rate.
struct RateRange {
    double min, max, step;
};
double closest_rate(double wanted, const std::vector<RateRange>& ranges);

// What the device thread of the SoapySDR source is asked to do.
using SoapyCommand = std::variant<device::Stop, device::Tune, device::SetRate>;

struct SoapyConfig {
    std::string args;       // SoapySDR device arguments, "key=value,..."; empty: the first
    double lo_hz = 0;       // centre to tune first
    long long rate_hz = 0;  // wanted sampling rate
    double gain_db = 0;     // used when the device has no automatic gain
    std::string antenna;    // empty: the device's own choice
    bool swap_iq = false;
    std::chrono::milliseconds retry{3000};        // between tries to (re)open the device
    std::chrono::milliseconds stall_after{4000};  // no samples this long: the device is reopened
};

class Soapy {
  public:
    Soapy(SoapyConfig config, OnIq on_iq, OnStatus on_status, OnRate on_rate);
    // Asks the device thread to stop and waits for it.
    ~Soapy();
    Soapy(const Soapy&) = delete;
    Soapy& operator=(const Soapy&) = delete;

    // Starts the device thread and returns at once: finding and opening the
    // device, and every failure, are told through the status.
    void start();
    // These only queue a command for the device thread and return.
    void stop() { cmd_.try_push(device::Stop{}); }
    void set_lo(long long hz) { device::queue_tune(cmd_, hz); }
    void set_rate(long long hz) { cmd_.try_push(device::SetRate{hz}); }
    // At once, from the next block on.
    void set_swap(bool on) { swap_iq = on; }
    // SoapySDR devices have no window of their own: answers with a status text.
    void show_gui();
    // Waits until the device thread has ended (after a stop the stream is
    // closed and the device released); true at once when it never ran.
    bool wait_closed(std::chrono::milliseconds timeout) const;

    const SoapyConfig config;
    std::atomic<long long> lo;                // Hz; device thread
    std::atomic<long long> rate_wanted;       // Hz; device thread
    std::atomic<bool> swap_iq;                // event-loop thread; read by the device thread
    std::atomic<std::uint64_t> nsamp{0};      // IQ pairs since construction; device thread
    std::atomic<std::uint64_t> nblocks{0};    // blocks since construction; device thread
    std::atomic<std::uint64_t> overflows{0};  // overflow reports of the device; device thread
    std::atomic<std::uint64_t> reopens{0};    // times the device was lost and tried again
    std::atomic<double> fs{0.0};              // Hz, the device's actual rate; 0 until open
    std::atomic<double> center;               // Hz; device thread

  private:
    void run() noexcept;
    // Tells a failure unless it is the one told last.
    void fail_once(const std::string& text);

    OnIq on_iq_;
    OnStatus on_status_;
    OnRate on_rate_;
    BlockingQueue<SoapyCommand> cmd_;
    std::string last_failure_;  // device thread
    Event closed_;
    bool started_ = false;  // caller of start()
    // Last: the thread ends before the members it uses go.
    std::thread thread_;
};

}  // namespace varnel
