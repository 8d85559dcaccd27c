/*
 * Checks how a frequency in Hz maps to a band name, how the current band is picked from the DX and
 * the centre, and how the JSON band list is put together from presets and stored memories. The
 * tests call free functions on plain values, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "app/bands.h"

using namespace varnel;

TEST(Bands, BandOfWidensEachBandBy50kHz) {
    struct Case {
        double hz;
        const char* band;  // nullptr: none
    };
    // Both ends of a widened band are inclusive: 2050000 Hz is still 160, while 1 Hz more is in no
    // band.
    const Case cases[] = {
        {1760000, "160"},   {2050000, "160"}, {1759999, nullptr}, {2050001, nullptr},
        {14400000, "20"},   {0, nullptr},     {7005000, "40"},    {29750000, "10"},
        {5000000, nullptr}, {10125000, "30"},
    };
    for (const auto& c : cases) {
        const Band* b = band_of(c.hz);
        if (c.band) {
            // A null must end the test here, because the next check reads b->name.
            ASSERT_NE(b, nullptr) << c.hz;
            EXPECT_STREQ(b->name, c.band) << c.hz;
        } else {
            EXPECT_EQ(b, nullptr) << c.hz;
        }
    }
}

TEST(Bands, CurrentBandIsTheDxBandThenTheCentreBand) {
    EXPECT_EQ(current_band(14025000.0, 14035000.0), "20");
    // 5 MHz lies in no band, so the centre decides.
    EXPECT_EQ(current_band(5000000.0, 7025000.0), "40");
    EXPECT_EQ(current_band(5000000.0, 5100000.0), std::nullopt);
    EXPECT_EQ(current_band(std::nullopt, 7025000.0), "40");
    EXPECT_EQ(current_band(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Bands, MemberListsPresetsThenStoredMemoriesAsStored) {
    Json cfg = Json::object();
    Json none = bands_member(cfg);
    ASSERT_EQ(none.size(), 9u);
    std::vector<std::string> order;
    for (const auto& [name, rec] : none.items()) {
        order.push_back(name);
        EXPECT_EQ(rec["pred"], true) << name;
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"160", "80", "40", "30", "20", "17", "15", "12", "10"}));
    EXPECT_EQ(dump_wire(none["20"]), R"({"centro": 14035000, "dx": 14025000, "pred": true})");

    cfg["memorie"] = Json::parse(R"({"20": {"centro": 14035123, "dx": 14025000.0},
                                    "40": {}, "6": {"centro": 50100000, "dx": 50090000.0},
                                    "17": {"dx": 18070000.5, "nota": "a mano"}})");
    Json with = bands_member(cfg);
    // Comparing text rather than numbers also catches a changed number form, such as 14025000.0
    // written as 14025000.
    EXPECT_EQ(dump_wire(with["20"]), R"({"centro": 14035123, "dx": 14025000.0})");
    EXPECT_EQ(with["40"]["pred"], true) << "an empty memory counts as none";
    EXPECT_EQ(dump_wire(with["17"]), R"({"dx": 18070000.5, "nota": "a mano"})")
        << "a memory is passed on exactly as stored";
    EXPECT_FALSE(with.contains("6")) << "names that are not bands are not shown";
}
