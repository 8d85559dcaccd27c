#pragma once
// The thread-safe FIFO through which threads hand work to each other: the
// Hub's IQ and command queues, and each live source's device commands. It
// lives here because both app/ and sources/ use it and sources/ may see only
// platform/ and dsp/ types (dsp/ has no threads).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace varnel {

// Thread-safe FIFO. A bounded queue refuses a push when full; it never waits.
template <class T>
class BlockingQueue {
  public:
    explicit BlockingQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max())
        : capacity_(capacity) {}

    // False, with the value untouched, when the queue is full.
    bool try_push(T&& value) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (q_.size() >= capacity_) return false;
            q_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    // Overwrites the newest queued value for which `same` holds, looking back
    // from the newest and no further than one for which `barrier` holds;
    // without such a value it pushes as try_push does, or, when not
    // `bounded`, even past the capacity (for what must never be lost and is
    // bounded by its own producer).
    template <class Same, class Barrier>
    bool push_merged(T&& value, Same same, Barrier barrier, bool bounded = true) {
        {
            std::lock_guard<std::mutex> g(m_);
            for (auto it = q_.rbegin(); it != q_.rend() && !barrier(*it); ++it) {
                if (same(*it)) {
                    *it = std::move(value);
                    return true;
                }
            }
            if (bounded && q_.size() >= capacity_) return false;
            q_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    std::optional<T> try_pop() {
        std::lock_guard<std::mutex> g(m_);
        return pop_locked();
    }

    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, timeout, [&] { return !q_.empty(); });
        return pop_locked();
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> g(m_);
        return q_.size();
    }

    std::size_t capacity() const { return capacity_; }

  private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        std::optional<T> v(std::move(q_.front()));
        q_.pop_front();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

}  // namespace varnel
