#pragma once
// The Perseus receiver driven through the vendor's library with the
// Winrad/HDSDR ExtIO interface. Every library call, the settings window
// included, is made on one device thread that runs the thread's message loop,
// so the window works. The source measures the rate when the library does not
// declare it, restarts the stream once when no data come, and follows the
// library's notices of a changed rate or centre.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/blocking_queue.h"
#include "platform/platform.h"
#include "sources/device_thread.h"
#include "sources/extio_types.h"
#include "sources/iq.h"
#include "sources/vendor.h"

namespace varnel {

// What the device thread of the ExtIO source is asked to do; the notices
// come from the library's callback.
using ExtioCommand = std::variant<device::Stop, device::Tune, device::ShowGui, device::RateNotice,
                                  device::CenterNotice>;

class PerseusExtIO {
  public:
    // Touches neither library nor hardware.
    PerseusExtIO(std::filesystem::path folder, double lo_hz, OnIq on_iq, OnStatus on_status,
                 OnRate on_rate);
    // Asks the device thread to stop and close, waits for it, and makes sure
    // the library's callback can no longer reach this object.
    ~PerseusExtIO();
    PerseusExtIO(const PerseusExtIO&) = delete;
    PerseusExtIO& operator=(const PerseusExtIO&) = delete;

    // Starts the device thread and waits for its start sequence, at most
    // device.start_timeout; throws varnel::Error with the thread's message, or "Il
    // Perseus non risponde" when the time passes. Called once.
    void start();
    // The following only queue a command for the device thread and return.
    void stop() { cmd_.try_push(device::Stop{}); }
    void set_lo(long long hz) { device::queue_tune(cmd_, hz); }
    // The library's settings window opens on the device thread.
    void show_gui() { cmd_.try_push(device::ShowGui{}); }

    const std::filesystem::path folder;
    std::atomic<long long> lo;              // Hz passed to StartHW; device thread
    std::atomic<double> fs{0.0};            // Hz; 0 until known; device thread
    std::atomic<double> center;             // Hz; device thread
    std::atomic<std::uint64_t> nsamp{0};    // IQ pairs since construction; callback
    std::atomic<std::uint64_t> nblocks{0};  // data blocks since construction; callback
    // Format of the data blocks: "s24" until the library reports its type.
    // Written by the device thread before streaming starts; read by the callback.
    std::atomic<const ExtioType*> fmt_box;

  private:
    struct Api;
    void start_sequence();
    void measure_rate();
    void message_loop();
    VARNEL_CALLBACK_ENTRY static void VARNEL_C_CALL data_callback(int count, int status,
                                                                  float iq_offset,
                                                                  void* data) noexcept;
    void on_data(int count, int status, const void* data) noexcept;

    struct Arrival {
        std::uint64_t nsamp;  // the count once the block was added
        std::int64_t ns;      // steady-clock time of its arrival
    };
    // The latest block's arrival, as the callback recorded it; nothing
    // before the first block.
    std::optional<Arrival> latest_arrival() const;

    OnIq on_iq_;
    OnStatus on_status_;
    OnRate on_rate_;
    // The latest arrival, written by the callback (one call at a time) and
    // read by the device thread: a sequence count makes the pair consistent.
    std::atomic<std::uint64_t> arrival_seq_{0};
    std::atomic<std::uint64_t> arrival_nsamp_{0};
    std::atomic<std::int64_t> arrival_ns_{0};
    BlockingQueue<ExtioCommand> cmd_;
    std::unique_ptr<platform::Library> lib_;         // device thread
    std::unique_ptr<Api> api_;                       // device thread
    std::chrono::steady_clock::time_point t_start_;  // device thread

  public:
    // The device thread: its start time-out, the failure that ended it and
    // its end. Last: the thread ends before the members it uses go.
    DeviceThread device;
};

}  // namespace varnel
