// The log of what clients cause: a few whole lines per address and window,
// then one summary line, whatever the rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "web/log_limit.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

struct Logged {
    std::vector<std::string> lines;
    LogLimiter limiter{[this](const std::string& l) { lines.push_back(l); },
                       [](std::size_t n, const std::string& peer) {
                           return std::to_string(n) + " comandi rifiutati da " + peer + " in 10 s";
                       }};
};

TEST(LogLimiter, AFloodCostsAFewLinesAndOneSummaryPerWindow) {
    Logged g;
    const auto t0 = LogLimiter::Clock::time_point{} + 1000s;
    // 600,000 refusals from one address over 35 s, all different lines.
    const int n = 600000;
    for (int i = 0; i < n; ++i)
        g.limiter.note("10.0.0.7", "comando dx rifiutato: valore " + std::to_string(i),
                       t0 + std::chrono::microseconds(i * 35000000LL / n));
    g.limiter.flush(t0 + 100s);
    std::size_t bytes = 0;
    for (const auto& l : g.lines) bytes += l.size();
    std::printf("%d refusals in 35 s: %zu log lines, %zu bytes\n", n, g.lines.size(), bytes);
    // Four windows of 10 s: three whole lines and a summary each.
    ASSERT_EQ(g.lines.size(), 16u);
    EXPECT_EQ(g.lines[0], "comando dx rifiutato: valore 0");
    EXPECT_EQ(g.lines[3], "171429 comandi rifiutati da 10.0.0.7 in 10 s");
    EXPECT_EQ(g.lines[15].substr(g.lines[15].find(' ')), " comandi rifiutati da 10.0.0.7 in 10 s");
}

TEST(LogLimiter, AddressesAreCountedApartAndTheSameLineIsNotRepeated) {
    Logged g;
    const auto t0 = LogLimiter::Clock::time_point{} + 1000s;
    g.limiter.note("a", "uno", t0);
    g.limiter.note("a", "uno", t0 + 500ms);  // the same line at once: counted only
    g.limiter.note("b", "due", t0 + 600ms);
    g.limiter.note("a", "uno", t0 + 1600ms);  // a second later it is logged again
    g.limiter.flush(t0 + 9s);
    EXPECT_EQ(g.lines, (std::vector<std::string>{"uno", "due", "uno"}));
    g.limiter.flush(t0 + 10s);
    // a had one line unlogged: its window ends with a summary; b's does not.
    EXPECT_EQ(g.lines.back(), "3 comandi rifiutati da a in 10 s");
    EXPECT_EQ(g.lines.size(), 4u);
    // A fresh window logs whole lines again.
    g.limiter.note("a", "tre", t0 + 11s);
    EXPECT_EQ(g.lines.back(), "tre");
}

TEST(LogLimiter, ManyAddressesShareOneWindowBeyondTheBound) {
    Logged g;
    const auto t0 = LogLimiter::Clock::time_point{} + 1000s;
    for (std::size_t i = 0; i < LogLimiter::MAX_PEERS + 5000; ++i)
        for (int k = 0; k < 5; ++k)
            g.limiter.note("p" + std::to_string(i), "riga " + std::to_string(k), t0);
    g.limiter.flush(t0 + 10s);
    // Each followed address: 3 whole lines and a summary; the rest together the same.
    EXPECT_EQ(g.lines.size(), (LogLimiter::MAX_PEERS + 1) * 4);
    EXPECT_NE(std::find(g.lines.begin(), g.lines.end(),
                        "25000 comandi rifiutati da altri indirizzi in 10 s"),
              g.lines.end());
}

}  // namespace
}  // namespace varnel
