#pragma once
// Clients for tests: a free loopback port, a one-shot HTTP request, a
// synchronous WebSocket client with time-outs, and parsers of the binary
// messages. Everything talks to 127.0.0.1 only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/json.h"

namespace varnel::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A TCP port that was free on every interface a moment ago.
std::uint16_t free_port();

struct HttpResult {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    // Value of the first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// GET 127.0.0.1:port target with "Connection: close" and the extra headers;
// throws std::runtime_error on a connection failure or time-out.
HttpResult http_get(std::uint16_t port, const std::string& target, const HeaderList& extra = {},
                    Millis timeout = 5000ms);

// Thrown by WsClient when the server has ended the connection.
struct WsClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown by WsClient::read when nothing arrives in time.
struct WsTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct WsMessage {
    bool binary = false;
    std::string data;
    // The text parsed as JSON; throws when it is not JSON.
    Json json() const;
    // First byte of a binary message (1 rows, 2 audio), 0 for text.
    int kind() const;
};

class WsClient {
  public:
    struct Options {
        std::string target = "/ws";
        // SO_RCVBUF set before connecting (0: the system's). A small value
        // makes the server's unsent bytes pile up quickly once the client
        // stops reading.
        int receive_buffer = 0;
        Millis timeout = 5000ms;  // connect and handshake
        // Host header of the upgrade (empty: "127.0.0.1:port") and further
        // headers (an Origin, as a browser sends it).
        std::string host = {};
        HeaderList headers = {};
    };

    // Connects to 127.0.0.1:port and upgrades; throws std::runtime_error.
    explicit WsClient(std::uint16_t port);
    WsClient(std::uint16_t port, Options options);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Next message. Throws WsTimeout when none comes in time (the client stays
    // usable) and WsClosed when the connection has ended.
    WsMessage read(Millis timeout = 5000ms);
    // As read, but nothing on time-out.
    std::optional<WsMessage> try_read(Millis timeout);
    // Reads and drops messages until the server ends the connection; true
    // when it did within the time-out.
    bool wait_closed(Millis timeout = 5000ms);

    void send_text(std::string_view text, Millis timeout = 5000ms);
    void send_binary(std::string_view bytes, Millis timeout = 5000ms);
    // Closing handshake, bounded by the time-out; never throws.
    void close(Millis timeout = 2000ms);

    // Not reading is simply not calling read: nothing is taken from the
    // socket in between, so the server's bytes back up.
    bool is_open() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Rows message (kind 1) taken apart; throws std::runtime_error when the bytes
// do not have its layout.
struct RowsMessage {
    double t0 = 0.0;
    std::uint32_t count = 0;
    std::uint32_t width = 0;
    std::vector<std::uint8_t> levels;  // count * width
    std::span<const std::uint8_t> row(std::size_t i) const {
        return std::span<const std::uint8_t>(levels).subspan(i * width, width);
    }
    // Stream time of the last row (s); rows are 0.01 s apart.
    double last_t() const { return t0 + 0.01 * (static_cast<double>(count) - 1.0); }
};
RowsMessage parse_rows(std::string_view bytes);

// The next rows message, the others read past; nothing when none comes
// within the time-out.
std::optional<RowsMessage> next_rows(WsClient& ws, Millis timeout = 5000ms);

// Samples of an audio message (kind 2); throws std::runtime_error when the
// bytes do not have its layout (kind, eight zero bytes, int16 pairs).
std::vector<std::int16_t> parse_audio(std::string_view bytes);

}  // namespace varnel::test
