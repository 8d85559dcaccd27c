#pragma once
// The real varnel started without a recording, pointed at the simulated
// receiver libraries, on a free loopback port; and reading its messages,
// log, settings and the stand-ins' call trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sources/live_support.h"
#include "tests/support/net.h"
#include "tests/support/poll.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace varnel::test {

inline std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

class LiveProgram {
  public:
    LiveProgram() : prog_(*varnel_exe(), res_dir()), port_(free_port()) {}

    // Starts varnel with --no-browser, the port, and `args`; the stand-ins'
    // switches are set for the child only.
    void start(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
        EnvVars vars;
        vars.set("VARNEL_STANDIN_TRACE", trace_path().string());
        for (const auto& [k, v] : env) vars.set(k, v);
        std::vector<std::string> all{"--no-browser", "--porta", std::to_string(port_)};
        all.insert(all.end(), args.begin(), args.end());
        prog_.start(all);
    }
    // Pointed at the built stand-in folder.
    void start_on_standins(std::vector<std::string> args = {},
                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
        args.insert(args.begin(), {"--cartella", standin_dir().string()});
        start(args, env);
    }

    // Waits for the start line, which comes once the source has started or failed.
    void wait_started(std::chrono::milliseconds timeout = 40s) {
        prog_.wait_for_line(
            std::regex("apri " + regex_escape("http://localhost:" + std::to_string(port_) + "/")),
            timeout);
    }
    // Waits for a log entry (a console line "HH:MM:SS text").
    void wait_log(const std::string& text, std::chrono::milliseconds timeout = 15s) {
        prog_.wait_for_line(std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2} " + regex_escape(text) + "$"),
                            timeout);
    }
    // Log entries, without their time stamps.
    std::vector<std::string> log_entries() {
        std::vector<std::string> out;
        std::istringstream in(prog_.out());
        static const std::regex entry("^[0-9]{2}:[0-9]{2}:[0-9]{2} (.*)$");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, entry)) out.push_back(m[1]);
        }
        return out;
    }
    std::size_t log_count(const std::string& text) {
        auto e = log_entries();
        return static_cast<std::size_t>(std::count(e.begin(), e.end(), text));
    }

    Json settings() {
        try {
            return Json::parse(read_file(prog_.dir() / "varnel.json"));
        } catch (const std::exception&) {
            return Json::object();
        }
    }
    // Waits until the settings satisfy the condition.
    bool wait_settings(const std::function<bool(const Json&)>& cond,
                       std::chrono::milliseconds timeout = 5s) {
        return poll_until([&] { return cond(settings()); }, timeout, 50ms);
    }

    std::filesystem::path trace_path() const { return io_.path() / "trace.txt"; }
    std::vector<std::string> trace() const { return trace_lines(trace_path()); }

    std::uint16_t port() const { return port_; }
    Program& prog() { return prog_; }
    std::string output() { return prog_.out() + prog_.err(); }

  private:
    Program prog_;
    std::uint16_t port_;
    TempDir io_{"varnel-live"};
};

// Reads until a JSON message of this type satisfies the condition; every
// message read on the way goes to `seen` when given. Fails the test on time-out.
inline Json wait_json(WsClient& ws, const std::string& type,
                      const std::function<bool(const Json&)>& cond,
                      std::chrono::milliseconds timeout = 15s,
                      std::vector<WsMessage>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto m = ws.try_read(std::max(left, 1ms));
        if (!m) break;
        if (seen) seen->push_back(*m);
        if (m->binary) continue;
        Json j = m->json();
        if (j.value("type", "") == type && cond(j)) return j;
    }
    ADD_FAILURE() << "no " << type << " message as expected in time";
    return Json();
}

inline Json wait_status_text(WsClient& ws, const std::string& text,
                             std::chrono::milliseconds timeout = 15s) {
    return wait_json(
        ws, "status", [&](const Json& j) { return j.value("text", "") == text; }, timeout);
}

// Waits for rows of `nbins` levels and decoded words from the simulated
// pile-up of a live receiver.
inline void expect_rows_and_words(WsClient& ws, LiveProgram& p, std::uint32_t nbins) {
    std::size_t rows = 0;
    bool words = false;
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (!(rows > 100 && words) && std::chrono::steady_clock::now() < deadline) {
        auto m = ws.try_read(1s);
        if (!m) continue;
        if (m->binary && m->kind() == 1) {
            auto r = parse_rows(m->data);
            EXPECT_EQ(r.width, nbins);
            rows += r.count;
        } else if (!m->binary) {
            Json j = m->json();
            if (j["type"] == "ev" && !j["words"].empty()) words = true;
        }
    }
    EXPECT_GT(rows, 100u) << "waterfall rows";
    EXPECT_TRUE(words) << "decoded words\n" << p.output();
}

}  // namespace varnel::test
