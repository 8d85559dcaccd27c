#include "web/server.h"

// g++ 12 inlines Asio's recycling operator new/delete of coroutine frames and
// then mistakes the pair for a mismatch: a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string_view>

#include "platform/error.h"
#include "web/access.h"
#include "web/log_limit.h"
#include "web/protocol.h"

namespace varnel {

namespace {

using tcp = asio::ip::tcp;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

// A browser sends a request line and headers; nothing we serve takes a body.
constexpr std::size_t HTTP_BODY_LIMIT = 64 * 1024;
constexpr std::size_t HTTP_HEADER_LIMIT = 16 * 1024;
// A connection that opens and then sends no request does not hold its
// coroutine for ever.
constexpr auto HTTP_READ_TIMEOUT = std::chrono::seconds(30);
// A connection beyond the limits gets this long to send its request and take
// the refusal.
constexpr auto BUSY_READ_TIMEOUT = std::chrono::seconds(5);
constexpr const char* SERVER_NAME = "Varnel";

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

struct HttpAnswer {
    http::status status = http::status::ok;
    std::vector<std::pair<http::field, const char*>> headers;
    std::string body;
};

// The plain-HTTP table. Nothing for "/ws", which goes on to the upgrade.
// Throws when "index.html" cannot be read.
std::optional<HttpAnswer> http_answer(std::string_view target, const ServerHooks& hooks) {
    if (target == "/ws") return std::nullopt;
    HttpAnswer a;
    if (target == "/" || target == "/index.html") {
        auto page = read_file(hooks.res_path("index.html"));
        if (!page) throw Error("index.html non leggibile");
        a.headers = {{http::field::content_type, "text/html; charset=utf-8"},
                     {http::field::cache_control, "no-store"}};
        a.body = std::move(*page);
    } else if (target == "/logo.png" || target == "/favicon.ico") {
        if (auto logo = read_file(hooks.res_path("logo.png"))) {
            a.headers = {{http::field::content_type, "image/png"},
                         {http::field::cache_control, "max-age=86400"}};
            a.body = std::move(*logo);
        } else {
            a.status = http::status::no_content;
        }
    } else {
        a.status = http::status::not_found;
        a.headers = {{http::field::content_type, "text/plain"}};
        a.body = "non trovato";
    }
    return a;
}

// `head`: the answer to a HEAD request, its headers (the length included)
// without the body.
http::response<http::string_body> make_response(const HttpAnswer& a, unsigned version,
                                                bool keep_alive, bool head = false) {
    http::response<http::string_body> res{a.status, version};
    res.set(http::field::server, SERVER_NAME);
    // No other site may show our pages inside a frame of its own, where a
    // click meant for it could land on our buttons.
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
    for (const auto& [name, value] : a.headers) res.set(name, value);
    res.body() = a.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (head) res.body().clear();
    return res;
}

http::response<http::string_body> forbidden_response(unsigned version) {
    HttpAnswer a;
    a.status = http::status::forbidden;
    a.headers = {{http::field::content_type, "text/plain; charset=utf-8"}};
    a.body = "accesso negato";
    return make_response(a, version, false);
}

http::response<http::string_body> failure_response(unsigned version) {
    HttpAnswer a;
    a.status = http::status::internal_server_error;
    a.headers = {{http::field::content_type, "text/plain; charset=utf-8"}};
    a.body = "errore interno del server";
    return make_response(a, version, false);
}

http::response<http::string_body> refused_upgrade(unsigned version, const std::string& why) {
    HttpAnswer a;
    a.status = http::status::bad_request;
    a.headers = {{http::field::content_type, "text/plain; charset=utf-8"}};
    a.body = why;
    return make_response(a, version, false);
}

// The latest stream time a "storia" command may name, s: some 30 years.
constexpr double HISTORY_PIECE_MAX_S = 1e9;

}  // namespace

OutMessagePtr text_out(const Json& message) {
    return std::make_shared<const OutMessage>(OutMessage{false, dump_wire(message)});
}

OutMessagePtr binary_out(std::string bytes) {
    return std::make_shared<const OutMessage>(OutMessage{true, std::move(bytes)});
}

// One upgraded client. Beast allows one write in flight, so every message for
// the client (welcome and broadcasts alike) goes through `queue`, whose byte
// count is what the send limit looks at.
struct Connection {
    using Done = std::function<void(beast::error_code)>;
    struct Item {
        OutMessagePtr msg;
        Done done;  // set only for the welcome messages, whose sender waits
    };

