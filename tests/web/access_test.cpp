// Which Host and Origin headers the server accepts: the page of this program
// under any of its names, tools without Origin; not another site's page, nor
// a name re-pointed at this machine.
#include <gtest/gtest.h>

#include "web/access.h"

using namespace varnel;

TEST(Access, HostMustNameThisMachine) {
    const std::vector<std::string> names = {"stazione", "stazione.local", "radio.example.org"};
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8073", true},
        {"192.168.1.20:8073", true},  // the tablet on the home network
        {"192.168.1.20", true},
        {"[::1]:8073", true},
        {"localhost:8073", true},
        {"LocalHost", true},
        {"localhost.:8073", true},  // a final dot names the same host
        {"stazione:8073", true},
        {"STAZIONE.local:8073", true},
        {"radio.example.org", true},
        {"", true},  // HTTP/1.0 tools send none
        // DNS rebinding: an attacker's name pointed at this machine.
        {"attacker.example:8073", false},
        {"stazione.attacker.example:8073", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        // Malformed values.
        {"stazione:80:80", false},
        {"stazione:porta", false},
        {"[::1", false},
        {"[stazione]:8073", false},
        {"sta zione", false},
        {":8073", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, names), c.allowed) << c.host;
}

TEST(Access, OriginMustBeTheServedPageItself) {
    struct Case {
        std::optional<std::string_view> origin;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:8073", true},  // a tool, another program
        {"http://127.0.0.1:8073", "127.0.0.1:8073", true},
        {"http://localhost:8073", "localhost:8073", true},
        {"http://Stazione.local:8073", "stazione.local:8073", true},
        {"http://192.168.1.20", "192.168.1.20:80", true},  // default ports
        {"http://192.168.1.20:80", "192.168.1.20", true},
        {"http://[::1]:8073", "[::1]:8073", true},
        // Another site's page opened in the operator's browser.
        {"http://attacker.example", "127.0.0.1:8073", false},
        {"https://attacker.example:8073", "127.0.0.1:8073", false},
        {"http://localhost:8074", "localhost:8073", false},  // another port is another origin
        {"http://localhost:8073", "127.0.0.1:8073", false},
        {"https://127.0.0.1:8073", "127.0.0.1:80", false},
        {"null", "127.0.0.1:8073", false},  // a sandboxed frame or a file
        {"file://", "127.0.0.1:8073", false},
        {"", "127.0.0.1:8073", false},
        {"chrome-extension://abc", "127.0.0.1:8073", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_allowed(c.origin, c.host), c.allowed)
            << (c.origin ? *c.origin : "(none)") << " for " << c.host;
}

TEST(Access, MachineNamesGainTheirMulticastForm) {
    EXPECT_EQ(machine_host_names({"stazione"}),
              (std::vector<std::string>{"stazione", "stazione.local"}));
    EXPECT_EQ(machine_host_names({"stazione.casa.lan", "stazione"}),
              (std::vector<std::string>{"stazione.casa.lan", "stazione", "stazione.local"}));
    EXPECT_TRUE(machine_host_names({""}).empty());
}

TEST(Access, HeaderValuesAreCutAndCleanedForTheLog) {
    EXPECT_EQ(loggable("http://evil.example"), "http://evil.example");
    EXPECT_EQ(loggable(std::string(100, 'a'), 10), "aaaaaaaaaa…");
    EXPECT_EQ(loggable("a\nb\x01\xC3\xA8"), "a?b???");
}
