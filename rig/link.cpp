/*
 * Keeps one coroutine running on a private thread that connects to rigctld, polls the radio and
 * applies the latest requested TX frequency. Control goes from run() through connect(), poll() and
 * transmit_at() down to ask(), which sends one command and reads its answer before the next is
 * sent, so answers are matched to commands by order alone. Socket, timers and inbox belong to that
 * thread; callers elsewhere leave a frequency under the mutex or post work to the io_context. Link
 * errors climb as exceptions to run(), which closes the socket, reports the loss and retries after
 * a pause.
 */
#include "rig/link.h"

#include <utility>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "platform/error.h"

namespace varnel {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

struct RigLink::Impl {
    Impl(RigLink& o, StateFn s, StatusFn t)
        : owner(o), on_state(std::move(s)), on_status(std::move(t)) {}

    RigLink& owner;
    StateFn on_state;
    StatusFn on_status;
    asio::io_context io;
    tcp::socket sock{io};
    tcp::resolver resolver{io};
    asio::steady_timer deadline{io};  // closes the socket when an exchange overruns
    asio::steady_timer pause{io};     // between polls and between attempts; set_tx cuts it short
    std::string inbox;                // bytes read past the last line
    bool timed_out = false;
    bool mode_refusal_said = false;  // link thread: since the last connection
    std::atomic<bool> stopping{false};

    std::mutex m;
    std::optional<double> tx_request;  // m

    RigState last;  // link thread: what was last reported

    // The flag is stored before the callback runs, so on_state finds connected() in agreement with
    // the state it receives. The comparison includes the fault text, so a retry that fails for a
    // new reason is still reported.
    void report(const RigState& s) {
        if (stopping || s == last) return;
        last = s;
        owner.connected_ = s.connected;
        on_state(s);
    }

    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error code.
    // When time runs out, closing the socket makes the pending read or write fail, and timed_out
    // lets fail() tell this from a broken connection.
    void arm() {
        timed_out = false;
        deadline.expires_after(owner.timing_.answer);
        deadline.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            timed_out = true;
            boost::system::error_code ignored;
            sock.close(ignored);
        });
    }

    [[noreturn]] void fail(const boost::system::error_code& ec) {
        if (timed_out) throw Error("la radio non risponde");
        throw Error(fmt::format("collegamento interrotto ({})", ec.message()));
    }

    // One read may bring several lines, so the surplus waits in inbox for the next call. With
    // "1\nVFOB\n" buffered, n is 2: "1" is returned and "VFOB\n" stays. A '\r' is left in place
    // for the parsers to trim. MAX_LINE bytes without a '\n' give not_found.
    awaitable<std::string> line() {
        boost::system::error_code ec;
        auto n = co_await asio::async_read_until(sock, asio::dynamic_buffer(inbox, MAX_LINE), '\n',
                                                 asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::not_found) throw Error("risposta troppo lunga dalla radio");
        if (ec) fail(ec);
        std::string l = inbox.substr(0, n - 1);
        inbox.erase(0, n);
        co_return l;
    }

    // Sends one command and reads `lines` lines of answer; an "RPRT n" with n
    // not 0 in their place becomes an error with its meaning.
    awaitable<std::vector<std::string>> ask(std::string command, int lines) {
        // One deadline covers the write and all the answer lines together; it is not renewed for
        // each line.
        arm();
        command += '\n';
        boost::system::error_code ec;
        co_await asio::async_write(sock, asio::buffer(command),
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) fail(ec);
        std::vector<std::string> out;
        while (static_cast<int>(out.size()) < lines) {
            std::string l = co_await line();
            int code = 0;
            if (is_report(l, code)) {
                if (code == 0 && lines == 1 && out.empty()) {
                    out.push_back(l);  // a setting command's plain success
                    break;
                }
                deadline.cancel();
                throw RigRefusal(code);
            }
            out.push_back(std::move(l));
        }
        deadline.cancel();
        co_return out;
    }

    // A command that sets something: its one answer must be "RPRT 0".
    awaitable<void> set(std::string command) {
        auto a = co_await ask(std::move(command), 1);
        int code = 0;
        if (!is_report(a[0], code)) throw Error("risposta non valida dalla radio");
    }

    awaitable<RigState> poll() {
        RigState s;
        s.connected = true;
        s.rx_hz = parse_rig_hz((co_await ask("f", 1))[0]);
        auto sp = co_await ask("s", 2);
        s.split = parse_rig_split(sp[0], sp[1]).on;
        // The TX frequency is asked for only in split; otherwise tx_hz stays absent, which differs
        // from a frequency of 0.
        if (s.split) s.tx_hz = parse_rig_hz((co_await ask("i", 1))[0]);
        co_return s;
    }

    awaitable<void> transmit_at(double hz) {
        auto sp = co_await ask("s", 2);
        RigSplit split = parse_rig_split(sp[0], sp[1]);
        // A radio already in split keeps the VFO it transmits on; otherwise
        // the second VFO becomes the TX one.
        const std::string vfo = split.on ? split.tx_vfo : "VFOB";
        // Split comes first because the mode and frequency commands after it address the TX VFO,
        // which this command selects.
        co_await set(fmt::format("S 1 {}", vfo));
        // The TX VFO in CW with the mode's usual passband, so that a second
        // VFO left in another mode does not transmit in it. A radio that
        // refuses keeps its own mode, and says so once per connection.
        try {
            co_await set("X CW 0");
        } catch (const RigRefusal& r) {
            if (!mode_refusal_said) {
                mode_refusal_said = true;
                on_status(
                    fmt::format("Radio: modo CW in trasmissione non impostato ({})", r.what()));
            }
        }
        // Sent in whole hertz: 14025000.4 goes out as "I 14025000". A refusal here or of the split
        // command reaches run(), which reports it and keeps the connection.
        co_await set(fmt::format("I {:.0f}", hz));
    }

    awaitable<void> connect() {
        arm();
        boost::system::error_code ec;
        auto found = co_await resolver.async_resolve(owner.address_.host,
                                                     std::to_string(owner.address_.port),
                                                     asio::redirect_error(use_awaitable, ec));
        if (ec) {
            deadline.cancel();
            throw Error(fmt::format("{} non trovato", owner.address_.host));
        }
        sock = tcp::socket(io);
        co_await asio::async_connect(sock, found, asio::redirect_error(use_awaitable, ec));
        deadline.cancel();
        if (ec) {
            if (timed_out) throw Error("rigctld non risponde");
            throw Error("rigctld non raggiungibile");
        }
        sock.set_option(tcp::no_delay(true), ec);
        // Bytes left from the previous connection would otherwise be read as the answer to the
        // first new command, and every later answer would be shifted.
        inbox.clear();
        mode_refusal_said = false;
    }

    // Taking the request also clears it under the same lock, so a set_tx() arriving during the
    // exchange is stored as a new request and not wiped afterwards.
    std::optional<double> take_request() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(tx_request, std::nullopt);
    }

    awaitable<void> wait(std::chrono::steady_clock::duration d) {
        pause.expires_after(d);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ignored));
    }

    awaitable<void> run() {
        const std::string where = owner.address_.text();
        bool lost_reported = false;
        while (!stopping) {
            // Kept outside the handler because co_await is not allowed in a catch block: the
            // cleanup and the retry pause have to come after it.
            std::string fault;
            try {
                co_await connect();
                report(co_await poll());
                on_status(fmt::format("Radio collegata: rigctld su {}", where));
                // Cleared only after a complete first poll, so a daemon that accepts connections
                // but never answers is announced once, not at each attempt.
                lost_reported = false;
                while (!stopping) {
                    if (auto hz = take_request()) {
                        try {
                            co_await transmit_at(*hz);
                        } catch (const RigRefusal& r) {
                            // The radio said no: the link itself is fine.
                            on_status(fmt::format("Radio: TX non impostato ({})", r.what()));
                        }
                    }
                    report(co_await poll());
                    if (stopping) break;
                    {
                        // A request that came during the poll found no pause to cancel, so it must
                        // be looked for before sleeping. One stored after this check is not missed
                        // either: its cancel is posted to this same thread and runs only once the
                        // coroutine is suspended in the wait.
                        std::lock_guard<std::mutex> g(m);
                        if (tx_request) continue;
                    }
                    co_await wait(owner.timing_.poll);
                }
            } catch (const std::exception& e) {
                fault = e.what();
                if (!stopping && !lost_reported) {
                    on_status(
                        fmt::format("Radio non collegata (rigctld su {}): {}. Riprovo ogni {} s",
                                    where, e.what(), owner.timing_.retry.count() / 1000));
                    lost_reported = true;
                }
            }
            boost::system::error_code ignored;
            sock.close(ignored);
            RigState gone;
            gone.fault = fault;
            report(gone);
            // set_tx() cuts this pause short too, so a request made while the link is down brings
            // the next attempt forward.
            if (!stopping) co_await wait(owner.timing_.retry);
        }
    }
};

