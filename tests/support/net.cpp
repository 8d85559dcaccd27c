/*
 * Turns the asynchronous calls of Asio and Beast into blocking ones with time-outs, and takes the
 * binary messages apart. No thread runs in the background: a WsClient owns its io_context, and
 * handlers run only while one of its methods drives that context through run_until. A message goes
 * from the one outstanding read in Impl through try_read, on which read, wait_closed and next_rows
 * are built, and then to the parsers. Once `ended` is set, reads and writes throw WsClosed.
 * http_get instead runs a context of its own until no work is left and leaves the time-outs to the
 * stream.
 */
#include "tests/support/net.h"

#include <cstring>
#include <exception>

#include <boost/beast/websocket.hpp>

#include "web/asio.h"

namespace varnel::test {

namespace {

using tcp = asio::ip::tcp;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// The unsigned char casts matter: std::tolower is undefined for negative values, which a plain
// char can hold.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Runs handlers until done() holds or the deadline passes; false on time-out.
template <class Done>
bool run_until(asio::io_context& ioc, Done done, Clock::time_point deadline) {
    // A context that ran out of work stays stopped and would run nothing more until restarted.
    if (ioc.stopped()) ioc.restart();
    // One handler at a time, with done() checked between them. A handler of another operation,
    // such as a read finishing during a write, also counts as a step and the loop goes on. False
    // can come before the deadline, when the context has no work left that could make done() true.
    while (!done()) {
        if (ioc.run_one_until(deadline) == 0) {
            if (done()) break;
            if (Clock::now() >= deadline || ioc.stopped()) return false;
        }
    }
    return true;
}

}  // namespace

std::uint16_t free_port() {
    asio::io_context ioc;
    // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
    // caller to bind.
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::any(), 0));
    return acc.local_endpoint().port();
}

std::optional<std::string> HttpResult::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HttpResult http_get(std::uint16_t port, const std::string& target, const HeaderList& extra,
                    Millis timeout) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    HttpResult result;
    beast::error_code failure;
    // Set only when the connect fails; a successful connect leaves it false.
    bool finished = false;

    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&](beast::error_code ec) {
                             if (ec) {
                                 failure = ec;
                                 finished = true;
                             }
                         });
    ioc.run();
    if (finished) throw std::runtime_error("http_get connect: " + failure.message());

    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    // set replaces a field of the same name, so an extra header can override Host or Connection,
    // and of a repeated name the last value stays.
    for (const auto& [k, v] : extra) req.set(k, v);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);

    // Starts the time afresh for the request and response together, so the whole call can take
    // about twice the time-out.
    stream.expires_after(timeout);
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) {
            failure = ec;
            return;
        }
        // Started inside the write handler, so the context still has work and the run below
        // returns only after the response or an error.
        http::async_read(stream, buffer, parser,
                         [&](beast::error_code ec2, std::size_t) { failure = ec2; });
    });
    // The connect phase left the context stopped; without this the next run would return at once.
    ioc.restart();
    ioc.run();
    if (failure) throw std::runtime_error("http_get " + target + ": " + failure.message());

    auto& res = parser.get();
    result.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
        result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    result.body = res.body();
    return result;
}

Json WsMessage::json() const {
    return Json::parse(data);
}

int WsMessage::kind() const {
    // An empty binary message also gives 0. The cast keeps bytes from 0x80 up positive: 0x80 gives
    // 128, not -128.
    return binary && !data.empty() ? static_cast<unsigned char>(data[0]) : 0;
}

// What the handlers work on. The context is declared before the stream, so it is destroyed after
// the stream that uses it.
struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    bool reading = false;  // an async_read is pending or its result is waiting
    bool read_done = false;
    beast::error_code read_error;
    bool ended = false;

    // The handler only records the outcome; try_read collects it later, perhaps after several
    // calls. Call it only while `reading` is false, since a stream allows one read at a time.
    void start_read() {
        reading = true;
        read_done = false;
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            read_error = ec;
            read_done = true;
        });
    }

    void write(std::string_view bytes, bool binary, Millis timeout) {
        if (ended) throw WsClosed("connection ended");
        ws.binary(binary);
        bool done = false;
        beast::error_code error;
        ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                       [&](beast::error_code ec, std::size_t) {
                           error = ec;
                           done = true;
                       });
        if (!run_until(
                ioc, [&] { return done; }, Clock::now() + timeout)) {
            // The pending write still refers to the caller's bytes and to the locals here. Closing
            // the socket makes it finish with an error, and the second wait lets its handler run
            // before they go.
            beast::error_code ignored;
            beast::get_lowest_layer(ws).close(ignored);
            run_until(
                ioc, [&] { return done; }, Clock::now() + 1s);
            ended = true;
            throw WsTimeout("write timed out");
        }
        if (error) {
            ended = true;
            throw WsClosed("write failed: " + error.message());
        }
    }
};

WsClient::WsClient(std::uint16_t port) : WsClient(port, Options{}) {}

