// How long a "TX qui" takes to reach the radio: from a tx command written on
// a page's WebSocket to rigctld's dummy radio holding the new TX frequency
// (read back from the daemon). Prints its figures; not a pass/fail test.
//
//   varnel-bench-rig [COMMANDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/playing.h"
#include "tests/e2e/rigctld.h"

using namespace varnel;
using namespace varnel::test;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    Rigctld rig(free_port());
    Playing p;
    p.start({default_recording().string(), "--rig", "127.0.0.1:" + std::to_string(rig.port)});
    WsClient page(p.port);
    read_ready_welcome(page);
    // Connected once the daemon's RX shows on the page.
    for (;;) {
        Json m = next_json(page, "rig", 20000ms);
        if (m["connected"] == true) break;
    }

    using clock = std::chrono::steady_clock;
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const long hz = 14030000 + 10 * i;
        const std::string want = std::to_string(hz) + "\n";
        const auto t0 = clock::now();
        page.send_text(R"({"cmd": "tx", "f": )" + std::to_string(hz) + "}");
        // Polled as fast as the daemon answers: each read is a round trip of its own.
        if (!poll_until([&] { return rig.ask("i") == want; }, 5000ms, 0ms)) {
            std::fprintf(stderr, "tx %ld never reached the radio\n", hz);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    std::printf("rig tx to radio: n=%d median_ms=%.1f p90_ms=%.1f max_ms=%.1f\n", n, at(0.5),
                at(0.9), ms.back());
    return 0;
}
