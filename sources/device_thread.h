#pragma once
// The device thread of a live source: the commands it is sent, and its life
// from a start awaited with a time-out to its end, whichever way it comes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace varnel {

// A one-shot event: set once, waited for with a time-out.
class Event {
  public:
    void set();
    bool is_set() const;
    // True when set within the time-out.
    bool wait_for(std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// What a device thread is asked to do. Each source queues the variant of the
// commands it knows (see its header).
namespace device {
struct Stop {};
struct Tune {
    long long hz;  // new centre frequency
};
struct SetRate {
    long long nominal;  // Hz, a key of the rate table (others are ignored)
};
struct ShowGui {};
struct RateNotice {};    // the library says its sampling rate changed
struct CenterNotice {};  // the library says its centre frequency changed

// Queues a retune on a source's command queue, replacing a retune still
// queued after the last other command: a flood of retunes costs the device
// one, to the last value, and every other command keeps its place.
template <class Queue>
bool queue_tune(Queue& q, long long hz) {
    auto tune = [](const auto& c) { return std::holds_alternative<Tune>(c); };
    return q.push_merged(Tune{hz}, tune, [&](const auto& c) { return !tune(c); });
}
}  // namespace device

// The life of a live source's device thread: started once, its start
// sequence awaited with a time-out, a failure kept and told through the
// source's status, and its end signalled whichever way it comes.
class DeviceThread {
  public:
    using Report = std::function<void(const std::string&)>;

    // Joins the thread; the owner asks it to stop first (stop_and_join).
    ~DeviceThread();

    // How long start() waits for the start sequence.
    std::chrono::milliseconds start_timeout{20000};

    // Runs `start_sequence`, then `loop`, on a new thread, and waits until
    // the sequence calls ready() or fails, at most start_timeout. Throws
    // varnel::Error with the failure's message, or "Il Perseus non risponde"
    // when the time passes. Only the first call does anything.
    void start(std::function<void()> start_sequence, std::function<void()> loop, Report report);
    // Called by the start sequence once the source is streaming.
    void ready() { ready_.set(); }
    // Message of the failure that ended the thread, if any.
    std::optional<std::string> error() const;
    // Waits until the thread has ended (after a stop, the stream is then
    // stopped and the receiver closed); true at once when it never ran.
    bool wait_closed(std::chrono::milliseconds timeout) const;
    // Calls `stop` (which queues the thread's stop) and joins the thread,
    // when it runs.
    void stop_and_join(const std::function<void()>& stop);

  private:
    void run(const std::function<void()>& start_sequence, const std::function<void()>& loop);
    // Nothing is stopped or closed here: the receiver stays as the failure
    // left it.
    void fail(const std::string& message);

    Report report_;
    Event ready_;
    Event closed_;  // set when the thread ends, whichever way
    mutable std::mutex error_m_;
    std::optional<std::string> error_;  // error_m_; written before ready_ is set
    bool started_ = false;              // caller of start()
    std::thread thread_;
};

}  // namespace varnel