WsClient::WsClient(std::uint16_t port, Options options) : impl_(std::make_unique<Impl>()) {
    auto& sock = beast::get_lowest_layer(impl_->ws);
    // Opened by hand so that the receive buffer can be set before connecting, when TCP settles its
    // window scaling.
    sock.open(tcp::v4());
    if (options.receive_buffer > 0)
        sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
    // One deadline covers both the connect and the handshake.
    auto deadline = Clock::now() + options.timeout;
    bool done = false;
    beast::error_code error;
    sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                       [&](beast::error_code ec) {
                           error = ec;
                           done = true;
                       });
    if (!run_until(
            impl_->ioc, [&] { return done; }, deadline) ||
        error)
        throw std::runtime_error("WebSocket connect failed: " +
                                 (error ? error.message() : std::string("timeout")));
    done = false;
    impl_->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    impl_->ws.read_message_max(64 * 1024 * 1024);
    if (!options.headers.empty()) {
        impl_->ws.set_option(
            websocket::stream_base::decorator([h = options.headers](websocket::request_type& req) {
                for (const auto& [k, v] : h) req.set(k, v);
            }));
    }
    const std::string host =
        options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
    impl_->ws.async_handshake(host, options.target, [&](beast::error_code ec) {
        error = ec;
        done = true;
    });
    if (!run_until(
            impl_->ioc, [&] { return done; }, deadline) ||
        error)
        throw std::runtime_error("WebSocket handshake failed: " +
                                 (error ? error.message() : std::string("timeout")));
}

// Drops the connection without a closing handshake; call close first for an orderly end.
WsClient::~WsClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).close(ignored);
    // Let a pending read finish with its error before the stream goes.
    run_until(
        impl_->ioc, [&] { return !impl_->reading || impl_->read_done; }, Clock::now() + 1s);
}

std::optional<WsMessage> WsClient::try_read(Millis timeout) {
    auto& d = *impl_;
    if (d.ended) throw WsClosed("connection ended");
    if (!d.reading) d.start_read();
    // On a time-out the read stays pending and `reading` stays true, so the next call waits for
    // the same read and no message is lost.
    if (!run_until(
            d.ioc, [&] { return d.read_done; }, Clock::now() + timeout))
        return std::nullopt;
    d.reading = false;
    if (d.read_error) {
        d.ended = true;
        throw WsClosed("connection ended: " + d.read_error.message());
    }
    WsMessage m;
    m.binary = d.ws.got_binary();
    m.data = beast::buffers_to_string(d.buffer.data());
    // Without this the next message would be appended to this one.
    d.buffer.consume(d.buffer.size());
    return m;
}

WsMessage WsClient::read(Millis timeout) {
    if (auto m = try_read(timeout)) return std::move(*m);
    throw WsTimeout("no message within " + std::to_string(timeout.count()) + " ms");
}

bool WsClient::wait_closed(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    try {
        for (;;) {
            // Each read gets only the time still left, so a steady flow of messages cannot stretch
            // the wait.
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left <= 0ms) return false;
            if (!try_read(left)) return false;
        }
    } catch (const WsClosed&) {
        // Here the exception is the awaited result; a connection that had already ended gives true
        // at once.
        return true;
    }
}

void WsClient::send_text(std::string_view text, Millis timeout) {
    impl_->write(text, false, timeout);
}

void WsClient::send_binary(std::string_view bytes, Millis timeout) {
    impl_->write(bytes, true, timeout);
}

void WsClient::close(Millis timeout) {
    auto& d = *impl_;
    if (d.ended) return;
    bool done = false;
    // The error is ignored, as the connection counts as ended whatever the outcome.
    d.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    if (!run_until(
            d.ioc, [&] { return done; }, Clock::now() + timeout)) {
        beast::error_code ignored;
        beast::get_lowest_layer(d.ws).close(ignored);
        run_until(
            d.ioc, [&] { return done; }, Clock::now() + 1s);
    }
    d.ended = true;
}

bool WsClient::is_open() const {
    return !impl_->ended && impl_->ws.is_open();
}

// Layout: kind in byte 0, t0 in 1 to 8, count in 9 to 12, width in 13 to 16, then the levels.
// Numbers are little-endian, so the loops start at the highest byte: 02 01 00 00 gives 258.
RowsMessage parse_rows(std::string_view bytes) {
    if (bytes.size() < 17 || bytes[0] != 1) throw std::runtime_error("not a rows message");
    auto u32 = [&](size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[1 + i]);
    RowsMessage m;
    std::memcpy(&m.t0, &bits, sizeof bits);
    m.count = u32(9);
    m.width = u32(13);
    // Two rows of width 3 need 17 + 6 = 23 bytes. The product is taken in 64 bits, as 65536 *
    // 65536 would wrap to 0 in 32.
    if (bytes.size() != 17 + std::uint64_t{m.count} * m.width)
        throw std::runtime_error("rows message length does not match its count and width");
    m.levels.assign(bytes.begin() + 17, bytes.end());
    return m;
}

std::optional<RowsMessage> next_rows(WsClient& ws, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= 0ms) return std::nullopt;
        auto m = ws.try_read(left);
        if (!m) return std::nullopt;
        // A malformed rows message throws from parse_rows instead of being passed over, and
        // WsClosed from try_read also reaches the caller.
        if (m->binary && m->kind() == 1) return parse_rows(m->data);
    }
}

std::vector<std::int16_t> parse_audio(std::string_view bytes) {
    // After the 9 header bytes the rest must be whole 16-bit samples: 13 bytes hold two, 12 are
    // refused, and 9 give an empty result.
    if (bytes.size() < 9 || bytes[0] != 2 || (bytes.size() - 9) % 2 != 0)
        throw std::runtime_error("not an audio message");
    for (size_t i = 1; i < 9; ++i)
        if (bytes[i] != 0) throw std::runtime_error("audio message time bytes are not zero");
    std::vector<std::int16_t> out((bytes.size() - 9) / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        auto lo = static_cast<unsigned char>(bytes[9 + 2 * i]);
        auto hi = static_cast<unsigned char>(bytes[10 + 2 * i]);
        // Low byte first; going through uint16_t keeps the bit pattern, so FF FF becomes 65535 and
        // then -1.
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return out;
}

}  // namespace varnel::test
