#pragma once
// The real varnel playing a simulated recording on a free loopback port,
// with helpers to read its console, log and settings and to talk to it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace varnel::test {

// How many times longer a test waits for work of the programs it starts:
// under the emulator they run several times slower than natively. Only the
// waits grow, never what is expected of the programs.
inline int emulation_slowdown() {
    return under_emulator() ? 4 : 1;
}

// A recording made once per test program by varnel-sim and kept until the
// program ends.
inline std::filesystem::path sim_recording(const std::vector<std::string>& args,
                                           const std::string& name) {
    static TempDir store("varnel-e2e-rec");
    auto path = store / name;
    if (std::filesystem::exists(path)) return path;
    Program sim(*sim_exe());
    std::vector<std::string> all{"--out", path.string()};
    all.insert(all.end(), args.begin(), args.end());
    sim.start(all);
    auto rc = sim.wait_exit(120s * emulation_slowdown());
    if (!rc || *rc != 0) throw std::runtime_error("varnel-sim failed: " + sim.err());
    return path;
}

// 20 s at 96 kHz centred on 14025 kHz: a DX and a few callers.
inline std::filesystem::path default_recording() {
    return sim_recording({"--seconds", "20", "--rate", "96000", "--centro", "14025"}, "band96.wav");
}

class Playing {
  public:
    Playing() : prog(*varnel_exe(), res_dir()), port(free_port()) {}

    void write_settings(const std::string& json) {
        std::ofstream(prog.dir() / "varnel.json", std::ios::binary) << json;
    }

    // Starts varnel with `args` plus --no-browser and the port, and waits for
    // its start line.
    void start(std::vector<std::string> args) {
        args.insert(args.end(), {"--no-browser", "--porta", std::to_string(port)});
        prog.start(args);
        start_line = prog.wait_for_line(
            std::regex("^Varnel 1\\.1: apri http://localhost:" + std::to_string(port) +
                       "/(  \\(dal tablet: http://([0-9.]+):" + std::to_string(port) + "/\\))?$"),
            30s)[0];
    }

    std::string log() const { return read_file_or_empty(prog.dir() / "varnel.log"); }
    std::string settings_text() const { return read_file_or_empty(prog.dir() / "varnel.json"); }

    Program prog;
    std::uint16_t port;
    std::string start_line;
};

// Next JSON message of a type, skipping others; throws on time-out.
inline Json next_json(WsClient& ws, const std::string& type, Millis timeout = 10000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no " + type + " message in time");
        WsMessage m = ws.read(left);
        if (m.binary) continue;
        Json j = m.json();
        if (j.value("type", "") == type) return j;
    }
}

// Reads the welcome sequence (cfg, rows history, history ev) and returns the cfg.
inline Json read_welcome(WsClient& ws) {
    Json cfg = ws.read().json();
    for (;;) {
        WsMessage m = ws.read();
        if (!m.binary && m.json().value("type", "") == "ev") break;
    }
    return cfg;
}

// Reads the welcome sequence and returns the ready cfg. A page that connects
// after the start line but before the DSP thread has taken the recording's
// rate is welcomed with a cfg that is not ready yet; the ready one follows,
// amid the history or after it.
inline Json read_ready_welcome(WsClient& ws) {
    Json cfg = ws.read().json();
    for (;;) {
        WsMessage m = ws.read();
        if (m.binary) continue;
        Json j = m.json();
        const std::string type = j.value("type", "");
        if (type == "ev") break;
        if (type == "cfg") cfg = j;
    }
    if (!cfg.value("ready", false)) cfg = next_json(ws, "cfg");
    return cfg;
}

}  // namespace varnel::test
