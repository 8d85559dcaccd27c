// The pile-up reading: callsigns consolidated over their reads, the DX's
// worked call matched against the callers list, and the checked mark.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dsp/pile.h"

using namespace varnel;

namespace {

// Absolute frequencies in hertz. The DX sits 25000 Hz above CENTER, and the events carry both the
// absolute fa and the offset f = fa - CENTER.
constexpr double DX = 14025000.0;
constexpr double CENTER = 14000000.0;

// Parameters as of stream time now_s. The window is counted upwards from the DX, so 150 to 10000
// Hz means 14025150 to 14035000 here.
PileParams at(double now_s) {
    PileParams p;
    p.now_s = now_s;
    p.center_hz = CENTER;
    p.dx_hz = DX;
    p.up_lo_hz = 150.0;
    p.up_hi_hz = 10000.0;
    // 46.875 Hz is 48000 / 1024, the bin width the reference engine arrives at for 48 kHz input.
    p.bin_hz = 46.875;
    return p;
}

// Takes the absolute frequency alone and derives the offset from it, so the two fields of an event
// cannot disagree.
WordEvent word(const std::string& w, double fa, double t, bool dx = false) {
    WordEvent e;
    e.t = t;
    e.f = fa - CENTER;
    e.fa = fa;
    e.w = w;
    e.dx = dx;
    return e;
}

struct Heard {
    const char* w;
    double fa;
    double t;
};

// Feeds each read in a call of its own with the clock half a second after the word's start, so the
// reads have to be listed in time order for the clock to run forward. The traits are 25 WPM and 12
// dB, and no rise mark is passed.
void hear(PileReader& pile, const std::vector<Heard>& reads) {
    for (const Heard& h : reads) {
        const WordEvent w = word(h.w, h.fa, h.t);
        const WordTraits tr{25.0, 12.0};
        pile.feed({&w, 1}, {&tr, 1}, {}, at(h.t + 0.5));
    }
}

struct Listed {
    std::string call;
    double fa;
};

}  // namespace

