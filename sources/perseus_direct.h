#pragma once
// The Perseus receiver driven through the vendor's USB library alone. One
// device thread makes every library call: it loads the library, opens the
// receiver, loads the firmware and the FPGA bitstream of the chosen rate,
// tunes and starts the asynchronous input, whose buffers of 24-bit IQ pairs
// arrive on the library's own thread and go to on_iq.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "platform/blocking_queue.h"
#include "platform/platform.h"
#include "sources/device_thread.h"
#include "sources/iq.h"
#include "sources/perseus_hw.h"
#include "sources/vendor.h"

namespace varnel {

// One buffer of the asynchronous input as an IQ block: 24-bit pairs, and with
// swap on every sample I + jQ becomes Q + jI.
IqBlock perseus_block(std::span<const std::uint8_t> raw, bool swap);

// What the device thread of the direct source is asked to do.
using DirectCommand = std::variant<device::Stop, device::Tune, device::SetRate>;

class PerseusDirect {
  public:
    // Touches neither library nor hardware. A rate that is not a key of
    // RATES becomes 96000.
    PerseusDirect(std::filesystem::path folder, double lo_hz, long long rate, OnIq on_iq,
                  OnStatus on_status, OnRate on_rate, bool preamp = true, bool swap_iq = false);
    // Asks the device thread to stop the stream and close the receiver, and
    // waits for it (the program itself never destroys its source).
    ~PerseusDirect();
    PerseusDirect(const PerseusDirect&) = delete;
    PerseusDirect& operator=(const PerseusDirect&) = delete;

    // Starts the device thread and waits for its start sequence, at most
    // device.start_timeout; throws varnel::Error with the thread's message, or "Il
    // Perseus non risponde" when the time passes. Called once.
    void start();
    // The following only queue a command for the device thread and return.
    void stop() { cmd_.try_push(device::Stop{}); }
    void set_lo(long long hz) { device::queue_tune(cmd_, hz); }
    void set_rate(long long rate) { cmd_.try_push(device::SetRate{rate}); }
    // At once, from the next buffer on.
    void set_swap(bool on);
    // This library has no window of its own: answers with a status text.
    void show_gui();

    const std::filesystem::path folder;
    std::atomic<long long> lo;              // Hz; device thread
    std::atomic<long long> rate_key;        // nominal rate, a key of RATES; device thread
    std::atomic<std::uint8_t> ctl;          // control byte; device thread
    std::atomic<bool> swap_iq;              // event-loop thread; read by the callback
    std::atomic<std::uint64_t> nsamp{0};    // IQ pairs since construction; callback
    std::atomic<std::uint64_t> nblocks{0};  // buffers since construction; callback
    std::atomic<double> fs{0.0};            // Hz, actual rate of the loaded bitstream; 0 until then
    std::atomic<double> center;             // Hz; device thread
    // Bytes of one input buffer; written by the device thread only while no
    // callback can run, read by the callback.
    std::atomic<std::size_t> bufsize{0};

  private:
    struct Api;
    void start_sequence();
    void command_loop();
    double configure(long long rate);
    int tune(double hz);
    void send_sio();
    void start_stream();
    void stop_stream();
    VARNEL_CALLBACK_ENTRY static void VARNEL_VENDOR_CALL data_callback(std::uint8_t* buffer,
                                                                       void* user) noexcept;
    void on_buffer(const std::uint8_t* buffer) noexcept;

    OnIq on_iq_;
    OnStatus on_status_;
    OnRate on_rate_;
    BlockingQueue<DirectCommand> cmd_;
    std::unique_ptr<platform::Library> lib_;    // device thread
    std::unique_ptr<Api> api_;                  // device thread
    std::chrono::steady_clock::time_point t0_;  // device thread

  public:
    // The device thread: its start time-out, the failure that ended it and
    // its end. Last: the thread ends before the members it uses go.
    DeviceThread device;
};

}  // namespace varnel
