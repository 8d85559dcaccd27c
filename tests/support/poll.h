#pragma once
// Waiting for something another thread or process does: the condition is
// polled until it holds, never guessed with a sleep of its own.
#include <chrono>
#include <thread>

namespace varnel::test {

// Polls `cond` every `every` until it holds or `timeout` has passed; true
// when it held. It is asked once more at the deadline, so a condition met
// during the last pause still counts.
template <class Cond>
bool poll_until(Cond&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

}  // namespace varnel::test
