#include <gtest/gtest.h>

#include "platform/blocking_queue.h"
#include "sources/soapy.h"

namespace varnel {
namespace {

TEST(SoapyRate, TheWantedRateOrTheClosestTheDeviceOffers) {
    // An RTL-SDR's two ranges, an Airspy HF+'s fixed rates and a stepped range.
    const std::vector<RateRange> rtl{{225001, 300000, 0}, {900001, 3200000, 0}};
    const std::vector<RateRange> fixed{
        {192000, 192000, 0}, {256000, 256000, 0}, {384000, 384000, 0}, {768000, 768000, 0}};
    const std::vector<RateRange> stepped{{100000, 1000000, 50000}};
    struct Case {
        const char* name;
        std::vector<RateRange> ranges;
        double wanted, expected;
    };
    const Case cases[] = {
        {"inside a range", rtl, 250000, 250000},
        {"between ranges, nearer the upper", rtl, 700000, 900001},
        {"between ranges, nearer the lower", rtl, 400000, 300000},
        {"below every range", rtl, 96000, 225001},
        {"above every range", rtl, 5e6, 3.2e6},
        {"a fixed rate", fixed, 256000, 256000},
        // 250 kHz is 6 kHz from 256 kHz and 58 kHz from 192 kHz.
        {"between fixed rates", fixed, 250000, 256000},
        {"on a step", stepped, 250000, 250000},
        // 96 kHz is 4 kHz from the lowest step, the range's start.
        {"below the steps", stepped, 96000, 100000},
        // 270 kHz: 20 kHz above 250 kHz, 30 kHz below 300 kHz.
        {"between steps", stepped, 270000, 250000},
        {"no rate declared", {}, 96000, 96000},
    };
    for (const auto& c : cases) EXPECT_EQ(closest_rate(c.wanted, c.ranges), c.expected) << c.name;
}

// A flood of retunes costs the device thread one, to the last value; other
// commands keep their place, and a retune after one of them is its own.
TEST(DeviceCommands, RetunesMergeUpToTheLastOtherCommand) {
    BlockingQueue<SoapyCommand> q(8);
    for (long long hz = 1; hz <= 100000; ++hz) ASSERT_TRUE(device::queue_tune(q, hz));
    q.try_push(device::SetRate{192000});
    device::queue_tune(q, 5);
    device::queue_tune(q, 6);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(std::get<device::Tune>(*q.try_pop()).hz, 100000);
    EXPECT_EQ(std::get<device::SetRate>(*q.try_pop()).nominal, 192000);
    EXPECT_EQ(std::get<device::Tune>(*q.try_pop()).hz, 6);
}

}  // namespace
}  // namespace varnel
