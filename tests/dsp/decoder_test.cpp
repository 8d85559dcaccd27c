#include "dsp/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cw_keyer.h"

namespace varnel {
namespace {

using test::Intervals;
using test::keyed_at;
using test::keying;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double DT = 1.0 / 400;  // frame spacing, s
const std::string MARK = "\u00B7";

std::vector<std::string> texts(const std::vector<WordEvent>& ev) {
    std::vector<std::string> out;
    for (const auto& e : ev) out.push_back(e.w);
    return out;
}

std::vector<int> bins_of(const CwDecoder& d, bool dx) {
    std::vector<int> out;
    for (const auto& c : d.channels())
        if (c.is_dx == dx) out.push_back(c.k);
    return out;
}

// Keys a mark of mark_s seconds starting at t.
void mark(CwDecoder& d, Channel& ch, double t, double mark_s) {
    d.key_down(ch, t);
    d.key_up(ch, t + mark_s);
}

// A decoder of nfft bins whose keyed bins are known in advance: duty_f
// peaks on them so upkeep gives each a channel, and every batch's activity
// mask is built from their key-down intervals at the frame times.
struct Band {
    int nfft = 1024;
    double binhz = 46.875;
    int dx_k = 1000;
    std::vector<float> duty_f, avg;
    std::map<int, Intervals> keyed;

    void key(int k, const Intervals& iv) {
        auto& v = keyed[k];
        v.insert(v.end(), iv.begin(), iv.end());
    }

