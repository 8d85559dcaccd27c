// Entry point of varnel: command line, prompts, the Hub on the event loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/cli.h"
#include "app/hub.h"
#include "platform/platform.h"
#include "sources/soapy.h"

using namespace varnel;

int main(int argc, char** argv) {
    auto parsed = parse_args(argc, argv, std::cout, std::cerr);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    Args args = std::get<Args>(parsed);
    if (args.soapy_list) {
        std::fputs(soapy_device_list().c_str(), stdout);
        return 0;
    }

    platform::set_console_title(std::string(APP) + " " + VERSION);
    if (wants_prompts(args) && platform::stdin_is_terminal())
        ask_frequencies(args, std::cin, std::cout);

    auto app_dir = platform::exe_dir();
    // The Hub lives until the process ends: its threads are never joined.
    auto* hub = new Hub(std::move(args), app_dir, resource_dir(app_dir));

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
    // Ctrl+Break at a Windows console stops the program as Ctrl+C does,
    // rather than cutting a live receiver off mid-stream.
    signals.add(SIGBREAK);
#endif
    int exit_code = 0;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) io.stop();
    });
    asio::co_spawn(io, hub->main(), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "%s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "errore sconosciuto\n");
        }
        exit_code = 1;
        io.stop();
    });
    try {
        io.run();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "%s\n", ex.what());
        exit_code = 1;
    }
    // A change made within the last moments may still wait for its save.
    hub->flush_settings();
    {
        std::lock_guard<std::recursive_mutex> g(hub->lock);
        hub->src.stop();
    }
    // A live receiver gets a moment to stop streaming and close, so it is
    // left idle rather than cut off mid-stream; a stuck one does not hold the
    // exit for long. The source is never replaced, so no lock is needed here.
    hub->src.wait_closed(std::chrono::seconds(2));
    std::fflush(stdout);
    std::fflush(stderr);
    // Background threads end with the process, without being joined.
    std::_Exit(exit_code);
}
