#pragma once
// The real rigctld with Hamlib's dummy radio on a loopback port, for the
// transceiver link's end-to-end tests and benchmark.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/poll.h"
#include "tests/support/program.h"
#include "web/asio.h"

namespace varnel::test {

// The first of the folders of PATH that holds `name`.
inline std::optional<std::filesystem::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::filesystem::path p = std::filesystem::path(rest.substr(0, colon)) / name;
        if (std::filesystem::exists(p)) return p;
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    return std::nullopt;
}

inline std::filesystem::path hamlib_tool(const std::string& name) {
    auto p = on_path(name);
    if (!p) throw std::runtime_error(name + " not found: scripts/setup installs libhamlib-utils");
    return *p;
}

// The Windows test programs run under Wine on the Linux machine that builds
// them, where rigctld is a Linux program they cannot start: there the link is
// checked against the fake daemon only. Elsewhere a missing rigctld fails.
#ifdef _WIN32
#define VARNEL_NEEDS_RIGCTLD() \
    GTEST_SKIP()               \
        << "no rigctld for Windows programs here: the link is checked against the fake daemon"
#else
#define VARNEL_NEEDS_RIGCTLD() (void)0
#endif

// rigctld with its dummy radio (model 1) on a loopback port.
struct Rigctld {
    explicit Rigctld(std::uint16_t p) : port(p) { start(); }
    // A port found free can be taken by a test running beside this one before
    // rigctld listens on it: rigctld then ends, and whatever holds the port
    // may answer. rigctld counts as up once it answers and is still running;
    // otherwise it starts again on another free port.
    void start() {
        std::string why;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) port = free_port();
            prog = std::make_unique<Program>(hamlib_tool("rigctld"));
            prog->start({"-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port)});
            const bool answered =
                poll_until([&] { return !prog->running() || ask("f").has_value(); }, 10s, 50ms);
            if (answered && prog->running()) return;
            why = prog->err();
            if (prog->running()) prog->kill();
        }
        throw std::runtime_error("rigctld did not start: " + why);
    }
    // One command on a connection of its own (rigctl's network model reads
    // the split TX of its own cache, so the daemon is asked directly): the
    // answer's `lines` lines, or nothing when it did not come.
    std::optional<std::string> ask(const std::string& command, int lines = 1) {
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        std::string buf;
        bool failed = false;
        sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                           [&](boost::system::error_code ec) {
                               if (ec) return void(failed = true);
                               asio::write(sock, asio::buffer(command + "\n"), ec);
                               if (ec) return void(failed = true);
                               read_lines(sock, buf, lines, failed);
                           });
        io.run_for(5s);
        if (failed || std::count(buf.begin(), buf.end(), '\n') < lines) return std::nullopt;
        return buf;
    }
    static void read_lines(asio::ip::tcp::socket& sock, std::string& buf, int lines, bool& failed) {
        auto chunk = std::make_shared<std::array<char, 512>>();
        sock.async_read_some(asio::buffer(*chunk),
                             [&, chunk](boost::system::error_code ec, std::size_t n) {
                                 if (ec) return void(failed = true);
                                 buf.append(chunk->data(), n);
                                 if (std::count(buf.begin(), buf.end(), '\n') < lines)
                                     read_lines(sock, buf, lines, failed);
                             });
    }
    std::uint16_t port;
    std::unique_ptr<Program> prog;
};

}  // namespace varnel::test
