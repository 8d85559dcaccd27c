#pragma once
// For the tests of the live sources against the simulated receiver
// libraries: a private copy of their folder, the switches they read from the
// environment, their call trace, and a recorder of what a source reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sources/iq.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace varnel::test {

// The lines of the stand-ins' call trace (none when there is no trace yet),
// with the CR of a CR LF line end dropped.
inline std::vector<std::string> trace_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::string text;
    try {
        text = read_file(path);
    } catch (const std::exception&) {
        return lines;
    }
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

using namespace std::chrono_literals;

// The built folder of the simulated libraries, bitstreams and key file.
inline std::filesystem::path standin_dir() {
    return VARNEL_STANDIN_DIR;
}

// Sets environment switches for the stand-ins and removes them again.
class EnvVars {
  public:
    EnvVars() = default;
    EnvVars(std::initializer_list<std::pair<std::string, std::string>> vars) {
        for (const auto& [k, v] : vars) set(k, v);
    }
    ~EnvVars() {
        for (const auto& k : names_) unset_env(k);
    }
    EnvVars(const EnvVars&) = delete;
    EnvVars& operator=(const EnvVars&) = delete;
    void set(const std::string& name, const std::string& value) {
        set_env(name, value);
        names_.push_back(name);
    }

  private:
    std::vector<std::string> names_;
};

// A copy of the stand-in folder that a test may damage, and the trace file
// the stand-ins write their calls to while it lives.
class StandinFolder {
  public:
    StandinFolder() : dir_("varnel-perseus") {
        for (const auto& e : std::filesystem::directory_iterator(standin_dir()))
            std::filesystem::copy_file(e.path(), dir_.path() / e.path().filename());
        env_.set("VARNEL_STANDIN_TRACE", trace_path().string());
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path trace_path() const { return io_.path() / "trace.txt"; }
    std::vector<std::string> trace() const { return trace_lines(trace_path()); }
    // Whether the trace holds these lines in this order (others between them).
    bool trace_has_in_order(const std::vector<std::string>& expected) const {
        auto lines = trace();
        auto it = lines.begin();
        for (const auto& e : expected) {
            it = std::find(it, lines.end(), e);
            if (it == lines.end()) return false;
            ++it;
        }
        return true;
    }
    std::string trace_text() const {
        std::string out;
        for (const auto& l : trace()) out += l + "\n";
        return out;
    }

  private:
    TempDir dir_;
    TempDir io_{"varnel-trace"};
    EnvVars env_;
};

// What a source reports through its three callbacks.
class Recorder {
  public:
    OnIq iq() {
        return [this](IqBlock&& b) {
            std::lock_guard<std::mutex> g(m_);
            ++blocks_;
            sizes_.push_back(b.size());
            float peak = 0.0f;
            for (const auto& v : b) peak = std::max({peak, std::abs(v.real()), std::abs(v.imag())});
            peaks_.push_back(peak);
            cv_.notify_all();
        };
    }
    OnStatus status() {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> g(m_);
            statuses_.push_back(s);
            cv_.notify_all();
        };
    }
    OnRate rate() {
        return [this](double fs, double center) {
            std::lock_guard<std::mutex> g(m_);
            rates_.emplace_back(fs, center);
            cv_.notify_all();
        };
    }

    std::vector<std::string> statuses() {
        std::lock_guard<std::mutex> g(m_);
        return statuses_;
    }
    std::vector<std::pair<double, double>> rates() {
        std::lock_guard<std::mutex> g(m_);
        return rates_;
    }
    std::size_t blocks() {
        std::lock_guard<std::mutex> g(m_);
        return blocks_;
    }
    std::vector<std::size_t> sizes() {
        std::lock_guard<std::mutex> g(m_);
        return sizes_;
    }
    // Largest |I| or |Q| of each block.
    std::vector<float> peaks() {
        std::lock_guard<std::mutex> g(m_);
        return peaks_;
    }
    std::size_t count(const std::string& status) {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<std::size_t>(std::count(statuses_.begin(), statuses_.end(), status));
    }
    std::string all_statuses() {
        std::string out;
        for (const auto& s : statuses()) out += "  " + s + "\n";
        return out;
    }

    // Waits until the condition on the recorder holds; false on time-out.
    bool wait(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (cond()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock<std::mutex> g(m_);
            cv_.wait_for(g, 20ms);
        }
    }
    bool wait_status(const std::string& s, std::chrono::milliseconds timeout = 10s) {
        return wait([&] { return count(s) > 0; }, timeout);
    }
    bool wait_blocks(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        return wait([&] { return blocks() >= n; }, timeout);
    }
    bool wait_rates(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        return wait([&] { return rates().size() >= n; }, timeout);
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> statuses_;
    std::vector<std::pair<double, double>> rates_;
    std::size_t blocks_ = 0;
    std::vector<std::size_t> sizes_;
    std::vector<float> peaks_;
};

// The message of the error a call throws, or "(no error)".
template <class F>
std::string thrown_by(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// One way a live source's start fails: the stand-ins' switches, the damage
// done to the copy of their folder, and the message expected.
struct FailedStart {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void(const std::filesystem::path&)> damage;
    std::function<std::string(const std::filesystem::path&)> message;
    const char* last_ok_status = "";  // the status text before the failure, or ""
};

// Test names show the case's name rather than its bytes.
inline void PrintTo(const FailedStart& c, std::ostream* os) {
    *os << c.name;
}
inline std::string failed_start_name(const ::testing::TestParamInfo<FailedStart>& i) {
    return i.param.name;
}

// Starts the source that `make(folder, recorder)` builds on a damaged copy of
// the stand-in folder: the start throws the message, which is also the
// source's error and its last status text, after `last_ok_status` when given;
// `more` checks what else the recorder must (not) hold; the device thread ends.
template <class Make, class More>
void expect_failed_start(const FailedStart& f, Make&& make, More&& more) {
    StandinFolder folder;
    EnvVars env;
    for (const auto& [k, v] : f.env) env.set(k, v);
    if (f.damage) f.damage(folder.path());
    Recorder rec;
    auto src = make(folder.path(), rec);
    const std::string msg = f.message(folder.path());
    EXPECT_EQ(thrown_by([&] { src->start(); }), msg);
    EXPECT_EQ(src->device.error(), msg);
    auto st = rec.statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), msg) << "the failure is also a status text";
    if (*f.last_ok_status) {
        ASSERT_GE(st.size(), 2u);
        EXPECT_EQ(st[st.size() - 2], f.last_ok_status);
    }
    more(rec);
    EXPECT_TRUE(src->device.wait_closed(2s)) << "the device thread ends";
}

}  // namespace varnel::test
