#pragma once
// The link to the station transceiver through rigctld. It runs on a thread of
// its own with asynchronous I/O and a time-out on every exchange, so a silent
// or absent daemon never holds up anyone else: it reads the radio twice a
// second, sets split and TX on request, and after a loss tries again every
// 5 s, reporting the loss once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rig/rigctl.h"

namespace varnel {

// What the radio shows, as last read.
struct RigState {
    bool connected = false;
    std::optional<double> rx_hz, tx_hz;  // absent until read
    bool split = false;
    std::string fault;  // why it is not connected, in Italian ("" when it is)

    bool operator==(const RigState&) const = default;
};

class RigLink {
  public:
    struct Timing {
        std::chrono::milliseconds poll{500};    // between two readings of the radio
        std::chrono::milliseconds retry{5000};  // between two attempts to connect
        // Connecting, and each command with its answer: a radio on a slow
        // serial line answers rigctld in a few hundred ms.
        std::chrono::milliseconds answer{2000};
    };
    static constexpr std::size_t MAX_LINE = 256;  // bytes of one answer line

    using StateFn = std::function<void(const RigState&)>;
    using StatusFn = std::function<void(const std::string&)>;

    // on_state: called on the link's thread whenever the state read changes;
    // on_status: a status text for the operator (loss, refusal, return).
    RigLink(RigAddress address, StateFn on_state, StatusFn on_status, Timing timing);
    RigLink(RigAddress address, StateFn on_state, StatusFn on_status)
        : RigLink(std::move(address), std::move(on_state), std::move(on_status), Timing{}) {}
    ~RigLink();  // stops and joins the thread
    RigLink(const RigLink&) = delete;
    RigLink& operator=(const RigLink&) = delete;

    void start();
    // Any thread, never waits: split on with the TX at hz. A request not yet
    // carried out is replaced by the newer one.
    void set_tx(double hz);
    bool connected() const { return connected_.load(); }
    const RigAddress& address() const { return address_; }

  private:
    struct Impl;
    RigAddress address_;
    Timing timing_;
    std::atomic<bool> connected_{false};
    std::shared_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace varnel