// Each case gets a fresh reader and compares the whole callers list, entry by entry, in order of
// frequency.
TEST(Pile, CallsignsAreConsolidatedOverTheirReads) {
    struct Case {
        const char* name;
        std::vector<Heard> reads;
        std::vector<Listed> listed;  // in the window, by frequency
    };
    // Reads of one station share one place: 14027010, 14027000 and 14026990 give 14027000, and two
    // reads at 14027000 with two at 14027040 give 14027020. A move is not averaged: OK1AB is
    // expected at 14028500, not at 14027250 halfway. For W1AW a single later read at 14030000
    // outweighs two at 14027000.
    const Case cases[] = {
        {"partial reads of one signal give the whole call",
         {{"4IXN", 14027010, 1}, {"K4IXN", 14027000, 4}, {"DK4IXN", 14026990, 7}},
         {{"DK4IXN", 14027000}}},
        {"a stray leading letter read once does not take over a call read often",
         {{"G0LOB", 14026500, 1},
          {"G0LOB", 14026500, 3},
          {"5G0LOB", 14026500, 5},
          {"G0LOB", 14026500, 7}},
         {{"G0LOB", 14026500}}},
        {"prefixes misread differently are one station",
         {{"TA6FIA", 14027340, 1}, {"K6FIA", 14027340, 3}, {"TA6FIA", 14027340, 5}},
         {{"TA6FIA", 14027340}}},
        {"a one-letter misread is outvoted",
         {{"DK4IXN", 14027000, 1}, {"DK4IKN", 14027000, 4}, {"DK4IXN", 14027000, 7}},
         {{"DK4IXN", 14027000}}},
        {"a call read once is not listed yet", {{"DK4IXN", 14027000, 1}}, {}},
        {"a fragment that started its own station beside the call joins it once they agree",
         {{"DK4I", 14027000, 1},
          {"DK4I", 14027000, 3},
          {"4IXN", 14027040, 5},
          {"DK4IXN", 14027040, 7}},
         {{"DK4IXN", 14027020}}},
        {"two stations calling on one frequency are both listed",
         {{"DL1ABC", 14027000, 1},
          {"F5XYZ", 14027020, 2},
          {"DL1ABC", 14027000, 4},
          {"F5XYZ", 14027020, 5}},
         {{"DL1ABC", 14027000}, {"F5XYZ", 14027020}}},
        {"a station that moves is listed where it calls now",
         {{"OK1AB", 14026000, 1},
          {"OK1AB", 14026000, 4},
          {"OK1AB", 14028500, 40},
          {"OK1AB", 14028500, 44}},
         {{"OK1AB", 14028500}}},
        {"a portable suffix is kept, the bare reads count for it",
         {{"DL1ABC/P", 14027000, 1}, {"DL1ABC", 14027000, 4}, {"DL1ABC/P", 14027000, 7}},
         {{"DL1ABC/P", 14027000}}},
        {"the DX's own signal on a neighbouring channel is no caller",
         {{"3Y0X", DX + 40, 1}, {"3Y0X", DX + 40, 4}},
         {}},
        {"the same call on two signals far apart at once: the newer place wins",
         {{"W1AW", 14027000, 1}, {"W1AW", 14027000, 2}, {"W1AW", 14030000, 3}},
         {{"W1AW", 14030000}}},
    };
    for (const Case& c : cases) {
        PileReader pile;
        hear(pile, c.reads);
        const auto got = pile.callers();
        // The size is asserted first because the loop indexes both lists with the same i. A failed
        // ASSERT leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(got.size(), c.listed.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].call, c.listed[i].call) << c.name;
            EXPECT_NEAR(got[i].fa, c.listed[i].fa, 0.05) << c.name;
            // The expected places lie 1500 to 5000 Hz above the DX, well inside the window.
            EXPECT_TRUE(got[i].in_window) << c.name;
        }
    }
}

// Two reads of each call, fed in one go, have to come out as one caller each, with the figures
// combined over the reads.
TEST(Pile, CallerCarriesSpeedStrengthReadsAndWindow) {
    PileReader pile;
    const WordEvent w[] = {word("JA1XYZ", 14026000, 1), word("JA1XYZ", 14026020, 3),
                           word("LZ1AB", 14020000, 5), word("LZ1AB", 14020000, 8)};
    // The traits belong to the words by index. For JA1XYZ, 24 and 26 WPM give 25, 10 and 14 dB
    // give 12, and 14026000 with 14026020 gives 14026010.
    const WordTraits tr[] = {{24.0, 10.0}, {26.0, 14.0}, {30.0, 20.0}, {30.0, 20.0}};
    pile.feed(w, tr, {}, at(9.0));
    const auto got = pile.callers();
    ASSERT_EQ(got.size(), 2u);
    // In the window first, then below the DX.
    EXPECT_EQ(got[0].call, "JA1XYZ");
    EXPECT_TRUE(got[0].in_window);
    EXPECT_DOUBLE_EQ(got[0].fa, 14026010.0);
    EXPECT_DOUBLE_EQ(got[0].wpm, 25.0);
    EXPECT_DOUBLE_EQ(got[0].snr_db, 12.0);
    EXPECT_EQ(got[0].reads, 2);
    // The time of the newest read, not the clock of the feed, which was 9.0.
    EXPECT_DOUBLE_EQ(got[0].last_s, 3.0);
    EXPECT_EQ(got[1].call, "LZ1AB");
    // LZ1AB is 5000 Hz below the DX, so it is listed but lies outside the window.
    EXPECT_FALSE(got[1].in_window);
}