    // Frames [0, nframes) in batches of m frames; batch b's first frame
    // time is its frame number / 400.
    void run(CwDecoder& d, int nframes, int m) {
        duty_f.assign(nfft, 0.0f);
        avg.assign(nfft, 0.0f);
        for (const auto& [k, iv] : keyed) duty_f[k] = 0.3f;
        std::vector<std::uint8_t> act;
        for (int f0 = 0; f0 < nframes; f0 += m) {
            const int mm = std::min(m, nframes - f0);
            const double tA = f0 * DT;
            act.assign(static_cast<std::size_t>(mm) * nfft, 0);
            for (int i = 0; i < mm; ++i)
                for (const auto& [k, iv] : keyed)
                    act[static_cast<std::size_t>(i) * nfft + k] = keyed_at(iv, tA + i * DT);
            d.update_channels(tA + mm * DT, duty_f, avg, dx_k);
            d.decode(act, mm, tA, DT);
        }
    }
};

// Upkeep with one keyed peak at k, at time t: gives k a channel.
void make_channel(CwDecoder& d, int k, double t, int dx_k) {
    std::vector<float> duty(d.nfft, 0.0f), avg(d.nfft, 0.0f);
    duty[k] = 0.3f;
    d.update_channels(t, duty, avg, dx_k);
}

// ---- Morse reading on one channel, with hand-picked times ---------------

TEST(Decoder, MarksBelow12msAreClicks) {
    // 4 frames = 10 ms is ignored, 5 frames = 12.5 ms counts, through the
    // activity mask of one channel. The mark ends near the batch end so the
    // end-of-batch gap check leaves the symbol alone.
    struct Case {
        int frames;
        std::string sym;
        double u;  // 0.8*0.045 + 0.2*0.0125 for the counted mark
    };
    for (const Case& c : {Case{4, "", 0.045}, Case{5, ".", 0.0385}}) {
        CwDecoder d(64, 100.0);
        make_channel(d, 5, 0.0, 40);
        std::vector<std::uint8_t> act(40 * 64, 0);
        for (int i = 33; i < 33 + c.frames; ++i) act[i * 64 + 5] = 1;
        d.decode(act, 40, 1.0, DT);
        const Channel* ch = d.channel(5);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->sym, c.sym) << c.frames << " frames";
        EXPECT_NEAR(ch->u, c.u, 1e-12) << c.frames << " frames";
        EXPECT_EQ(ch->last > 0.0, !c.sym.empty()) << "a click must not count as a mark";
        EXPECT_FALSE(ch->on);
        ASSERT_TRUE(ch->t0.has_value()) << "any key-down starts the word";
        EXPECT_NEAR(*ch->t0, 1.0825, 1e-12);
    }
}

TEST(Decoder, MarkLengthGivesDotOrDashAndAdaptsU) {
    struct Case {
        double u_before, mark_s;
        std::string sym;
        double u_after;  // by hand
    };
    const Case cases[] = {
        {0.045, 0.09, "-", 0.04275},   // exactly 2u: dash; 0.85*0.045 + 0.15*0.03
        {0.045, 0.0875, ".", 0.0535},  // 0.8*0.045 + 0.2*0.0875
        {0.045, 0.012, ".", 0.0384},   // the shortest mark that counts
        {0.045, 2.0, "-", 0.12},       // a long carrier pushes u to its top
        {0.026, 0.0125, ".", 0.025},   // 0.0233 clamped up
        {0.12, 0.23, ".", 0.12},       // 0.8*0.12 + 0.2*0.23 = 0.142, clamped
    };
    for (const auto& c : cases) {
        CwDecoder d(64, 100.0);
        Channel ch(3, 0.0);
        ch.u = c.u_before;
        mark(d, ch, 0.0, c.mark_s);
        EXPECT_EQ(ch.sym, c.sym) << "mark " << c.mark_s << " with u " << c.u_before;
        EXPECT_NEAR(ch.u, c.u_after, 1e-12) << "mark " << c.mark_s << " with u " << c.u_before;
        EXPECT_DOUBLE_EQ(ch.last, c.mark_s);
    }
}

TEST(Decoder, GapsEndSymbolsAndWordsOnlyWhenLonger) {
    // u = 1/16 s keeps 2u = 0.125 and 5u = 0.3125 exact; 2 * 0.045 is exact
    // too.
    struct Case {
        double u;
        std::string sym, word;
        double gap_s;
        std::string sym_after, word_after;
        std::vector<std::string> emitted;
    };
    const Case cases[] = {
        {0.045, ".-", "", 0.09, ".-", "", {}},
        {0.045, ".-", "", 0.0900001, "", "A", {}},
        {0.0625, ".-", "", 0.125, ".-", "", {}},
        {0.0625, ".-", "", 0.1250001, "", "A", {}},
        {0.0625, "", "CQ", 0.3125, "", "CQ", {}},
        {0.0625, "", "CQ", 0.3125001, "", "", {"CQ"}},
        {0.0625, ".-", "K", 0.3125, "", "KA", {}},
        {0.0625, "-.-", "C", 0.4, "", "", {"CK"}},  // the symbol joins, then the word ends
        {0.0625, ".-", "K", -0.5, ".-", "K", {}},   // a negative gap ends nothing
    };
    for (const auto& c : cases) {
        CwDecoder d(64, 100.0);
        Channel ch(3, 0.0);
        ch.u = c.u;
        ch.sym = c.sym;
        ch.word = c.word;
        ch.t0 = 0.0;
        d.gap(ch, c.gap_s);
        SCOPED_TRACE("gap " + std::to_string(c.gap_s) + " after '" + c.sym + "' in '" + c.word +
                     "'");
        EXPECT_EQ(ch.sym, c.sym_after);
        EXPECT_EQ(ch.word, c.word_after);
        EXPECT_EQ(texts(d.out_words), c.emitted);
    }
}

TEST(Decoder, OverlongAndUnknownSymbols) {
    struct Case {
        std::string elements;
        std::string sym_after_keying;
        std::string word_after_gap;
    };
    const Case cases[] = {
        {"........", "", ""},          // the 8th element empties the symbol
        {".......", ".......", MARK},  // 7 elements, not in the table
        {".-.-", ".-.-", MARK},        // listed as the mark itself
        {"..--..", "..--..", "?"},    {"-----", "-----", "0"},
    };
    for (const auto& c : cases) {
        CwDecoder d(64, 100.0);
        Channel ch(3, 0.0);
        double t = 1.0;
        for (char e : c.elements) {
            const double len = e == '-' ? 0.15 : 0.05;
            mark(d, ch, t, len);
            t += len + 0.05;
        }
        EXPECT_EQ(ch.sym, c.sym_after_keying) << c.elements;
        d.gap(ch, 0.15);  // above 2u, below 5u for u near 0.05
        EXPECT_EQ(ch.word, c.word_after_gap) << c.elements;
        EXPECT_TRUE(d.out_words.empty());
    }
}

TEST(Decoder, DroppedWordStillEndsTheWord) {
    CwDecoder d(64, 100.0);
    Channel ch(3, 0.0);
    mark(d, ch, 1.0, 0.05);  // "E"
    d.gap(ch, 1.0);
    EXPECT_TRUE(d.out_words.empty()) << "a lone E is noise";
    EXPECT_EQ(ch.word, "");
    EXPECT_FALSE(ch.t0.has_value());
    // The next word starts its own time.
    mark(d, ch, 3.0, 0.15);
    mark(d, ch, 3.2, 0.05);
    mark(d, ch, 3.3, 0.15);  // K
    d.gap(ch, 1.0);
    ASSERT_EQ(d.out_words.size(), 1u);
    EXPECT_EQ(d.out_words[0].w, "K");
    EXPECT_DOUBLE_EQ(d.out_words[0].t, 3.0);
}

// ---- The word filter ------------------------------------------------------

TEST(Decoder, WordFilterTable) {
    struct Case {
        std::string w;
        bool emitted;
    };
    const Case cases[] = {
        {"K", true},          {"R", true},          {"E", false},     {"5", false},
        {"EE", false},        {"TEST", false},      {"ES", false},    {"AB" + MARK + MARK, false},
        {"A" + MARK, false},  {"5NN" + MARK, true}, {"HI", false},    {"HH", false},
        {"5H", false},        {"RST", false},       {"SOS", false},   {"AT", true},
        {"W1AW", true},       {"DL1ABC/P", true},   {"HS1EI", false}, {"K1HTZ", true},
        {"5NN", true},        {"TU", true},         {"599", true},    {"R5NN", true},
        {"CQ", true},         {"QRZ", true},        {"UP", true},     {"?", false},
        {"ABC" + MARK, true}, {"TEE", false},
    };
    for (const auto& c : cases) {
        CwDecoder d(1024, 46.875);
        Channel ch(10, 0.0);
        ch.t0 = 2.0;
        d.emit_word(ch, c.w);
        EXPECT_EQ(d.out_words.size(), c.emitted ? 1u : 0u) << "word '" << c.w << "'";
        EXPECT_EQ(d.recent.size(), c.emitted ? 1u : 0u) << "word '" << c.w << "'";
    }
}

TEST(Decoder, EmittedWordCarriesTimeBinOffsetAndDxFlag) {
    CwDecoder d(1024, 46.875);
    Channel ch(1020, 0.0, true);  // offset -4 bins
    ch.t0 = 12.3449;
    d.emit_word(ch, "5NN");
    ASSERT_EQ(d.out_words.size(), 1u);
    EXPECT_DOUBLE_EQ(d.out_words[0].t, 12.34);
    EXPECT_DOUBLE_EQ(d.out_words[0].f, -187.5);
    EXPECT_TRUE(d.out_words[0].dx);
    EXPECT_THAT(d.dx_words, ElementsAre("5NN"));

    Channel low(7, 0.0);
    low.t0 = 1.0;
    d.emit_word(low, "W1AW");
    EXPECT_DOUBLE_EQ(d.out_words[1].f, 328.1);  // 328.125 to one decimal
    EXPECT_FALSE(d.out_words[1].dx);
    EXPECT_EQ(d.dx_words.size(), 1u) << "only the DX channel's words go to the over";
}

TEST(Decoder, RepeatsOnNearbyBinsAreDropped) {
    struct Case {
        int k1;
        double t1;
        int k2;
        double t2;
        std::size_t emitted;
        const char* why;
        bool dx1 = false, dx2 = false;  // which of the two is the DX channel
    };
    const int N = 1024;
    const Case cases[] = {
        {100, 1.0, 103, 1.2, 1, "3 bins apart"},
        {100, 1.0, 104, 1.2, 2, "4 bins apart"},
        {103, 1.0, 100, 1.2, 1, "3 bins apart, lower second"},
        {1, 1.0, N - 2, 1.2, 1, "3 bins apart across the wrap-around"},
        {2, 1.0, N - 2, 1.2, 2, "4 bins apart across the wrap-around"},
        {100, 1.0, 100, 2.5, 2, "1.5 s later"},
        {100, 1.0, 100, 2.4999, 1, "just under 1.5 s later"},
        {100, 5.0, 101, 3.0, 1, "an earlier word time than the recent entry"},
        {100, 1.0, 101, 1.0, 2, "a neighbour's copy does not silence the DX", false, true},
        {100, 1.0, 101, 1.0, 1, "the DX's copy silences a neighbour", true, false},
        {100, 1.0, 100, 1.2, 1, "the DX's own repeat", true, true},
    };
    for (const auto& c : cases) {
        CwDecoder d(N, 46.875);
        Channel a(c.k1, 0.0, c.dx1), b(c.k2, 0.0, c.dx2);
        a.t0 = c.t1;
        b.t0 = c.t2;
        d.emit_word(a, "W1AW");
        d.emit_word(b, "W1AW");
        EXPECT_EQ(d.out_words.size(), c.emitted) << c.why;
    }
}

TEST(Decoder, RecentIsTrimmedWhenAWordPasses) {
    CwDecoder d(1024, 46.875);
    Channel a(100, 0.0), b(500, 0.0);
    a.t0 = 1.0;
    d.emit_word(a, "W1AW");
    b.t0 = 10.0;
    d.emit_word(b, "E");  // dropped by the filter: recent untouched
    EXPECT_EQ(d.recent.size(), 1u);
    d.emit_word(b, "DL1ABC");
    ASSERT_EQ(d.recent.size(), 1u);
    EXPECT_EQ(d.recent[0].w, "DL1ABC");
}

// ---- Channel upkeep -------------------------------------------------------

TEST(Decoder, UpkeepFindsPeaksOnTheCircularSpectrum) {
    struct Case {
        const char* what;
        std::map<int, float> duty, avg;
        std::vector<int> channels;
    };
    const Case cases[] = {
        {"single peak", {{20, 0.1f}}, {}, {20}},
        {"duty not above 0.04", {{20, 0.03f}}, {}, {}},
        {"plateau: lowest bin", {{10, 0.1f}, {11, 0.1f}}, {}, {10}},
        {"avg breaks the plateau", {{10, 0.1f}, {11, 0.1f}}, {{11, 5.0f}}, {11}},
        {"wrap: 63 beats 0", {{63, 0.2f}, {0, 0.1f}}, {}, {63}},
        {"wrap: 0 beats 62", {{0, 0.2f}, {63, 0.1f}, {62, 0.15f}}, {}, {0}},
        {"next to the wrap: 1 and 62", {{1, 0.2f}, {62, 0.2f}}, {}, {1, 62}},
        {"two from the wrap: 2 and 61", {{2, 0.2f}, {61, 0.2f}}, {}, {2, 61}},
        {"two apart: one peak", {{20, 0.2f}, {22, 0.1f}}, {}, {20}},
        {"three apart: two peaks", {{20, 0.2f}, {23, 0.1f}}, {}, {20, 23}},
    };
    for (const auto& c : cases) {
        CwDecoder d(64, 100.0);
        std::vector<float> duty(64, 0.0f), avg(64, 0.0f);
        for (auto [k, v] : c.duty) duty[k] = v;
        for (auto [k, v] : c.avg) avg[k] = v;
        d.update_channels(1.0, duty, avg, 40);
        EXPECT_EQ(bins_of(d, false), c.channels) << c.what;
    }
}

TEST(Decoder, NewChannelsOrderWithManyCandidates) {
    const int N = 1024;
    std::vector<float> duty(N, 0.0f), avg(N, 0.0f);
    // 130 peaks four bins apart, duty rising with the bin.
    for (int j = 0; j < 130; ++j) duty[4 * j + 2] = 0.05f + 0.001f * j;
    CwDecoder d(N, 46.875);
    d.update_channels(1.0, duty, avg, 1000);
    std::vector<int> want;
    for (int j = 129; j >= 10; --j) want.push_back(4 * j + 2);
    EXPECT_EQ(bins_of(d, false), want) << "the 120 strongest, strongest first";
    EXPECT_THAT(bins_of(d, true), ElementsAre(1000));
    EXPECT_EQ(d.channels().back().k, 1000) << "the DX channel comes after the candidates";

    // At most 120: increasing bin order.
    std::fill(duty.begin(), duty.end(), 0.0f);
    for (int j = 0; j < 120; ++j) duty[4 * j + 2] = 0.2f - 0.001f * j;
    CwDecoder e(N, 46.875);
    e.update_channels(1.0, duty, avg, 1000);
    want.clear();
    for (int j = 0; j < 120; ++j) want.push_back(4 * j + 2);
    EXPECT_EQ(bins_of(e, false), want);
}

TEST(Decoder, DxChannelBesideAnExistingNeighbour) {
    CwDecoder d(64, 100.0);
    make_channel(d, 10, 0.0, 40);
    ASSERT_THAT(bins_of(d, false), ElementsAre(10));
    std::vector<float> none(64, 0.0f);
    d.remove_dx();  // the DX moves from 40 to 11
    d.update_channels(0.1, none, none, 11);
    EXPECT_THAT(bins_of(d, true), ElementsAre(11)) << "the DX bin gets its own channel";
    EXPECT_THAT(bins_of(d, false), ElementsAre(10));

    // A candidate beside an existing channel is skipped.
    std::vector<float> duty(64, 0.0f);
    duty[12] = 0.3f;
    d.update_channels(0.2, duty, none, 11);
    EXPECT_EQ(d.channels().size(), 2u);

    // The DX landing on an existing channel flags it, keeping its place.
    d.remove_dx();
    EXPECT_THAT(bins_of(d, true), ElementsAre());
    d.update_channels(0.3, none, none, 10);
    EXPECT_THAT(bins_of(d, true), ElementsAre(10));
    EXPECT_EQ(d.channels().front().k, 10);
    EXPECT_EQ(d.channels().size(), 1u);
}

TEST(Decoder, IdleChannelsGoAfter20s) {
    CwDecoder d(64, 100.0);
    make_channel(d, 10, 0.0, 40);
    make_channel(d, 20, 0.0, 40);
    // Bin 20 goes key-down and stays there.
    std::vector<std::uint8_t> act(40 * 64, 0);
    for (int i = 0; i < 40; ++i) act[i * 64 + 20] = 1;
    d.decode(act, 40, 0.0, DT);
    ASSERT_TRUE(d.channel(20)->on);

    std::vector<float> none(64, 0.0f);
    d.update_channels(20.0, none, none, 40);
    EXPECT_THAT(bins_of(d, false), ElementsAre(10, 20)) << "20 s idle is not yet too long";
    d.update_channels(20.001, none, none, 40);
    EXPECT_THAT(bins_of(d, false), ElementsAre(20)) << "idle channel kept too long";
    d.update_channels(100.0, none, none, 40);
    EXPECT_THAT(bins_of(d, false), ElementsAre(20)) << "a key stuck down is kept";
    EXPECT_THAT(bins_of(d, true), ElementsAre(40)) << "the DX channel is kept";
    EXPECT_NE(d.channel(20), nullptr);
    EXPECT_EQ(d.channel(10), nullptr);
}

// ---- Batches of frames ----------------------------------------------------

TEST(Decoder, WordTimeIsTheKeyDownThatStartedIt) {
    Band band;
    Intervals blip = {{0.999, 1.009}};  // frames 400 ... 403: too short to count
    band.key(100, blip);
    band.key(100, keying("TU", 20, 4.0));
    CwDecoder d(band.nfft, band.binhz);
    band.run(d, 6 * 400, 40);
    ASSERT_THAT(texts(d.out_words), ElementsAre("TU"));
    EXPECT_DOUBLE_EQ(d.out_words[0].t, 1.0);
}

TEST(Decoder, SeveralSignalsAtOnceInAnyBatchSize) {
    Band band;
    band.key(100, keying("CQ DE W1AW K", 15, 0.5));
    band.key(220, keying("DL1ABC DL1ABC", 25, 0.3));
    band.key(421, keying("5NN TU 5NN", 40, 1.0));
    band.key(band.nfft - 300, keying("QRZ UP", 30, 2.0));
    const int frames = 12 * 400;
    std::map<int, std::vector<std::string>> want = {
        {100, {"CQ", "DE", "W1AW", "K"}},
        {220, {"DL1ABC", "DL1ABC"}},
        {421, {"5NN", "TU", "5NN"}},
        {band.nfft - 300, {"QRZ", "UP"}},
    };
    for (int m : {40, 17, 1, 64}) {
        CwDecoder d(band.nfft, band.binhz);
        band.run(d, frames, m);
        std::map<int, std::vector<std::string>> got;
        for (const auto& e : d.out_words) {
            int k = static_cast<int>(std::lround(e.f / band.binhz));
            got[(k + band.nfft) % band.nfft].push_back(e.w);
        }
        EXPECT_EQ(got, want) << "batches of " << m << " frames";
        for (const auto& e : d.out_words) EXPECT_FALSE(e.dx);
    }
}

TEST(Decoder, WordEndsAtTheBatchEndWithoutAnotherKeyDown) {
    Band band;
    band.key(100, keying("CQ", 20, 0.2));  // keyed until 1.82 s
    CwDecoder d(band.nfft, band.binhz);
    band.run(d, 400 * 3, 40);
    EXPECT_THAT(texts(d.out_words), ElementsAre("CQ"));
}

TEST(Decoder, DxChannelDecodesAndIsRemovedBySetDx) {
    Band band;
    band.dx_k = 300;
    band.key(300, keying("5NN TU", 25, 0.2));
    CwDecoder d(band.nfft, band.binhz);
    band.run(d, 400 * 4, 40);
    EXPECT_THAT(texts(d.out_words), ElementsAre("5NN", "TU"));
    for (const auto& e : d.out_words) EXPECT_TRUE(e.dx);
    EXPECT_THAT(d.dx_words, ElementsAre("5NN", "TU"));
    d.remove_dx();
    EXPECT_EQ(d.channel(300), nullptr);
    EXPECT_TRUE(d.channels().empty());
}

// A neighbour two bins away keyed like the DX (the DX's own signal seen on
// both bins) and created first: the DX channel still goes first, so its copy
// is the one emitted, flagged, and the neighbour's is dropped as a repeat.
TEST(Decoder, DxChannelWinsRepeatsWithANeighbourFollowingTheDx) {
    Band band;
    band.dx_k = 302;
    const Intervals dx = keying("5NN TU", 25, 0.2);
    band.key(300, dx);
    band.key(302, dx);
    CwDecoder d(band.nfft, band.binhz);
    // Upkeep sees bin 300's peak before the DX bin gets its channel.
    std::vector<float> duty(band.nfft, 0.0f), avg(band.nfft, 0.0f);
    duty[300] = 0.3f;
    d.update_channels(0.0, duty, avg, band.nfft - 1);
    d.remove_dx();
    ASSERT_EQ(d.channels().front().k, 300);
    band.run(d, 400 * 4, 40);
    ASSERT_EQ(d.channels().back().k, 302);
    EXPECT_THAT(texts(d.out_words), ElementsAre("5NN", "TU"));
    for (const auto& e : d.out_words) EXPECT_TRUE(e.dx) << e.w;
    EXPECT_THAT(d.dx_words, ElementsAre("5NN", "TU"));
}

}  // namespace
}  // namespace varnel
