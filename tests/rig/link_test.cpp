// The link against a fake rigctld of our own on loopback: a radio that
// answers as the daemon does, one that answers errors or garbage, one that
// goes silent or away. The link must report each fault once, keep trying,
// and set split and TX with the daemon's own commands.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rig/link.h"
#include "tests/support/fake_rigctld.h"
#include "tests/support/poll.h"
#include "web/asio.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// A well-behaved dummy radio: its RX, split and TX as the daemon reports them.
struct Radio {
    std::mutex m;
    long rx = 14025000, tx = 14025000;
    bool split = false;
    std::string vfo = "VFOA";
    std::string tx_mode = "USB";
    bool takes_mode = true;  // some radios refuse a split mode

    std::string answer(const std::string& c) {
        std::lock_guard g(m);
        if (c == "f") return std::to_string(rx) + "\n";
        if (c == "s") return std::string(split ? "1" : "0") + "\n" + vfo + "\n";
        if (c == "i") return std::to_string(tx) + "\n";
        if (c.rfind("S 1 ", 0) == 0) {
            split = true;
            vfo = c.substr(4);
            return "RPRT 0\n";
        }
        if (c.rfind("I ", 0) == 0) {
            tx = std::stol(c.substr(2));
            return "RPRT 0\n";
        }
        if (c.rfind("X ", 0) == 0) {
            if (!takes_mode) return "RPRT -11\n";
            tx_mode = c.substr(2, c.find(' ', 2) - 2);
            return "RPRT 0\n";
        }
        return "RPRT -11\n";
    }
};

// What the link reported, gathered from its thread.
struct Reports {
    std::mutex m;
    std::vector<RigState> states;
    std::vector<std::string> texts;
    RigState last() {
        std::lock_guard g(m);
        return states.empty() ? RigState{} : states.back();
    }
    std::vector<std::string> statuses() {
        std::lock_guard g(m);
        return texts;
    }
    int count_containing(const std::string& part) {
        int n = 0;
        for (const auto& t : statuses()) n += t.find(part) != std::string::npos;
        return n;
    }
};

const RigLink::Timing FAST{20ms, 50ms, 300ms};

std::unique_ptr<RigLink> link_to(std::uint16_t port, Reports& r) {
    auto l = std::make_unique<RigLink>(
        RigAddress{"127.0.0.1", port},
        [&r](const RigState& s) {
            std::lock_guard g(r.m);
            r.states.push_back(s);
        },
        [&r](const std::string& t) {
            std::lock_guard g(r.m);
            r.texts.push_back(t);
        },
        FAST);
    l->start();
    return l;
}

}  // namespace

TEST(RigLink, ReadsTheRadioAndSetsSplitTx) {
    Radio radio;
    FakeRigctld d([&](const std::string& c) { return radio.answer(c); });
    Reports r;
    auto link = link_to(d.port(), r);

    ASSERT_TRUE(poll_until([&] { return r.last().connected; })) << "never connected";
    EXPECT_EQ(r.last().rx_hz, 14025000.0);
    EXPECT_FALSE(r.last().split);
    EXPECT_EQ(r.count_containing("Radio collegata"), 1);

    link->set_tx(14030500.4);
    ASSERT_TRUE(poll_until([&] { return r.last().tx_hz == 14030500.0; }))
        << "TX not read back after set_tx";
    EXPECT_TRUE(r.last().split);
    EXPECT_TRUE(d.saw("S 1 VFOB")) << "split on the second VFO";
    EXPECT_TRUE(d.saw("X CW 0")) << "the TX VFO in CW, with the mode's passband";
    EXPECT_TRUE(d.saw("I 14030500")) << "TX frequency in whole Hz";
    {
        std::lock_guard g(radio.m);
        EXPECT_EQ(radio.tx_mode, "CW");
    }

    // Already in split on another VFO: that VFO stays the TX one.
    {
        std::lock_guard g(radio.m);
        radio.vfo = "Sub";
    }
    link->set_tx(14031000);
    ASSERT_TRUE(poll_until([&] { return r.last().tx_hz == 14031000.0; }));
    EXPECT_TRUE(d.saw("S 1 Sub"));

    // The operator turns the dial: the next reading shows it.
    {
        std::lock_guard g(radio.m);
        radio.rx = 14026000;
    }
    EXPECT_TRUE(poll_until([&] { return r.last().rx_hz == 14026000.0; }));
    EXPECT_EQ(d.connections(), 1) << "a healthy link stays on one connection";
}

