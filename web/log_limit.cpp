/*
 * Rations log lines by keeping a counting window per address in windows_, guarded by m_. note()
 * first closes ended windows, then logs the line or merely counts it; flush() only closes.
 */
#include "web/log_limit.h"

#include <vector>

namespace varnel {

namespace {
// The window that addresses beyond MAX_PEERS share.
const std::string OTHERS = "altri indirizzi";
}  // namespace

// The caller must hold m_, which stays locked while log_ runs.
void LogLimiter::close_ended(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start < WINDOW) {
            ++it;
            continue;
        }
        // A window whose lines were all logged whole ends without a summary.
        if (it->second.count > it->second.logged)
            lines.push_back(summary_(it->second.count, it->first));
        it = windows_.erase(it);
    }
    for (const auto& l : lines) log_(l);
}

void LogLimiter::note(const std::string& peer, const std::string& line, Clock::time_point now) {
    std::lock_guard<std::mutex> g(m_);
    close_ended(now);
    auto it = windows_.find(peer);
    if (it == windows_.end()) {
        // The shared window comes on top, so the map holds at most MAX_PEERS + 1 entries.
        const std::string& key = windows_.size() < MAX_PEERS ? peer : OTHERS;
        Window fresh;
        fresh.start = now;
        it = windows_.try_emplace(key, std::move(fresh)).first;
    }
    Window& w = it->second;
    ++w.count;
    if (w.logged >= WHOLE) return;
    if (w.logged > 0 && line == w.last && now - w.last_at < SAME_LINE) return;
    ++w.logged;
    w.last = line;
    w.last_at = now;
    log_(line);
}

void LogLimiter::flush(Clock::time_point now) {
    std::lock_guard<std::mutex> g(m_);
    close_ended(now);
}

}  // namespace varnel
