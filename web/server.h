#pragma once
// The HTTP and WebSocket server of the browser interface. It runs on the
// event-loop thread only; other threads reach it through Server::post, which
// queues a broadcast on the loop: the one way onto it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/types.h"
#include "web/asio.h"
#include "web/json.h"
#include "web/protocol.h"
#include "web/replay.h"

namespace varnel {

// A finished outgoing message: JSON text (sent as a text message) or bytes
// (sent as a binary message). Broadcasts share one immutable copy.
struct OutMessage {
    bool binary = false;
    std::string data;
};
using OutMessagePtr = std::shared_ptr<const OutMessage>;

// A JSON message serialised once, by the wire rules, on the calling thread.
OutMessagePtr text_out(const Json& message);
// Finished bytes (rows or audio message).
OutMessagePtr binary_out(std::string bytes);

// What the server needs from the application, handed over at construction.
struct ServerHooks {
    // The cfg message for a new client, built under the application's lock.
    std::function<Json()> welcome_cfg;
    // Copies of the histories, taken under the application's lock.
    std::function<std::vector<SharedRow>()> copy_rows;
    std::function<std::pair<std::vector<WordEvent>, std::vector<ListenEvent>>()> copy_events;
    // Carries out one client command object (already parsed JSON) from the
    // client at address `peer`. What it gives is sent to that client alone
    // (a refusal, an answer); throwing ends that client's connection silently.
    std::function<std::optional<Json>(const Json& command, const std::string& peer)> on_command;
    // Names under which the server may be reached besides IP literals and
    // "localhost": this machine's and the configured ones.
    std::vector<std::string> host_names;
    // Writes one line to the program's log (refused peers); may be empty.
    std::function<void(const std::string& line)> log;
    // Further messages for a new client, after its histories (may be unset).
    std::function<std::vector<Json>()> welcome_more;
    // Path of a resource file ("index.html", "logo.png").
    std::function<std::filesystem::path(const std::string& name)> res_path;
};

class Server {
  public:
    static constexpr std::size_t MAX_INCOMING = 1048576;  // bytes per client message
    static constexpr std::size_t SEND_LIMIT =
        4000000;  // unsent bytes before a client misses broadcasts
    // Answers to one client (refusals, history pieces) still go out above
    // SEND_LIMIT, so that a slow page learns why it was refused, but only
    // this much further: a client that asks and never reads is dropped
    // there, with a log line, instead of growing its queue.
    static constexpr std::size_t REPLY_ROOM = 1048576;
    // The same answer again within this time is not sent again.
    static constexpr auto SAME_REPLY = std::chrono::seconds(1);
    // History pieces ("storia") one client may ask per second, in a burst of
    // as many; a page asks one at a time, each after the last arrived.
    static constexpr double HISTORY_PIECES_PER_S = 20;
    // What all clients together may hold unsent: above it, broadcasts skip
    // (and an answer drops) every client holding more than FAIR_SHARE, so
    // many slow clients cannot together grow the program without end.
    static constexpr std::size_t TOTAL_SEND_LIMIT = 32000000;
    static constexpr std::size_t FAIR_SHARE = 1000000;
    // Open connections (plain HTTP and WebSocket alike), from one address
    // and in all; one more is answered "503" with the Italian reason.
    static constexpr std::size_t MAX_PER_ADDRESS = 16;
    static constexpr std::size_t MAX_CONNECTIONS = 64;
    // Refused connections waiting for their answer; beyond them a new
    // connection is closed at once, without a word.
    static constexpr std::size_t MAX_REFUSING = 64;
    static constexpr std::size_t REPLAY_ROWS = 200;                   // rows per history message
    static constexpr std::size_t HISTORY_ROWS = REPLAY_HISTORY_ROWS;  // the most a replay can hold
    // Peers whose refusal is logged; beyond that refusals go unlogged, so a
    // scan of many addresses cannot grow the log or this set without end.
    static constexpr std::size_t REFUSED_PEERS_LOGGED = 1024;

    Server(asio::io_context& loop, ServerHooks hooks);
    // Stops accepting and closes the client connections. Call it on the loop
    // thread or once the loop has stopped.
    ~Server();

    // Binds 0.0.0.0:port and starts accepting, and the same port on [::]
    // where the machine has IPv6 (a failure there is ignored). Throws
    // boost::system::system_error when the IPv4 port cannot be opened.
    void listen(std::uint16_t port);
    // Port actually bound (useful with port 0).
    std::uint16_t port() const;

    // Event-loop thread only: sends msg to every registered client, skipping
    // clients that hold more than SEND_LIMIT unsent bytes.
    void broadcast(OutMessagePtr msg);
    // Any thread: queues broadcast(msg) on the loop and returns at once.
    void post(OutMessagePtr msg);
    // Number of registered clients (event-loop thread only).
    std::size_t client_count() const;

    // Whether a client holding `queued_bytes` unsent bytes, while all
    // clients together hold `total_bytes`, misses a broadcast.
    static constexpr bool skips(std::size_t queued_bytes, std::size_t total_bytes = 0) {
        return queued_bytes > SEND_LIMIT ||
               (total_bytes > TOTAL_SEND_LIMIT && queued_bytes > FAIR_SHARE);
    }
    // Whether an answer of `size` bytes drops the client instead (see REPLY_ROOM).
    static constexpr bool drops(std::size_t queued_bytes, std::size_t size,
                                std::size_t total_bytes = 0) {
        return queued_bytes + size > SEND_LIMIT + REPLY_ROOM ||
               (total_bytes + size > TOTAL_SEND_LIMIT + REPLY_ROOM && queued_bytes > FAIR_SHARE);
    }
    // Unsent bytes of all clients together (event-loop thread only).
    std::size_t total_queued() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace varnel