TEST(Pile, StationsNotHeardForLongLeaveTheListButStayWorkable) {
    PileReader pile;
    hear(pile, {{"DK4IXN", 14027000, 1}, {"DK4IXN", 14027000, 4}});
    ASSERT_EQ(pile.callers().size(), 1u);
    // A feed without events still moves the clock, and that alone has to age the list. The last
    // read was at 4.0, so the two checks sit one second either side of SHOW_S.
    pile.feed({}, {}, {}, at(4.0 + PileReader::SHOW_S - 1.0));
    EXPECT_EQ(pile.callers().size(), 1u);
    pile.feed({}, {}, {}, at(4.0 + PileReader::SHOW_S + 1.0));
    EXPECT_TRUE(pile.callers().empty()) << "a station unheard for long is still shown";
    // Callers keep calling unread: the DX may work one minutes later.
    const double t = 4.0 + PileReader::SHOW_S + 60.0;
    const WordEvent dx[] = {word("DK4IXN", DX, t, true), word("5NN", DX, t + 1.5, true)};
    // Two words go in with no traits at all; the over must still be recognised.
    pile.feed(dx, {}, {}, at(t + 2.0));
    // No rise mark comes, so once the clock has moved on the call alone decides, and the mark
    // falls where the station was last read.
    pile.feed({}, {}, {}, at(t + 10.0));
    const auto marks = pile.take_marks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].from, MarkFrom::call);
    EXPECT_DOUBLE_EQ(marks[0].fa, 14027000.0);
    // Counted from the last read at 4.0; being worked in between does not make the station last
    // longer.
    pile.feed({}, {}, {}, at(4.0 + PileReader::FORGET_S + 1.0));
    EXPECT_TRUE(pile.callers().empty());
    EXPECT_EQ(pile.ever_listed().size(), 0u) << "a forgotten station is kept only when asked";
}