    Connection(beast::tcp_stream&& stream, std::string address)
        : ws(std::move(stream)), peer(std::move(address)) {}

    websocket::stream<beast::tcp_stream> ws;
    std::string peer;              // the client's address, for the log
    std::deque<Item> queue;        // front is in flight while `writing`
    std::size_t queued_bytes = 0;  // payload bytes in `queue`, the one in flight included
    bool writing = false;
    bool broken = false;  // a send failed or the handler ended: nothing more goes out
    // The last text answer sent, so that the same one is not sent again at once.
    std::string last_reply;
    std::chrono::steady_clock::time_point last_reply_at{};
    // History pieces this client may still ask now (refilled over time).
    double history_tokens = Server::HISTORY_PIECES_PER_S;
    std::chrono::steady_clock::time_point history_at{};
};

struct Server::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& l, ServerHooks h)
        : loop(l),
          hooks(std::move(h)),
          acceptor(l),
          acceptor6(l),
          conn_log(
              [this](const std::string& line) {
                  if (hooks.log) hooks.log(line);
              },
              [](std::size_t n, const std::string& peer) {
                  return std::to_string(n) + " connessioni di " + peer +
                         " chiuse o rifiutate in 10 s";
              }) {}

    asio::io_context& loop;
    ServerHooks hooks;
    tcp::acceptor acceptor;
    tcp::acceptor acceptor6;  // the same port on IPv6, where the machine has it
    std::uint16_t bound_port = 0;
    std::vector<std::shared_ptr<Connection>> clients;
    std::set<std::string> refused_peers;                  // addresses whose refusal was logged
    std::size_t total_queued = 0;                         // unsent bytes of all clients together
    std::map<std::string, std::size_t> open_per_address;  // connections open now
    std::size_t open_total = 0;
    std::size_t refusing = 0;  // connections refused, their answer still going out
    LogLimiter conn_log;       // clients dropped or turned away, per address

    // Holds one place among the open connections while a session lives.
    struct Place {
        std::shared_ptr<Impl> impl;
        std::string address;
        Place(std::shared_ptr<Impl> i, std::string a) : impl(std::move(i)), address(std::move(a)) {
            ++impl->open_per_address[address];
            ++impl->open_total;
        }
        ~Place() {
            auto it = impl->open_per_address.find(address);
            if (it != impl->open_per_address.end() && --it->second == 0)
                impl->open_per_address.erase(it);
            --impl->open_total;
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
    };

    void remove(const std::shared_ptr<Connection>& c) {
        clients.erase(std::remove(clients.begin(), clients.end(), c), clients.end());
    }

    // Queues msg; never completes anything inline and never touches
    // `clients`, so broadcast can walk the set while it calls this.
    void send(const std::shared_ptr<Connection>& c, OutMessagePtr msg, Connection::Done done) {
        c->queued_bytes += msg->data.size();
        total_queued += msg->data.size();
        c->queue.push_back({std::move(msg), std::move(done)});
        if (!c->writing) write_next(c);
    }

    void write_next(const std::shared_ptr<Connection>& c) {
        c->writing = true;
        const OutMessage& m = *c->queue.front().msg;
        c->ws.binary(m.binary);
        c->ws.async_write(asio::buffer(m.data),
                          [self = shared_from_this(), c](beast::error_code ec, std::size_t) {
                              self->wrote(c, ec);
                          });
    }

    void wrote(const std::shared_ptr<Connection>& c, beast::error_code ec) {
        Connection::Item item = std::move(c->queue.front());
        c->queue.pop_front();
        c->queued_bytes -= item.msg->data.size();
        total_queued -= item.msg->data.size();
        c->writing = false;
        if (ec) {
            // The connection stays open: its handler ends when the read fails.
            c->broken = true;
            remove(c);
        }
        if (c->broken) {
            // Nothing more goes out; whoever waits for a queued message learns.
            auto rest = std::move(c->queue);
            c->queue.clear();
            total_queued -= c->queued_bytes;
            c->queued_bytes = 0;
            if (item.done) item.done(ec ? ec : asio::error::operation_aborted);
            for (auto& r : rest)
                if (r.done) r.done(asio::error::operation_aborted);
            return;
        }
        if (item.done) item.done(ec);
        if (!c->queue.empty()) write_next(c);
    }

    // A welcome message the handler waits for; it lives in the queue item,
    // so the write completion never reaches into a coroutine frame.
    struct Waited {
        explicit Waited(asio::io_context& l) : signal(l, asio::steady_timer::time_point::max()) {}
        asio::steady_timer signal;
        beast::error_code result;
        bool finished = false;
    };

    // Queues msg at once (no other work of the loop comes in between).
    std::shared_ptr<Waited> queue_waited(const std::shared_ptr<Connection>& c, OutMessagePtr msg) {
        auto w = std::make_shared<Waited>(loop);
        if (c->broken) {
            w->result = asio::error::operation_aborted;
            w->finished = true;
            return w;
        }
        send(c, std::move(msg), [w](beast::error_code ec) {
            w->result = ec;
            w->finished = true;
            w->signal.cancel();
        });
        return w;
    }

    // Waits until the message has gone out whole; throws when it could not.
    static awaitable<void> sent(std::shared_ptr<Waited> w) {
        while (!w->finished) {
            beast::error_code ignored;
            co_await w->signal.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
        if (w->result) throw beast::system_error(w->result);
    }

    void broadcast(const OutMessagePtr& msg) {
        for (const auto& c : clients)
            if (!Server::skips(c->queued_bytes, total_queued)) send(c, msg, {});
    }

    // Ends a client's connection from the server's side, with a log line.
    void drop(const std::shared_ptr<Connection>& c, const std::string& why) {
        if (c->broken) return;
        c->broken = true;
        remove(c);
        conn_log.note(c->peer, "Connessione di " + c->peer + " chiusa: " + why);
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
    }

    // An answer to this client alone. It counts against the client's send
    // limit like everything it is sent: a client that asks and does not
    // read is dropped. The same text again within SAME_REPLY is not resent.
    void reply(const std::shared_ptr<Connection>& c, OutMessagePtr msg) {
        if (c->broken) return;
        const auto now = std::chrono::steady_clock::now();
        if (!msg->binary && msg->data == c->last_reply &&
            now - c->last_reply_at < Server::SAME_REPLY)
            return;
        // Anything else sent in between makes the next one no repeat.
        c->last_reply = msg->binary ? std::string() : msg->data;
        c->last_reply_at = now;
        if (Server::drops(c->queued_bytes, msg->data.size(), total_queued)) {
            drop(c, std::to_string(c->queued_bytes) + " byte di risposte non letti");
            return;
        }
        send(c, std::move(msg), {});
    }

    // Why a request is refused, or nothing. Host is checked on every
    // request, Origin on the upgrade (a page of any site may show our logo).
    std::optional<std::string> refusal(const http::request<http::string_body>& req) const {
        auto host_it = req.find(http::field::host);
        std::string_view host;
        if (host_it != req.end())
            host = std::string_view(host_it->value().data(), host_it->value().size());
        if (!host_allowed(host, hooks.host_names)) return "Host " + loggable(host) + " non ammesso";
        if (req.target() != "/ws") return std::nullopt;
        auto origin_it = req.find(http::field::origin);
        std::optional<std::string_view> origin;
        if (origin_it != req.end())
            origin = std::string_view(origin_it->value().data(), origin_it->value().size());
        if (!origin_allowed(origin, host))
            return "Origin " + loggable(*origin) + " diversa da Host " + loggable(host);
        return std::nullopt;
    }

    // One log line per refused peer address, whatever it tries next.
    void note_refusal(beast::tcp_stream& stream, const std::string& why) {
        beast::error_code ec;
        auto peer = stream.socket().remote_endpoint(ec);
        std::string addr = ec ? std::string("?") : peer.address().to_string();
        if (refused_peers.size() >= Server::REFUSED_PEERS_LOGGED) return;
        if (!refused_peers.insert(addr).second) return;
        if (hooks.log) hooks.log("Connessione rifiutata da " + addr + ": " + why);
    }

    // The coroutines spawned on the loop hold `self`, so the state they use
    // lives as long as they do.
    awaitable<void> accept_loop([[maybe_unused]] std::shared_ptr<Impl> self, tcp::acceptor& on) {
        for (;;) {
            beast::error_code ec;
            tcp::socket sock = co_await on.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !on.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather
                // than give up serving.
                asio::steady_timer pause(loop, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            // Windows that have ended are summed up here at the latest.
            conn_log.flush();
            beast::error_code pe;
            auto ep = sock.remote_endpoint(pe);
            std::string addr = pe ? std::string("?") : ep.address().to_string();
            if (auto why = over_limit(addr)) {
                beast::error_code ignored;
                if (refusing >= Server::MAX_REFUSING) {
                    sock.close(ignored);
                    continue;
                }
                conn_log.note(addr, "Connessione rifiutata da " + addr + ": " + *why);
                asio::co_spawn(loop, refuse_busy(shared_from_this(), std::move(sock), *why),
                               asio::detached);
                continue;
            }
            // Counted here, before the next accept, not when the session starts.
            auto place = std::make_unique<Place>(shared_from_this(), addr);
            asio::co_spawn(loop, session(shared_from_this(), std::move(sock), std::move(place)),
                           asio::detached);
        }
    }

    // Why one more connection from addr is turned away, or nothing.
    std::optional<std::string> over_limit(const std::string& addr) const {
        auto it = open_per_address.find(addr);
        if (it != open_per_address.end() && it->second >= Server::MAX_PER_ADDRESS)
            return "Troppe connessioni aperte da questo indirizzo (al massimo " +
                   std::to_string(Server::MAX_PER_ADDRESS) + "): chiudi qualche pagina e riprova";
        if (open_total >= Server::MAX_CONNECTIONS)
            return "Troppe connessioni aperte (al massimo " +
                   std::to_string(Server::MAX_CONNECTIONS) + "): riprova fra poco";
        return std::nullopt;
    }

    // Reads the request of a connection beyond the limits and answers it
    // 503 with the reason, so a page shows why instead of hanging.
    awaitable<void> refuse_busy([[maybe_unused]] std::shared_ptr<Impl> self, tcp::socket sock,
                                std::string why) {
        ++refusing;
        beast::tcp_stream stream(std::move(sock));
        try {
            beast::flat_buffer buffer;
            http::request_parser<http::empty_body> parser;
            parser.header_limit(HTTP_HEADER_LIMIT);
            stream.expires_after(BUSY_READ_TIMEOUT);
            co_await http::async_read(stream, buffer, parser, use_awaitable);
            HttpAnswer a;
            a.status = http::status::service_unavailable;
            a.headers = {{http::field::content_type, "text/plain; charset=utf-8"}};
            a.body = why;
            auto res = make_response(a, parser.get().version(), false);
            stream.expires_after(BUSY_READ_TIMEOUT);
            co_await http::async_write(stream, res, use_awaitable);
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } catch (...) {
        }
        --refusing;
    }

    // Plain HTTP requests until one for "/ws" upgrades the connection.
    awaitable<void> session([[maybe_unused]] std::shared_ptr<Impl> self, tcp::socket sock,
                            std::unique_ptr<Place> place) {
        const std::string addr = place->address;
        beast::tcp_stream stream(std::move(sock));
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.header_limit(HTTP_HEADER_LIMIT);
                parser.body_limit(HTTP_BODY_LIMIT);
                stream.expires_after(HTTP_READ_TIMEOUT);
                co_await http::async_read(stream, buffer, parser, use_awaitable);
                http::request<http::string_body> req = parser.release();

                if (auto why = refusal(req)) {
                    note_refusal(stream, *why);
                    auto res = forbidden_response(req.version());
                    co_await http::async_write(stream, res, use_awaitable);
                    break;
                }

                std::optional<HttpAnswer> answer;
                bool failed = false;
                try {
                    answer = http_answer(std::string_view(req.target().data(), req.target().size()),
                                         hooks);
                } catch (...) {
                    failed = true;
                }
                if (failed) {
                    auto res = failure_response(req.version());
                    co_await http::async_write(stream, res, use_awaitable);
                    break;
                }
                if (!answer) {
                    stream.expires_never();
                    co_await upgrade(std::move(stream), std::move(req), addr);
                    co_return;
                }
                auto res = make_response(*answer, req.version(), req.keep_alive(),
                                         req.method() == http::verb::head);
                co_await http::async_write(stream, res, use_awaitable);
                if (!req.keep_alive()) break;
            }
        } catch (...) {
            co_return;  // the peer went away, timed out or sent something unparseable
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    awaitable<void> upgrade(beast::tcp_stream stream, http::request<http::string_body> req,
                            std::string addr) {
        std::optional<ReplayRequest> replay;
        std::string refused;
        try {
            auto offered = req[http::field::sec_websocket_protocol];
            replay = replay_request(std::string_view(offered.data(), offered.size()));
        } catch (const Error& e) {
            refused = e.what();
        }
        if (!refused.empty()) {
            try {
                auto res = refused_upgrade(req.version(), refused);
                co_await http::async_write(stream, res, use_awaitable);
            } catch (...) {
            }
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto c = std::make_shared<Connection>(std::move(stream), std::move(addr));
        c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        c->ws.set_option(websocket::stream_base::decorator(
            [token = replay ? replay->token : std::string()](websocket::response_type& res) {
                res.set(http::field::server, SERVER_NAME);
                if (!token.empty()) res.set(http::field::sec_websocket_protocol, token);
            }));
        websocket::permessage_deflate no_deflate;
        no_deflate.server_enable = false;
        no_deflate.client_enable = false;
        c->ws.set_option(no_deflate);
        c->ws.read_message_max(Server::MAX_INCOMING);
        // One frame per message: no fragmenting work on the broadcast path.
        c->ws.auto_fragment(false);
        try {
            // Beast answers a request that is not a valid upgrade itself.
            co_await c->ws.async_accept(req, use_awaitable);
        } catch (...) {
            co_return;
        }
        co_await handler(c, std::move(replay));
    }

    // The welcome: cfg, the rows history, the word and listen history. It
    // runs beside the command reader, so a client that is slow to take its
    // history is still heard.
    awaitable<void> welcome([[maybe_unused]] std::shared_ptr<Impl> self,
                            std::shared_ptr<Connection> c, std::shared_ptr<Waited> cfg,
                            std::optional<ReplayRequest> replay) {
        try {
            co_await sent(std::move(cfg));
            // Each message is built once the one before it has gone, so that
            // many clients welcomed at once hold one message each, not the
            // history; the copy shares the rows' levels with the history.
            std::vector<SharedRow> rows = hooks.copy_rows();
            std::span<const SharedRow> all(rows), now = all, older;
            if (replay) {
                // the newest rows now, the older ones (as many as asked) last
                now = all.last(std::min(replay->first, all.size()));
                older = all.first(all.size() - now.size());
                older = older.last(std::min(older.size(), replay->total - now.size()));
            }
            for (RowsPieces pieces(now, REPLAY_ROWS); auto msg = pieces.next();)
                co_await sent(queue_waited(c, binary_out(std::move(*msg))));

            auto [words, listen] = hooks.copy_events();
            co_await sent(queue_waited(c, text_out(ev_message(words, listen))));
            if (hooks.welcome_more)
                for (const Json& m : hooks.welcome_more())
                    co_await sent(queue_waited(c, text_out(m)));
            // newest piece first, so a screen fills from its top edge down
            while (!older.empty()) {
                const std::size_t n = std::min(older.size(), REPLAY_ROWS);
                RowsPieces piece(older.last(n), REPLAY_ROWS);
                older = older.first(older.size() - n);
                co_await sent(queue_waited(c, binary_out(std::move(*piece.next()))));
            }
        } catch (...) {
            // A failed send: the connection is broken and its reader ends;
            // a failure to build the welcome ends the connection here.
            if (!c->broken) {
                c->broken = true;
                remove(c);
                beast::error_code ignored;
                beast::get_lowest_layer(c->ws).socket().close(ignored);
            }
        }
    }

    // The "storia" command: the rows of the history before `prima`, or the
    // refusal for this client alone. A client still taking an earlier answer
    // (more than SEND_LIMIT bytes unsent) is refused, so asking fast cannot
    // pile the history up in its queue.
    // One more history piece for c now, by its rate (a token bucket).
    static bool history_allowed(Connection& c) {
        const auto now = std::chrono::steady_clock::now();
        const double dt = std::chrono::duration<double>(now - c.history_at).count();
        c.history_at = now;
        c.history_tokens = std::min(Server::HISTORY_PIECES_PER_S,
                                    c.history_tokens + dt * Server::HISTORY_PIECES_PER_S);
        if (c.history_tokens < 1) return false;
        c.history_tokens -= 1;
        return true;
    }

    OutMessagePtr history_piece(const Json& command, Connection& c) {
        const std::size_t queued_bytes = c.queued_bytes;
        auto refuse = [](const std::string& why) {
            return text_out(status_message("Comando storia rifiutato: " + why));
        };
        if (!command.contains("prima")) return refuse("manca il campo prima");
        double before = 0;
        try {
            before = take_float(command["prima"]);
        } catch (const Error&) {
            return refuse("prima non \u00e8 un numero");
        }
        if (!std::isfinite(before) || before < 0 || before > HISTORY_PIECE_MAX_S)
            return refuse("prima fuori dall'intervallo 0\u20261000000000 s");
        if (Server::skips(queued_bytes))
            return refuse("la risposta precedente \u00e8 ancora in invio");
        if (!history_allowed(c)) return refuse("troppe richieste, riprova fra poco");
        std::vector<SharedRow> rows = hooks.copy_rows();
        // rows lie 0.01 s apart; half of that keeps the row at `prima` out
        auto end = std::partition_point(rows.begin(), rows.end(),
                                        [&](const SharedRow& r) { return r->t < before - 0.005; });
        const auto n =
            std::min<std::size_t>(static_cast<std::size_t>(end - rows.begin()), REPLAY_ROWS);
        if (n == 0) return nullptr;
        RowsPieces piece(
            std::span<const SharedRow>(rows.data(), static_cast<std::size_t>(end - rows.begin()))
                .last(n),
            REPLAY_ROWS);
        return binary_out(std::move(*piece.next()));
    }

    awaitable<void> handler(std::shared_ptr<Connection> c, std::optional<ReplayRequest> replay) {
        try {
            // Registered and cfg queued in one step: every broadcast queues
            // behind the cfg message.
            auto cfg = text_out(hooks.welcome_cfg());
            clients.push_back(c);
            auto cfg_sent = queue_waited(c, std::move(cfg));
            asio::co_spawn(loop,
                           welcome(shared_from_this(), c, std::move(cfg_sent), std::move(replay)),
                           asio::detached);

            beast::flat_buffer buffer;
            for (;;) {
                co_await c->ws.async_read(buffer, use_awaitable);
                auto data = buffer.cdata();
                auto command = parse_command(
                    std::string_view(static_cast<const char*>(data.data()), data.size()));
                buffer.consume(buffer.size());
                if (!command) continue;
                if (command->is_object() && command_name(*command) == "storia") {
                    if (auto answer = history_piece(*command, *c)) reply(c, std::move(answer));
                    continue;
                }
                if (auto answer = hooks.on_command(*command, c->peer)) reply(c, text_out(*answer));
            }
        } catch (...) {
            // Client gone, message too large, a failed send, or a command
            // that could not be carried out: the connection ends silently.
        }
        remove(c);
        c->broken = true;
        if (c->ws.is_open()) {
            beast::error_code ignored;
            co_await c->ws.async_close(websocket::close_code::policy_error,
                                       asio::redirect_error(use_awaitable, ignored));
        }
    }

    void close_all() {
        beast::error_code ignored;
        acceptor.close(ignored);
        acceptor6.close(ignored);
        for (const auto& c : clients) {
            c->broken = true;
            beast::get_lowest_layer(c->ws).socket().close(ignored);
        }
        clients.clear();
    }
};

Server::Server(asio::io_context& loop, ServerHooks hooks)
    : impl_(std::make_shared<Impl>(loop, std::move(hooks))) {}

Server::~Server() {
    impl_->close_all();
}

void Server::listen(std::uint16_t port) {
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
#ifndef _WIN32
    // Lets a restart bind while old connections linger in TIME_WAIT. On
    // Windows the same option would let two programs share the port.
    acc.set_option(tcp::acceptor::reuse_address(true));
#endif
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    impl_->bound_port = acc.local_endpoint().port();
    asio::co_spawn(impl_->loop, impl_->accept_loop(impl_, acc), asio::detached);

    // A phone on the home network may reach the computer by IPv6 alone. The
    // same port on every IPv6 interface, IPv6 only (IPv4 has its own
    // acceptor); a machine without IPv6 is served on IPv4 as before.
    auto& acc6 = impl_->acceptor6;
    try {
        tcp::endpoint ep6(asio::ip::address_v6::any(), impl_->bound_port);
        acc6.open(ep6.protocol());
        acc6.set_option(asio::ip::v6_only(true));
#ifndef _WIN32
        acc6.set_option(tcp::acceptor::reuse_address(true));
#endif
        acc6.bind(ep6);
        acc6.listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception&) {
        beast::error_code ignored;
        acc6.close(ignored);
        return;
    }
    asio::co_spawn(impl_->loop, impl_->accept_loop(impl_, acc6), asio::detached);
}

std::uint16_t Server::port() const {
    return impl_->bound_port;
}

void Server::broadcast(OutMessagePtr msg) {
    impl_->broadcast(msg);
}

void Server::post(OutMessagePtr msg) {
    asio::post(impl_->loop, [impl = impl_, msg = std::move(msg)] { impl->broadcast(msg); });
}

std::size_t Server::client_count() const {
    return impl_->clients.size();
}

std::size_t Server::total_queued() const {
    return impl_->total_queued;
}

}  // namespace varnel
