#pragma once
// Log lines that a client causes (a refused command, an answer to it), kept
// to a bounded rate per client address: the first few of a window whole,
// the rest counted and summed up in one line when the window ends. A client
// that floods the program with bad commands costs the log a few lines every
// ten seconds, however fast it sends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace varnel {

class LogLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t WHOLE = 3;                   // lines logged whole per window
    static constexpr auto WINDOW = std::chrono::seconds(10);  // per address
    // The same line again within this time is counted, not logged.
    static constexpr auto SAME_LINE = std::chrono::seconds(1);
    // Addresses followed at once; beyond them the rest share one window,
    // so a scan of many addresses cannot grow the map without end.
    static constexpr std::size_t MAX_PEERS = 1024;

    // `summary` makes the closing line of a window from the count of lines
    // of that window and the address, e.g. "N comandi rifiutati da IP in 10 s".
    LogLimiter(std::function<void(const std::string&)> log,
               std::function<std::string(std::size_t count, const std::string& peer)> summary)
        : log_(std::move(log)), summary_(std::move(summary)) {}

    // One line caused by `peer` (any thread).
    void note(const std::string& peer, const std::string& line,
              Clock::time_point now = Clock::now());
    // Logs the summary of every window that has ended (any thread; the
    // program calls it every few seconds, note() on the way as well).
    void flush(Clock::time_point now = Clock::now());

  private:
    struct Window {
        Clock::time_point start;
        std::size_t count = 0;   // lines of this window, whole or not
        std::size_t logged = 0;  // lines logged whole
        std::string last;        // the last line logged whole
        Clock::time_point last_at;
    };
    void close_ended(Clock::time_point now);

    std::function<void(const std::string&)> log_;
    std::function<std::string(std::size_t, const std::string&)> summary_;
    std::mutex m_;  // note() on the event loop, flush() on the diagnostics thread
    std::map<std::string, Window> windows_;
};

}  // namespace varnel
