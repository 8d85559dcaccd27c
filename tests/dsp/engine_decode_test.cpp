// The decoder and listen stages inside the real Engine, on keyed CW from the
// band simulator: IQ in, words and listen marks out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "sim/band.h"

namespace varnel {
namespace {

constexpr double NOISE = -105.0;  // dBFS in 1 Hz

// Each station sends its messages once.
sim::CwStationConfig station(std::string name, std::vector<std::string> messages, double off_hz,
                             double wpm, double snr_db, double start_s, double gap_s = 2.0) {
    auto c = sim::keyed_station(std::move(messages), off_hz, wpm, snr_db, start_s, gap_s, NOISE);
    c.name = std::move(name);
    c.repeat = false;
    return c;
}

// Feeds seconds of the band to the engine in blocks of `block` samples, as
// the WAV source does, and collects the products. at_s/then: a call made
// once the engine clock passes at_s.
Products run(Engine& eng, sim::Band& band, double seconds, std::size_t block = 2048,
             double at_s = -1.0, const std::function<void()>& then = {}) {
    Products all;
    std::vector<sim::cf> buf(block);
    const auto total = static_cast<std::size_t>(seconds * band.fs());
    bool called = false;
    for (std::size_t done = 0; done < total; done += block) {
        const std::size_t n = std::min(block, total - done);
        band.generate({buf.data(), n});
        eng.feed({buf.data(), n});
        Products p = eng.take();
        all.words.insert(all.words.end(), p.words.begin(), p.words.end());
        all.listen.insert(all.listen.end(), p.listen.begin(), p.listen.end());
        if (then && !called && eng.t() >= at_s) {
            then();
            called = true;
        }
    }
    return all;
}

// The words of every station decoded at once, 15 to 40 WPM, each on its
// own frequency.
TEST(EngineDecode, WordsOnSeveralSignalsAtOnce) {
    const double fs = 48000.0;
    sim::Band band(fs, NOISE, 11);
    struct Expect {
        double off_hz;
        std::vector<std::string> words;
    };
    const std::vector<sim::CwStationConfig> stations = {
        station("A", {"CQ CQ DE W1AW K"}, 1210.0, 15, 20, 0.5),
        station("B", {"DL1ABC DL1ABC DL1ABC"}, 2655.0, 22, 18, 0.8),
        station("C", {"RR 5NN TU 5NN TU"}, -1830.0, 30, 22, 0.3),
        station("D", {"QRZ UP QRZ UP G4ABC/P"}, 4020.0, 40, 20, 1.1),
        station("E", {"599 K3LR 599 K3LR"}, -4475.0, 35, 16, 0.6),
    };
    for (const auto& s : stations) band.add(s);

    Engine eng(fs, 8000.0);  // the DX far from everyone
    const Products out = run(eng, band, 14.0);

    const double binhz = eng.binhz;
    // The words within one bin of each station.
    for (const auto& s : stations) {
        std::vector<std::string> got;
        for (const auto& w : out.words)
            if (std::abs(w.f - s.offset_hz) <= binhz) got.push_back(w.w);
        // Decoding settles within the first word or two; every word sent
        // after that must come out, in order.
        std::vector<std::string> sent;
        for (const auto& m : s.messages) {
            std::size_t p = 0;
            for (;;) {
                std::size_t q = m.find(' ', p);
                sent.push_back(m.substr(p, q - p));
                if (q == std::string::npos) break;
                p = q + 1;
            }
        }
        std::vector<std::string> tail(sent.begin() + 2, sent.end());
        ASSERT_GE(got.size(), tail.size()) << "station " << s.name;
        std::vector<std::string> got_tail(got.end() - tail.size(), got.end());
        EXPECT_EQ(got_tail, tail) << "station " << s.name << " at " << s.offset_hz << " Hz";
    }
    // A strong signal also keys the bins of its main lobe, up to two bins
    // away, and those may decode fragments; nothing may come from elsewhere.
    for (const auto& w : out.words) {
        bool near = false;
        for (const auto& s : stations) near |= std::abs(w.f - s.offset_hz) <= 2 * binhz;
        EXPECT_TRUE(near) << "word '" << w.w << "' at " << w.f << " Hz where nobody keys";
        EXPECT_FALSE(w.dx);
    }
}

// A DX working split: its over ends with 5NN, the station it answered comes
// back 2 kHz up, another caller keys on regardless further up.
struct SplitQso {
    static constexpr double FS = 48000.0;
    static constexpr double DX_OFF = 520.0;
    static constexpr double ANSWER_OFF = DX_OFF + 2010.0;
    sim::Band band{FS, NOISE, 5};
    double over_end = 0.0;  // the DX's last key-up, s

