/*
 * Runs a receiver's start sequence and then its loop on one thread, while the caller of start()
 * blocks until the sequence reports ready or something throws. Two one-shot events carry the news
 * across: one ends that wait, the other marks the end of the thread. A failure is stored first,
 * reported next, and only then released to the waiter.
 */
#include "sources/device_thread.h"

#include "platform/error.h"

namespace varnel {

void Event::set() {
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
    }
    cv_.notify_all();
}

bool Event::is_set() const {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

bool Event::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(m_);
    // The predicate lets an event set before the wait return at once, and ignores spurious
    // wake-ups.
    return cv_.wait_for(g, timeout, [&] { return set_; });
}

DeviceThread::~DeviceThread() {
    if (thread_.joinable()) thread_.join();
}

void DeviceThread::start(std::function<void()> start_sequence, std::function<void()> loop,
                         Report report) {
    if (started_) return;
    started_ = true;
    report_ = std::move(report);
    thread_ =
        std::thread([this, s = std::move(start_sequence), l = std::move(loop)] { run(s, l); });
    if (!ready_.wait_for(start_timeout)) throw Error("Il Perseus non risponde");
    if (auto e = error()) throw Error(*e);
}

void DeviceThread::run(const std::function<void()>& start_sequence,
                       const std::function<void()>& loop) {
    struct Closed {
        Event& e;
        ~Closed() { e.set(); }
    } closed{closed_};
    for (const auto* step : {&start_sequence, &loop}) {
        try {
            (*step)();
        } catch (const std::exception& e) {
            fail(e.what());
            return;
        } catch (...) {
            fail("Errore sconosciuto del ricevitore");
            return;
        }
    }
}

void DeviceThread::fail(const std::string& message) {
    {
        std::lock_guard<std::mutex> g(error_m_);
        error_ = message;
    }
    // Called outside the lock, so the callback may itself call error().
    report_(message);
    ready_.set();
}

std::optional<std::string> DeviceThread::error() const {
    std::lock_guard<std::mutex> g(error_m_);
    return error_;
}

bool DeviceThread::wait_closed(std::chrono::milliseconds timeout) const {
    return !started_ || closed_.wait_for(timeout);
}

void DeviceThread::stop_and_join(const std::function<void()>& stop) {
    // Not joinable before start() or after an earlier join, so a second call leaves `stop`
    // uncalled.
    if (!thread_.joinable()) return;
    stop();
    thread_.join();
}

}  // namespace varnel