RigLink::RigLink(RigAddress address, StateFn on_state, StatusFn on_status, Timing timing)
    : address_(std::move(address)),
      timing_(timing),
      impl_(std::make_shared<Impl>(*this, std::move(on_state), std::move(on_status))) {}

// The flag is set before the cancellations, so that the coroutine they wake sees it and leaves its
// loops. They are posted because the socket and timers are used on the link thread. The raw
// pointer holds since the join ends before impl_ is released. Both callbacks run on the joined
// thread, so neither may destroy the RigLink.
RigLink::~RigLink() {
    if (thread_.joinable()) {
        impl_->stopping = true;
        asio::post(impl_->io, [i = impl_.get()] {
            boost::system::error_code ignored;
            i->sock.close(ignored);
            i->resolver.cancel();
            i->deadline.cancel();
            i->pause.cancel();
        });
        thread_.join();
    }
}

void RigLink::start() {
    if (thread_.joinable()) return;
    // The coroutine is queued before the thread starts, because io.run() returns at once when it
    // has no work.
    asio::co_spawn(impl_->io, impl_->run(), asio::detached);
    thread_ = std::thread([i = impl_.get()] { i->io.run(); });
}

void RigLink::set_tx(double hz) {
    {
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->tx_request = hz;
    }
    // The request is stored before this is posted, so the woken coroutine finds it. With no pause
    // under way the cancel does nothing.
    asio::post(impl_->io, [i = impl_.get()] { i->pause.cancel(); });
}

}  // namespace varnel