// 0 means the same call apart from a suffix, 1 a partial read or a single misreading, and -1
// another call.
TEST(Pile, CallDistanceTellsPartialReadsAndMisreadsFromOtherCalls) {
    struct Case {
        const char* read;
        const char* call;
        int distance;
    };
    // K0KIM differs from K0KIN in one letter and gives 1, K0KXM differs in two and gives -1.
    // TA6FIA and DK6FIA also differ in two, but both lie in the prefix, which counts as one
    // misreading. Short reads have limits: KIN still matches K0KIN, IN does not, and N1A is not
    // taken for N1B although one letter differs.
    const Case cases[] = {
        {"K0KIN", "K0KIN", 0},   {"K0KIN/P", "K0KIN", 0}, {"K0KIN", "K0KIN/QRP", 0},
        {"0KIN", "K0KIN", 1},    {"DK4IXN", "K4IXN", 1},  {"K0KIM", "K0KIN", 1},
        {"K0KXM", "K0KIN", -1},  {"W1AW", "K0KIN", -1},   {"KIN", "K0KIN", 1},
        {"IN", "K0KIN", -1},     {"N1A", "N1B", -1},      {"", "K0KIN", -1},
        {"TA6FIA", "DK6FIA", 1}, {"K6FIA", "TA6FIA", 1},  {"K6FI", "DK6FIA", 1},
        {"W6FIA", "DK6FIB", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call_distance(c.read, c.call), c.distance) << c.read << " vs " << c.call;
}

// A fragment may have lost its first letters, as 0KIN and 4IX have. 5NN and R5NN have the shape of
// a fragment too, but are reports and must be refused. K0 has no letter after its digit, and ABC
// has no digit.
TEST(Pile, OnlyCallShapedWordsAreReadAsCalls) {
    for (const char* w : {"K0KIN", "0KIN", "DL1ABC/P", "4IX"})
        EXPECT_TRUE(is_call_fragment(w)) << w;
    for (const char* w : {"5NN", "R5NN", "599", "TU", "CQ", "K0", "K0KIN·", "/P1", "ABC"})
        EXPECT_FALSE(is_call_fragment(w)) << w;
}

// The checked mark of one report over: callers heard before it, the DX's
// words "CALL 5NN", maybe a rise mark.
TEST(Pile, CheckedMarkFollowsTheWorkedCall) {
    struct Case {
        const char* name;
        std::vector<Heard> callers;
        const char* dx_call;         // the DX's word before 5NN, or null
        std::optional<double> rise;  // fa of the rise mark
        bool marked;
        MarkFrom from;
        std::optional<std::string> call;
        double fa;
    };
    // These reads end at 24 s, before the over at 30. The fragment 0KIN at 14028160 belongs to
    // K0KIN, yet the place expected for K0KIN stays 14028140; a plain mean of its three reads
    // would be 14028146.7 and miss the tolerance.
    const std::vector<Heard> pile_up = {
        {"K0KIN", 14028140, 1},   {"DL1ABC", 14026500, 2},  {"K0KIN", 14028140, 6},
        {"DL1ABC", 14026500, 8},  {"DL1ABD", 14029500, 9},  {"DL1ABD", 14029500, 12},
        {"F5XY/P", 14027500, 14}, {"F5XY/P", 14027500, 16}, {"0KIN", 14028160, 20},
        {"H2SVO", 14027700, 21},  {"H2SVO", 14027700, 24},
    };
    // Rises 10 or 20 Hz from the station confirm it, while those 200 Hz or more away count as
    // another signal. DL1ABX is one letter from both DL1ABC and DL1ABD; the rise at 14029510 is 10
    // Hz from the second and 3010 Hz from the first, so it settles the choice. H2SVO is listed
    // with only part of OH2SVO, so it needs a rise before it gives a mark.
    const Case cases[] = {
        // Agreeing, the mark is where the answer rose.
        {"rise and call agree", pile_up, "K0KIN", 14028160, true, MarkFrom::confirmed, "K0KIN",
         14028160},
        {"the rise lies on another signal: the call wins", pile_up, "K0KIN", 14032170, true,
         MarkFrom::call, "K0KIN", 14028140},
        {"no rise mark: the call gives the place", pile_up, "K0KIN", std::nullopt, true,
         MarkFrom::call, "K0KIN", 14028140},
        {"one misread letter in the DX's call", pile_up, "K0KIM", std::nullopt, true,
         MarkFrom::call, "K0KIN", 14028140},
        {"the DX's call lost its first letter", pile_up, "0KIN", 14028140, true,
         MarkFrom::confirmed, "K0KIN", 14028140},
        {"an exact call beats a one-letter neighbour", pile_up, "DL1ABD", 14026500, true,
         MarkFrom::call, "DL1ABD", 14029500},
        {"two calls one letter off: the one at the rise", pile_up, "DL1ABX", 14029510, true,
         MarkFrom::confirmed, "DL1ABD", 14029510},
        {"the bare call of a portable station", pile_up, "F5XY", std::nullopt, true, MarkFrom::call,
         "F5XY/P", 14027500},
        {"a station listed with part of the DX's call moves a rise on another signal", pile_up,
         "OH2SVO", 14027900, true, MarkFrom::call, "OH2SVO", 14027700},
        {"... nor stands without a rise", pile_up, "OH2SVO", std::nullopt, false, MarkFrom::rise,
         std::nullopt, 0},
        {"... but confirms one, named as the DX sent it", pile_up, "OH2SVO", 14027720, true,
         MarkFrom::confirmed, "OH2SVO", 14027720},
        {"a call never heard in the pile: the rise alone", pile_up, "VK2XYZ", 14031000, true,
         MarkFrom::rise, "VK2XYZ", 14031000},
        {"no call read: the rise alone", pile_up, nullptr, 14031000, true, MarkFrom::rise,
         std::nullopt, 14031000},
        {"neither call nor rise: no mark", pile_up, nullptr, std::nullopt, false, MarkFrom::rise,
         std::nullopt, 0},
    };
    for (const Case& c : cases) {
        PileReader pile;
        hear(pile, c.callers);
        std::vector<WordEvent> dx;
        if (c.dx_call) dx.push_back(word(c.dx_call, DX, 30.0, true));
        dx.push_back(word("5NN", DX, 31.5, true));
        const std::vector<WordTraits> tr(dx.size(), WordTraits{25.0, 30.0});
        // At 32.0 the 5NN that began at 31.5 is still being sent, since it ends at 32.7. A mark
        // now would be decided without the rise.
        pile.feed(dx, tr, {}, at(32.0));
        EXPECT_TRUE(pile.take_marks().empty()) << c.name << ": decided before the rise was due";
        std::vector<ListenEvent> rise;
        // The fields are time, offset and absolute frequency. 33.1 is the over's end at 32.7 plus
        // 0.4 s, the same delay the reference engine puts on its listen events.
        if (c.rise) rise.push_back({33.1, *c.rise - CENTER, *c.rise});
        pile.feed({}, {}, rise, at(34.0));
        // Moves the clock far enough past the over that a case without a rise has to be decided as
        // well.
        pile.feed({}, {}, {}, at(40.0));
        const auto marks = pile.take_marks();
        if (!c.marked) {
            EXPECT_TRUE(marks.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(marks.size(), 1u) << c.name;
        const CheckedMark& m = marks[0];
        EXPECT_EQ(m.from, c.from) << c.name;
        EXPECT_EQ(m.call, c.call) << c.name;
        // 0.051 leaves room for a frequency rounded to a tenth of a hertz, which is at most 0.05
        // off.
        EXPECT_NEAR(m.fa, c.fa, 0.051) << c.name;
        EXPECT_NEAR(m.f, c.fa - CENTER, 0.051) << c.name;
        // With a rise mark its time; without one, the over's end (5NN at
        // 25 WPM is 25 dots of 48 ms: 1.2 s after its start) plus 0.4 s.
        EXPECT_NEAR(m.t, c.rise ? 33.1 : 31.5 + 1.2 + 0.4, 0.005) << c.name;
        // A mark from the rise alone can still carry the call the DX sent, as with VK2XYZ, but
        // then no listed station matches it and none needs the worked flag.
        if (m.call && m.from != MarkFrom::rise) {
            bool worked = false;
            // Compared by distance and not by equality, because the mark may be named OH2SVO while
            // the station is listed as H2SVO.
            for (const Caller& s : pile.callers())
                worked |= s.worked && call_distance(*m.call, s.call) >= 0;
            EXPECT_TRUE(worked) << c.name << ": the worked station is not marked";
        }
    }
}

// The DX answers inside its listening window: a station read elsewhere is
// never the place of a mark, not even one built from the DX's own words
// before the DX was set on them.
TEST(Pile, NoMarkOutsideTheWindowNorOnTheDx) {
    struct Case {
        const char* name;
        double read_at;                 // where the call was read as a caller's
        std::optional<double> new_dx;   // the DX set there afterwards
        std::optional<double> rise;     // the over's rise mark
        std::optional<double> mark_fa;  // the mark expected, from the rise alone
    };
    const double far = DX + 20360.0;  // above the window (0.15 ... 10 kHz)
    // When the DX is set on the caller's own frequency, that station lies at offset 0, below the
    // window's 150 Hz, and only the rise 730 Hz higher can be the place. The last case reads the
    // caller 12000 Hz up, beyond the 10000 Hz limit.
    const Case cases[] = {
        {"the DX set on a signal read as a caller before", far, far, far + 730.0, far + 730.0},
        {"... and without a rise no mark at all", far, far, std::nullopt, std::nullopt},
        {"a caller outside the window is not the one answered", DX + 12000.0, std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        PileReader pile;
        hear(pile, {{"SK3JWK", c.read_at, 1}, {"SK3JWK", c.read_at, 4}, {"SK3JWK", c.read_at, 7}});
        // One parameter set is kept through the case and only its clock is moved on; calling at()
        // again would put the DX back to its first frequency.
        PileParams par = at(20.0);
        if (c.new_dx) par.dx_hz = *c.new_dx;
        // The new DX arrives in a feed of its own, after the three reads and before the over, so
        // the station already exists when the DX moves onto it.
        pile.feed({}, {}, {}, par);
        const double dx = par.dx_hz;
        std::vector<WordEvent> over = {word("SK3JWK", dx, 30.0, true), word("5NN", dx, 31.5, true)};
        const std::vector<WordTraits> tr(over.size(), WordTraits{25.0, 30.0});
        par.now_s = 32.0;
        pile.feed(over, tr, {}, par);
        std::vector<ListenEvent> rise;
        if (c.rise) rise.push_back({33.1, *c.rise - CENTER, *c.rise});
        par.now_s = 34.0;
        pile.feed({}, {}, rise, par);
        par.now_s = 40.0;
        pile.feed({}, {}, {}, par);
        const auto marks = pile.take_marks();
        if (!c.mark_fa) {
            // The message is evaluated only when the check fails, that is when marks is not empty,
            // so front() has an element to return.
            EXPECT_TRUE(marks.empty()) << c.name << ": a mark at " << marks.front().fa;
            continue;
        }
        ASSERT_EQ(marks.size(), 1u) << c.name;
        EXPECT_EQ(marks[0].from, MarkFrom::rise) << c.name;
        EXPECT_NEAR(marks[0].fa, *c.mark_fa, 0.051) << c.name;
    }
}

// With no over to wait for, the mark has to be there after the one feed that brought the rise,
// with the rise's own time and place and no call.
TEST(Pile, ARiseMarkWithoutAReportWordStandsAlone) {
    PileReader pile;
    const ListenEvent rise{50.4, 28140.0, CENTER + 28140.0};
    pile.feed({}, {}, {&rise, 1}, at(51.0));
    const auto marks = pile.take_marks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].from, MarkFrom::rise);
    EXPECT_FALSE(marks[0].call.has_value());
    EXPECT_DOUBLE_EQ(marks[0].t, 50.4);
    EXPECT_DOUBLE_EQ(marks[0].fa, CENTER + 28140.0);
}

TEST(Pile, OneReportOverGivesOneMarkWhateverTheFeedSplit) {
    // The same words fed in one go and one at a time decide the same mark.
    const std::vector<WordEvent> all = {word("K0KIN", 14028140, 1),  word("K0KIN", 14028140, 5),
                                        word("TU", DX, 29.0, true),  word("K0KIN", DX, 30.0, true),
                                        word("5NN", DX, 31.5, true), word("5NN", DX, 32.5, true)};
    std::vector<CheckedMark> whole, split;
    {
        PileReader pile;
        // The clock stands at 33.0, after the start of the second 5NN at 32.5, so both report
        // words are known before anything is decided.
        pile.feed(all, {}, {}, at(33.0));
        pile.feed({}, {}, {}, at(40.0));
        whole = pile.take_marks();
    }
    {
        PileReader pile;
        // Here the clock follows the words at 0.3 s after each start, so the first 5NN is seen at
        // 31.8, a second before the other is fed.
        for (const WordEvent& w : all) pile.feed({&w, 1}, {}, {}, at(w.t + 0.3));
        pile.feed({}, {}, {}, at(40.0));
        split = pile.take_marks();
    }
    ASSERT_EQ(whole.size(), 1u) << "a second report word in the same over is the same report";
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(whole[0].call, split[0].call);
    EXPECT_DOUBLE_EQ(whole[0].fa, split[0].fa);
    // No rise was fed, so the mark comes from K0KIN as read in the pile.
    EXPECT_EQ(whole[0].from, MarkFrom::call);
}