    SplitQso() {
        const auto dx = station("DX", {"TU UP", "W1AW 5NN TU"}, DX_OFF, 26, 25, 0.5, 5.0);
        // When the DX's reply ends decides when W1AW, which called before the
        // reply, answers: 0.3 s after the DX's last key-up.
        over_end = sim::CwStation(dx, FS).transmissions(60.0).at(1).end_s;
        auto w1aw = station("W1AW", {"W1AW W1AW", "5NN TU"}, ANSWER_OFF, 24, 18, 2.6);
        const double calls_end = sim::CwStation(w1aw, FS).transmissions(60.0).at(0).end_s;
        w1aw.gap_s = over_end + 0.3 - calls_end;
        band.add(dx);
        band.add(w1aw);
        band.add(station("G4ABC", {"G4ABC G4ABC G4ABC G4ABC G4ABC G4ABC"}, DX_OFF + 3260.0, 22, 18,
                         0.4));
    }
};

TEST(EngineDecode, SplitQsoGivesOneListenMark) {
    // 4800 samples are whole batches of 40 frames at this rate.
    for (std::size_t block : {2048u, 4800u, 7001u}) {
        SplitQso q;
        ASSERT_GT(q.over_end + 0.3, 6.0) << "W1AW must finish calling before the DX replies";
        Engine eng(SplitQso::FS, SplitQso::DX_OFF);
        const Products out = run(eng, q.band, q.over_end + 4.0, block);

        std::vector<std::string> dx_words;
        for (const auto& w : out.words)
            if (w.dx) dx_words.push_back(w.w);
        // Noise clicks on the idle DX bin may glue a letter to the first
        // word of an over; the report itself must come through.
        EXPECT_THAT(dx_words, ::testing::Contains("5NN")) << "blocks of " << block;

        ASSERT_EQ(out.listen.size(), 1u) << "blocks of " << block;
        EXPECT_NEAR(out.listen[0].f, SplitQso::ANSWER_OFF, eng.binhz) << "blocks of " << block;
        // The over ends at the last frame in which the DX was keyed, whose
        // window centre lies just before the key-up.
        EXPECT_NEAR(out.listen[0].t, q.over_end + 0.4, 0.03) << "blocks of " << block;
    }
}

TEST(EngineDecode, DxChangeAfterTheOverCancelsItsMark) {
    SplitQso q;
    Engine eng(SplitQso::FS, SplitQso::DX_OFF);
    // Setting the DX again, even to the same frequency, forgets the over.
    const Products out = run(eng, q.band, q.over_end + 4.0, 2048, q.over_end + 1.5,
                             [&] { eng.set_dx(SplitQso::DX_OFF); });
    EXPECT_TRUE(out.listen.empty());
}

// The operator sets the DX a bin away from the channel already following
// its signal: the DX channel's words still carry the flag and qualify the
// over, so the mark comes as usual.
TEST(EngineDecode, DxSetOneBinOffItsSignalStillGivesTheMark) {
    SplitQso q;
    Engine eng(SplitQso::FS, -8000.0);
    const double dx_off = SplitQso::DX_OFF + eng.binhz;
    const Products out = run(eng, q.band, q.over_end + 4.0, 2048, 3.0, [&] { eng.set_dx(dx_off); });
    std::vector<std::string> dx_words;
    for (const auto& w : out.words)
        if (w.dx) dx_words.push_back(w.w);
    EXPECT_THAT(dx_words, ::testing::Contains("5NN"));
    ASSERT_EQ(out.listen.size(), 1u);
    EXPECT_NEAR(out.listen[0].f, SplitQso::ANSWER_OFF, eng.binhz);
}

}  // namespace
}  // namespace varnel
