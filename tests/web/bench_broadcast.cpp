// Broadcast cost per client. Prints figures; not a test.
//
// The widest live stream (4096 levels, 100 rows/s, in 20 rows messages per
// second) plus 20 audio messages per second goes to N loopback clients that
// read on threads of their own. What is measured is the CPU time of the
// event-loop thread, the one that serves every client.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "web/protocol.h"
#include "web/server.h"

using namespace varnel;
using namespace std::chrono_literals;

namespace {

// CLOCK_THREAD_CPUTIME_ID counts the thread that makes the call, so this has to run on the thread
// being measured; loop_cpu() posts it there. The nanoseconds are scaled onto the seconds: 2 s and
// 500,000,000 ns give 2.5.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The work guard keeps loop.run() from returning while no handler is pending. The loop is declared
// first, so it outlives the guard and the server built on it.
struct Bench {
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
    std::unique_ptr<Server> server;
    std::thread runner;

    Bench() {
        ServerHooks h;
        h.welcome_cfg = [] { return Json{{"type", "cfg"}, {"ready", false}, {"status", "x"}}; };
        h.copy_rows = [] { return std::vector<SharedRow>{}; };
        h.copy_events = [] {
            return std::make_pair(std::vector<WordEvent>{}, std::vector<ListenEvent>{});
        };
        h.on_command = [](const Json&, const std::string&) -> std::optional<Json> {
            return std::nullopt;
        };
        h.res_path = [](const std::string& n) { return std::filesystem::path("/nonexistent") / n; };
        server = std::make_unique<Server>(loop, std::move(h));
        // Port 0 lets the system pick a free port, which the readers then ask the server for.
        // Listening starts before the runner thread exists, so nothing races with the loop here.
        server->listen(0);
        runner = std::thread([this] { loop.run(); });
    }
    // stop() ends run() in spite of the work guard. The join comes before the reset, so no handler
    // is running on the loop thread while the server is destroyed.
    ~Bench() {
        loop.stop();
        runner.join();
        server.reset();
    }
    // Blocks until the loop has run the posted handler, which is why the promise can live on this
    // stack. Calling it from the loop thread would wait forever.
    double loop_cpu() {
        std::promise<double> p;
        auto f = p.get_future();
        asio::post(loop, [&p] { p.set_value(thread_cpu_s()); });
        return f.get();
    }
};

struct Reader {
    std::unique_ptr<test::WsClient> ws;
    std::atomic<long> bytes{0}, messages{0};
    std::atomic<bool> stop{false};
    std::thread t;
    // Reads up to the first message holding "ev" before the counting thread starts, so the welcome
    // is not counted and the client has joined before a measurement begins.
    explicit Reader(std::uint16_t port) : ws(std::make_unique<test::WsClient>(port)) {
        for (;;)
            if (ws->read().data.find("\"ev\"") != std::string::npos) break;
        t = std::thread([this] {
            while (!stop) {
                // The 100 ms timeout bounds how long a quiet connection can delay noticing `stop`.
                // An exception from the socket ends the thread and leaves the counts as they
                // stand.
                try {
                    if (auto m = ws->try_read(100ms)) {
                        bytes += static_cast<long>(m->data.size());
                        ++messages;
                    }
                } catch (const std::exception&) {
                    return;
                }
            }
        });
    }
    ~Reader() {
        stop = true;
        t.join();
    }
};

// Real-time stream for `seconds`; returns the loop thread's CPU share of one core.
double real_time_run(Bench& b, int nclients, double seconds, long* per_client_msgs) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < nclients; ++i)
        readers.push_back(std::make_unique<Reader>(b.server->port()));
    // Five rows in each of 20 messages per second make 100 rows/s; 400 samples at the same pace
    // make 8000 samples/s.
    std::vector<WaterfallRow> rows(5);
    for (auto& r : rows) r.levels.assign(4096, 77);
    std::vector<AudioBlock> audio{AudioBlock(400, 1000)};
    const int flushes = static_cast<int>(seconds * 20);
    double c0 = b.loop_cpu();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < flushes; ++i) {
        // Each deadline is counted from `start`, so a late wake-up does not shift the later ones.
        std::this_thread::sleep_until(start + i * 50ms);
        b.server->post(binary_out(rows_message(rows)));
        b.server->post(binary_out(audio_message(audio)));
    }
    // The extra 200 ms let the last messages drain. They count in `wall` too: a 5 s run is divided
    // by about 5.2 s.
    std::this_thread::sleep_until(start + flushes * 50ms + 200ms);
    double c1 = b.loop_cpu();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Starts at the number posted and drops to the slowest reader's count: 100 flushes give 200
    // unless some reader got fewer.
    long least = 2L * flushes;
    for (auto& r : readers) least = std::min(least, r->messages.load());
    *per_client_msgs = nclients ? least : 2L * flushes;
    return (c1 - c0) / wall;
}

// As fast as the loop can: loop CPU per message and client.
double saturated_us(Bench& b, int nclients, int messages) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < nclients; ++i)
        readers.push_back(std::make_unique<Reader>(b.server->port()));
    std::vector<WaterfallRow> rows(5);
    for (auto& r : rows) r.levels.assign(4096, 77);
    // Encoded once, before the clock is read, so the figure holds the cost of sending and not of
    // building the message.
    auto msg = binary_out(rows_message(rows));
    double c0 = b.loop_cpu();
    for (int i = 0; i < messages; ++i) {
        b.server->post(msg);
        // Stay below the send limit so nothing is skipped.
        if (i % 50 == 49) {
            // With i = 149, 150 messages are posted and each reader must have 49, so about 100
            // stay in flight. The 5 s deadline is shared by the readers.
            auto end = std::chrono::steady_clock::now() + 5s;
            for (auto& r : readers)
                while (r->messages < i - 100 && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(200us);
        }
    }
    for (auto& r : readers)
        while (r->messages < messages) std::this_thread::sleep_for(1ms);
    double c1 = b.loop_cpu();
    return 1e6 * (c1 - c0) / (static_cast<double>(messages) * nclients);
}

}  // namespace

int main() {
    Bench b;
    std::printf("real-time stream: 20 rows msgs/s x 5 rows x 4096 levels + 20 audio msgs/s\n");
    std::printf("%8s %16s %18s\n", "clients", "loop CPU % core", "msgs per client");
    double base = 0.0, at10 = 0.0;
    for (int n : {0, 1, 5, 10}) {
        long got = 0;
        double share = real_time_run(b, n, 5.0, &got);
        if (n == 0) base = share;
        if (n == 10) at10 = share;
        std::printf("%8d %16.3f %18ld (of %d)\n", n, 100.0 * share, got, 200);
    }
    // The run without clients gives the cost of posting alone. Shares of 0.01 at none and 0.06 at
    // ten print 0.500 % per client.
    std::printf("CPU per added client: %.3f %% of one core\n", 100.0 * (at10 - base) / 10.0);
    for (int n : {1, 10}) {
        double us = saturated_us(b, n, 2000);
        std::printf("saturated: %d clients, %.2f us loop CPU per 20,497-byte message per client\n",
                    n, us);
    }
    return 0;
}
