#pragma once
// The bounded histories a new client receives first.
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace varnel {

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