TEST(RigLink, FaultyDaemonIsReportedOnceAndRetried) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        const char* text;  // part of the one status text
    };
    const std::string long_line(1000, '7');
    const Case cases[] = {
        {"error answer", [](const std::string&) { return std::string("RPRT -6\n"); },
         "errore di comunicazione con la radio"},
        {"garbage", [](const std::string&) { return std::string("ciao a tutti\n"); },
         "frequenza non valida dalla radio"},
        {"beyond 100 GHz", [](const std::string&) { return std::string("1e300\n"); },
         "frequenza non valida dalla radio"},
        {"broken report", [](const std::string&) { return std::string("RPRT x\n"); },
         "risposta non valida dalla radio"},
        {"endless line", [&](const std::string&) { return long_line; },
         "risposta troppo lunga dalla radio"},
        {"silent", [](const std::string&) { return std::string(); }, "la radio non risponde"},
        {"hangs up", [](const std::string&) { return std::string(FakeRigctld::CLOSE); },
         "collegamento interrotto"},
        {"bad split",
         [](const std::string& c) { return std::string(c == "f" ? "7000000\n" : "1\n\n"); },
         "non valido dalla radio"},
    };
    for (const auto& c : cases) {
        FakeRigctld d(c.answer);
        Reports r;
        auto link = link_to(d.port(), r);
        // Several attempts, each failing the same way: one text in all.
        ASSERT_TRUE(poll_until([&] { return d.connections() >= 3; }, 10s)) << c.name;
        EXPECT_EQ(r.count_containing("Radio non collegata"), 1) << c.name;
        EXPECT_EQ(r.count_containing(c.text), 1)
            << c.name << ": " << testing::PrintToString(r.statuses());
        EXPECT_FALSE(link->connected()) << c.name;
    }
}

TEST(RigLink, AbsentDaemonIsReported) {
    Reports r;
    std::uint16_t port;
    {
        FakeRigctld probe([](const std::string&) { return std::string(); });
        port = probe.port();
    }  // nothing listens there now
    auto link = link_to(port, r);
    ASSERT_TRUE(poll_until([&] { return r.count_containing("rigctld non raggiungibile") == 1; }))
        << testing::PrintToString(r.statuses());
    EXPECT_FALSE(r.last().connected);
}

// A radio that will not take a split mode keeps its own: the TX is set all
// the same, and the refusal is said once per connection.
TEST(RigLink, ATxModeTheRadioRefusesIsSaidOnce) {
    Radio radio;
    radio.takes_mode = false;
    FakeRigctld d([&](const std::string& c) { return radio.answer(c); });
    Reports r;
    auto link = link_to(d.port(), r);
    ASSERT_TRUE(poll_until([&] { return r.last().connected; }));
    for (long hz : {14030000L, 14031000L}) {
        link->set_tx(static_cast<double>(hz));
        ASSERT_TRUE(poll_until([&] { return r.last().tx_hz == static_cast<double>(hz); }))
            << "TX not set at " << hz;
    }
    EXPECT_EQ(r.count_containing("Radio: modo CW in trasmissione non impostato ("), 1)
        << testing::PrintToString(r.statuses());
    EXPECT_EQ(r.count_containing("TX non impostato"), 0);
    EXPECT_TRUE(link->connected());
}

TEST(RigLink, RefusedTxKeepsTheLink) {
    Radio radio;
    FakeRigctld d([&](const std::string& c) {
        return c.rfind("I ", 0) == 0 ? std::string("RPRT -9\n") : radio.answer(c);
    });
    Reports r;
    auto link = link_to(d.port(), r);
    ASSERT_TRUE(poll_until([&] { return r.last().connected; }));
    link->set_tx(14030000);
    ASSERT_TRUE(poll_until([&] {
        return r.count_containing("Radio: TX non impostato (comando rifiutato dalla radio)") == 1;
    })) << testing::PrintToString(r.statuses());
    const auto polls = d.commands().size();
    EXPECT_TRUE(poll_until([&] { return d.commands().size() > polls + 3; })) << "polling goes on";
    EXPECT_TRUE(link->connected());
    EXPECT_EQ(d.connections(), 1);
}

TEST(RigLink, LostThenBackIsToldOnceEach) {
    // Answers well, then hangs up once, then answers well again.
    Radio radio;
    std::atomic<int> served{0};
    FakeRigctld d([&](const std::string& c) {
        if (++served == 10) return std::string(FakeRigctld::CLOSE);
        return radio.answer(c);
    });
    Reports r;
    auto link = link_to(d.port(), r);
    ASSERT_TRUE(poll_until([&] { return r.count_containing("Radio collegata") == 2; }))
        << testing::PrintToString(r.statuses());
    EXPECT_EQ(r.count_containing("Radio non collegata"), 1);
    EXPECT_TRUE(poll_until([&] { return r.last().connected; }));
}
