// Reading rigctld's address and answers: what a user types and what a daemon
// (or something else listening there) may send back.
#include <gtest/gtest.h>

#include "rig/rigctl.h"

using namespace varnel;

// A row with a host must parse and be written back unchanged; a row without one must throw an
// Error whose text holds the given part.
TEST(RigAddress, ReadsHostAndPortOrNamesTheFault) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
        const char* error;  // part of the refusal
    };
    // The port runs from 1 to 65535: both ends are accepted here, 0 and 65536 refused.
    const Case cases[] = {
        {"127.0.0.1:4532", "127.0.0.1", 4532, nullptr},
        {"shack-pc.local:1", "shack-pc.local", 1, nullptr},
        {"[::1]:65535", "::1", 65535, nullptr},
        {"localhost", nullptr, 0, "senza porta"},
        {"localhost:0", nullptr, 0, "porta della radio non valida"},
        {"localhost:65536", nullptr, 0, "porta della radio non valida"},
        {"localhost:45x", nullptr, 0, "porta della radio non valida"},
        {"localhost:", nullptr, 0, "porta della radio non valida"},
        {":4532", nullptr, 0, "nome della radio non valido"},
        {"radio one:4532", nullptr, 0, "nome della radio non valido"},
        {"-x:4532", nullptr, 0, "nome della radio non valido"},
        {"a;rm -rf:4532", nullptr, 0, "nome della radio non valido"},
        {"::1:4532", nullptr, 0, "nome della radio non valido"},  // IPv6 needs brackets
    };
    for (const auto& c : cases) {
        if (c.host) {
            RigAddress a = parse_rig_address(c.text);
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
            // The host is held without brackets, so for "::1" and 65535 text() has to put them
            // back to give "[::1]:65535".
            EXPECT_EQ(a.text(), c.text) << "written back";
        } else {
            try {
                parse_rig_address(c.text);
                ADD_FAILURE() << c.text << " accepted";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                    << c.text << ": " << e.what();
            }
        }
    }
    // The letters themselves are allowed in a host, so the length alone causes the refusal; a DNS
    // name ends at 253 characters.
    EXPECT_THROW(parse_rig_address(std::string(254, 'a') + ":4532"), Error) << "host too long";
}

TEST(RigAnswers, ReportsFrequenciesAndSplit) {
    // No report below carries 99, so a code left unwritten would show in the checks.
    int code = 99;
    EXPECT_TRUE(is_report("RPRT 0", code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(is_report("RPRT -11\r", code));
    EXPECT_EQ(code, -11);
    // A line that is no report returns false, while one that begins as a report but has no number
    // throws.
    EXPECT_FALSE(is_report("14025000", code));
    EXPECT_THROW(is_report("RPRT ok", code), Error);

    EXPECT_EQ(parse_rig_hz("14025000"), 14025000.0);
    EXPECT_EQ(parse_rig_hz("7003500.000000\r"), 7003500.0);
    EXPECT_EQ(parse_rig_hz("0"), 0.0);
    EXPECT_EQ(parse_rig_hz("100000000000"), 100e9);
    // 100 GHz itself is accepted and one hertz more is refused; 1e300 fits a double and fails on
    // that bound, while 1e999 does not even fit.
    for (const char* bad :
         {"", "ciao", "-5", "nan", "inf", "1e999", "14025000 Hz", "100000000001", "1e300"})
        EXPECT_THROW(parse_rig_hz(bad), Error) << '"' << bad << '"';

    RigSplit s = parse_rig_split("1", "VFOB");
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.tx_vfo, "VFOB");
    EXPECT_FALSE(parse_rig_split("0", "VFOA").on);
    // A flag of 2 throws instead of counting as on.
    EXPECT_THROW(parse_rig_split("2", "VFOA"), Error);
    EXPECT_THROW(parse_rig_split("1", ""), Error);
    EXPECT_THROW(parse_rig_split("1", "VFO B;"), Error) << "a VFO name goes back into a command";

    EXPECT_EQ(rig_error_text(-9), "comando rifiutato dalla radio");
    // A code without a text of its own is shown as its number.
    EXPECT_EQ(rig_error_text(-99), "errore -99");
}
