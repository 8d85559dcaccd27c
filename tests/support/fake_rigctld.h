#pragma once
// A fake rigctld on a free loopback port, for the faults the real daemon
// never shows: errors, garbage, silence, hang-ups.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/asio.h"

namespace varnel::test {

// Listens on a free loopback port; each command line received is answered
// with what `answer` gives (sent as is; nothing for an empty answer).
// Closing the connection instead of answering: return CLOSE.
class FakeRigctld {
  public:
    static constexpr const char* CLOSE = "\x01close";
    using Answer = std::function<std::string(const std::string& command)>;

    explicit FakeRigctld(Answer a) : answer_(std::move(a)), acceptor_(io_) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeRigctld() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> commands() {
        std::lock_guard g(m_);
        return commands_;
    }
    int connections() {
        std::lock_guard g(m_);
        return connections_;
    }
    bool saw(const std::string& command) {
        for (const auto& c : commands())
            if (c == command) return true;
        return false;
    }

  private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
            {
                std::lock_guard g(m_);
                ++connections_;
            }
            asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
        }
    }
    asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
        std::string buf;
        try {
            for (;;) {
                auto n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n',
                                                         asio::use_awaitable);
                std::string line = buf.substr(0, n - 1);
                buf.erase(0, n);
                {
                    std::lock_guard g(m_);
                    commands_.push_back(line);
                }
                std::string a = answer_(line);
                if (a == CLOSE) co_return;
                if (!a.empty())
                    co_await asio::async_write(sock, asio::buffer(a), asio::use_awaitable);
            }
        } catch (...) {
        }
    }

    Answer answer_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> commands_;  // m_
    int connections_ = 0;                // m_
};

}  // namespace varnel::test
