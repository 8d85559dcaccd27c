#pragma once
// The queues and bounded histories through which the Hub's threads meet.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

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

// FIFO that keeps the newest `capacity` entries: a full one drops its oldest.
// Not synchronised: the Hub guards its histories with its own lock.
template <class T>
class History {
public:
    explicit History(std::size_t capacity) : capacity_(capacity) {}

    void push(T value) {
        if (d_.size() == capacity_) d_.pop_front();
        d_.push_back(std::move(value));
    }
    void clear() { d_.clear(); }
    std::size_t size() const { return d_.size(); }
    bool empty() const { return d_.empty(); }
    std::vector<T> copy() const { return std::vector<T>(d_.begin(), d_.end()); }
    const std::deque<T>& items() const { return d_; }

private:
    std::size_t capacity_;
    std::deque<T> d_;
};

}  // namespace varnel
