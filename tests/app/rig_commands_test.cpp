// The transceiver commands checked where they are read: each refusal with
// its Italian text, and the edges of the accepted span.
#include <gtest/gtest.h>

#include <limits>

#include "app/rig.h"

using namespace varnel;

TEST(RigCommands, TxIsCheckedWhole) {
    // 14025 kHz at 96 kHz: 13977 to 14073 kHz received, 50 kHz more each side.
    const TxContext live{true, true, 96000.0, 14025000.0};
    struct Case {
        const char* command;
        TxContext ctx;
        double hz;         // accepted value, or
        const char* text;  // the refusal
    };
    const Case cases[] = {
        {R"({"cmd": "tx", "f": 14030000})", live, 14030000, nullptr},
        {R"({"cmd": "tx", "f": 13927000})", live, 13927000, nullptr},
        {R"({"cmd": "tx", "f": 14123000})", live, 14123000, nullptr},
        {R"({"cmd": "tx", "f": 14123000.1})", live, 0,
         "TX non impostato: 14123.0 kHz è fuori dalla banda ricevuta"},
        {R"({"cmd": "tx", "f": -14030000})", live, 0,
         "TX non impostato: -14030.0 kHz è fuori dalla banda ricevuta"},
        {R"({"cmd": "tx", "f": "14030000"})", live, 0,
         "Comando tx: \"f\" deve essere la frequenza di trasmissione in Hz"},
        {R"({"cmd": "tx", "f": [14030000]})", live, 0,
         "Comando tx: \"f\" deve essere la frequenza di trasmissione in Hz"},
        {R"({"cmd": "tx"})", live, 0,
         "Comando tx: \"f\" deve essere la frequenza di trasmissione in Hz"},
        {R"({"cmd": "tx", "f": 14030000})", TxContext{false, false, 96000.0, 14025000.0}, 0,
         "Nessuna radio configurata: avvia Varnel con --rig host:porta"},
        {R"({"cmd": "tx", "f": 14030000})", TxContext{true, false, 96000.0, 14025000.0}, 0,
         "Radio non collegata: TX non impostato"},
        {R"({"cmd": "tx", "f": 14030000})", TxContext{true, true, std::nullopt, std::nullopt}, 0,
         "TX non impostato: la banda ricevuta non è ancora nota"},
    };
    for (const auto& c : cases) {
        auto r = check_tx(Json::parse(c.command), c.ctx);
        if (c.text) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.command;
            EXPECT_EQ(std::get<std::string>(r), c.text) << c.command;
        } else {
            ASSERT_TRUE(std::holds_alternative<double>(r))
                << c.command << ": " << std::get<std::string>(r);
            EXPECT_EQ(std::get<double>(r), c.hz) << c.command;
        }
    }
    // A value JSON cannot carry as a finite number never gets this far; one
    // that arrives as infinity is refused all the same.
    Json inf = Json::object();
    inf["f"] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::holds_alternative<std::string>(check_tx(inf, live)));
}

TEST(RigCommands, SeguiTakesOnlyABoolean) {
    EXPECT_EQ(std::get<bool>(check_segui(Json::parse(R"({"on": true})"), true)), true);
    EXPECT_EQ(std::get<bool>(check_segui(Json::parse(R"({"on": false})"), true)), false);
    for (const char* bad : {R"({"on": "true"})", R"({"on": 1})", R"({"on": null})", R"({})"})
        EXPECT_EQ(std::get<std::string>(check_segui(Json::parse(bad), true)),
                  "Comando segui: \"on\" deve essere true o false")
            << bad;
    EXPECT_EQ(std::get<std::string>(check_segui(Json::parse(R"({"on": true})"), false)),
              "Nessuna radio configurata: avvia Varnel con --rig host:porta");
}
