// varnel-signal-probe: whether a signal handled on the main thread leaves the
// main thread's own thread-local storage in place afterwards, as the
// program's stop from the console needs (its event loop handles SIGINT on
// the main thread and reads thread-locals right after). The launcher asks it
// before sending a program a SIGINT under an emulator; qemu-i386 7.2's
// user-mode emulation fails it: the main thread then reads a second thread's
// thread-locals. Prints what the main thread read; exit 0 when intact.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

thread_local int owner = 0;  // 1 on the main thread, 2 on the second
std::atomic<bool> handled{false};

extern "C" void on_signal(int) {
    handled = true;
}

__attribute__((noinline)) int read_owner() {
    return owner;
}

}  // namespace

int main() {
    owner = 1;
    std::signal(SIGINT, on_signal);
    std::atomic<bool> ready{false}, stop{false};
    std::thread second([&] {
        // SIGINT blocked here, so it is handled on the main thread.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        owner = 2;
        ready = true;
        while (!stop) std::this_thread::yield();
    });
    while (!ready) std::this_thread::yield();
    ::kill(::getpid(), SIGINT);
    for (int i = 0; i < 5000 && !handled; ++i) ::usleep(1000);
    const int seen = read_owner();
    std::printf("SIGINT %s; the main thread's thread-local then reads %d (its own: 1)\n",
                handled ? "handled" : "never handled", seen);
    std::fflush(stdout);
    stop = true;
    // Not joined: with its thread pointer lost, the main thread would take
    // itself for the second thread and join would fail.
    std::_Exit(handled && seen == 1 ? 0 : 1);
}
