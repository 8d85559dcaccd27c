// The accuracy scorer: perfect events score 1 everywhere; hand-made event
// files give the misses and false marks counted by hand.
#include "tools/score/score.h"

#include <gtest/gtest.h>

#include <sstream>

#include "sim/scenario.h"
#include "sim/truth.h"

namespace varnel::score {
namespace {

// One event per line, ended by a newline, is the form read_events takes in; dump() without an
// indent keeps the whole object on one line.
std::string line(const nlohmann::json& j) {
    return j.dump() + "\n";
}

// Events made from the truth itself: every word of every transmission at its
// start and frequency, and a mark 0.4 s after each report over at the answer.
TEST(Score, TruthAgainstItselfScoresOne) {
    const auto cfg = sim::preset("contest");
    const auto doc = sim::truth_json(cfg, {cfg.dx_hz - 10000.0, 96000.0, 120.0, 4});
    std::ostringstream ev;
    // Each word carries the start of its transmission rather than its own moment, so no word can
    // fall outside the transmission it came from. A transmission with an empty text gives no words
    // and so no events.
    for (const auto& t : doc["transmissions"]) {
        std::istringstream words(t["text"].get<std::string>());
        for (std::string w; words >> w;)
            ev << line({{"k", "w"},
                        {"t", t["start"]},
                        {"f", t["f"]},
                        {"fa", t["fa"]},
                        {"w", w},
                        {"dx", t["role"] == "dx"}});
    }
    // The scorer compares a mark with the end of the over and with the frequency of the answer, so
    // both are taken straight from the over; 0.4 s is well inside the 3 s allowed.
    for (const auto& o : doc["overs"])
        ev << line({{"k", "l"},
                    {"t", o["end"].get<double>() + 0.4},
                    {"f", o["answer_f"]},
                    {"fa", o["answer_fa"]}});
    std::istringstream in(ev.str());
    // Starting from -1 shows that read_events writes the count itself: a value left untouched
    // would fail the next check.
    int skipped = -1;
    const auto events = read_events(in, &skipped);
    EXPECT_EQ(skipped, 0);
    const Score s = score(read_truth(doc), events);
    // The two lower bounds keep the ratios below from passing on an almost empty truth, where 1.0
    // would prove little.
    EXPECT_GT(s.calls_found.of, 50);
    EXPECT_GT(s.overs_marked.of, 4);
    EXPECT_EQ(s.calls_found.ratio(), 1.0);
    EXPECT_EQ(s.calls_right.ratio(), 1.0);
    EXPECT_EQ(s.stations.ratio(), 1.0);
    EXPECT_EQ(s.reports.ratio(), 1.0);
    EXPECT_EQ(s.reports_elsewhere, 0);
    EXPECT_EQ(s.overs_marked.ratio(), 1.0);
    EXPECT_EQ(s.marks_right.ratio(), 1.0);
    // Exact equality holds because the events copy their frequencies from the truth, and the JSON
    // library writes a double so that it parses back to the same value.
    EXPECT_EQ(s.call_err_hz, 0.0);
    EXPECT_TRUE(s.false_calls.empty());
    const std::string r = report(s);
    // The newlines at both ends of the searched text require the summary to fill a line of its
    // own, with nothing before or after it.
    EXPECT_NE(r.find("\nscore: calls_recall=1.000 calls_precision=1.000 listen_recall=1.000 "
                     "listen_precision=1.000\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.back(), '\n');
    // The search for the previous newline starts at size - 2 to step over the final one. Adding 1
    // gives the start of the last line; for a report of a single line, npos + 1 wraps to 0, which
    // is still right.
    EXPECT_EQ(r.rfind("score:"), r.rfind('\n', r.size() - 2) + 1) << "score is not the last line";
}

// A small band by hand: the DX at 14025.0 kHz works DL1ABC (calling at
// 14027.0 kHz) and then K3LR (14028.0 kHz); a last over comes too close to
// the end of the 30 s recording to be expected.
const char* HAND_TRUTH = R"({
  "duration": 30.0,
  "transmissions": [
    {"role": "caller", "text": "DL1ABC DL1ABC", "start": 1.0, "end": 3.0, "fa": 14027000.0},
    {"role": "dx", "text": "DL1ABC 5NN", "start": 4.0, "end": 6.0, "fa": 14025000.0},
    {"role": "caller", "text": "R 5NN TU", "start": 6.5, "end": 8.0, "fa": 14027000.0},
    {"role": "caller", "text": "K3LR", "start": 10.0, "end": 11.0, "fa": 14028000.0},
    {"role": "dx", "text": "K3LR 599", "start": 12.0, "end": 14.0, "fa": 14025000.0},
    {"role": "caller", "text": "TU 5NN", "start": 14.5, "end": 16.0, "fa": 14028000.0},
    {"role": "caller", "text": "OH2BH", "start": 28.0, "end": 29.5, "fa": 14029000.0},
    {"role": "carrier", "text": "", "start": 0.0, "end": 30.0, "fa": 14020000.0}
  ],
  "overs": [
    {"start": 4.0, "end": 6.0, "text": "DL1ABC 5NN", "answer_fa": 14027000.0},
    {"start": 12.0, "end": 14.0, "text": "K3LR 599", "answer_fa": 14028000.0},
    {"start": 27.0, "end": 28.0, "text": "OH2BH 5NN", "answer_fa": 14029000.0}
  ]
})";

// Each Count is {hit, of}. The truth fixes the totals of calls_found, reports and overs_marked at
// 4, 2 and 2, while those of calls_right and marks_right grow with the callsigns and marks in the
// events. The initialisers are positional, so the order of the fields matters.
struct Case {
    const char* what;
    std::vector<std::string> events;  // JSON lines
    Count calls_found, calls_right, reports, overs_marked, marks_right;
    double call_err_hz, mark_err_hz;
};

// Targets: DL1ABC (caller), DL1ABC (DX over), K3LR (caller), K3LR (DX
// over); OH2BH ends in the last second and is not expected. Expected overs:
// the first two.
TEST(Score, HandMadeEventsCountedByHand) {
    // The truth is parsed once and shared by all the cases; only the events differ.
    const Truth truth = read_truth(nlohmann::json::parse(HAND_TRUTH));
    // Times are measured from the nearer end of a transmission: DL1ABC at 5.0 is 2 s after its end
    // at 3.0, and K3LR at 10.0 is 2 s before its over at 12.0. Marks are measured from the end of
    // the over: 9.0 is 3 s after 6.0, and 11.0 is 3 s before 14.0. All four limits are inclusive,
    // as the next case shows by going just past them. The expected errors are means over the
    // matches: (10 + 0 + 30 + 0) / 4 = 10 Hz for calls, (20 + 40) / 2 = 30 Hz for marks.
    const Case cases[] = {
        {"nothing found", {}, {0, 4}, {0, 0}, {0, 2}, {0, 2}, {0, 0}, 0, 0},
        {"all found, a few hertz off",
         {R"({"k":"w","t":1.02,"fa":14027010.0,"w":"DL1ABC","dx":false})",
          R"({"k":"w","t":4.0,"fa":14025000.0,"w":"DL1ABC","dx":true})",
          R"({"k":"w","t":5.3,"fa":14025000.0,"w":"5NN","dx":true})",
          R"({"k":"w","t":10.0,"fa":14027970.0,"w":"K3LR","dx":false})",
          R"({"k":"w","t":12.0,"fa":14025000.0,"w":"K3LR","dx":true})",
          R"({"k":"w","t":13.1,"fa":14025000.0,"w":"599","dx":true})",
          R"({"k":"l","t":6.4,"fa":14027020.0})", R"({"k":"l","t":14.4,"fa":14027960.0})"},
         {4, 4},
         {4, 4},
         {2, 2},
         {2, 2},
         {2, 2},
         10.0,
         30.0},
        {"at the edges of the tolerances: 60 Hz, 2 s; 50 Hz, 3 s",
         {R"({"k":"w","t":5.0,"fa":14027060.0,"w":"DL1ABC","dx":false})",
          R"({"k":"w","t":10.0,"fa":14024940.0,"w":"K3LR","dx":true})",
          R"({"k":"l","t":9.0,"fa":14026950.0})", R"({"k":"l","t":11.0,"fa":14028050.0})"},
         {2, 4},
         {2, 2},
         {0, 2},
         {2, 2},
         {2, 2},
         60.0,
         50.0},
        {"just past the tolerances: 61 Hz, 2.1 s; 51 Hz, 3.1 s",
         {R"({"k":"w","t":1.0,"fa":14027061.0,"w":"DL1ABC","dx":false})",
          R"({"k":"w","t":5.1,"fa":14027000.0,"w":"DL1ABC","dx":false})",
          R"({"k":"l","t":6.4,"fa":14027051.0})", R"({"k":"l","t":17.1,"fa":14028000.0})"},
         {0, 4},
         {0, 2},
         {0, 2},
         {0, 2},
         {0, 2},
         0,
         0},
        {"a false callsign, a right call elsewhere, words that are no callsign",
         {R"({"k":"w","t":2.0,"fa":14027000.0,"w":"DL1ABD","dx":false})",
          R"({"k":"w","t":2.0,"fa":14028000.0,"w":"DL1ABC","dx":false})",
          R"({"k":"w","t":2.0,"fa":14027000.0,"w":"TU","dx":false})",
          R"({"k":"w","t":2.0,"fa":14027000.0,"w":"5NN·","dx":false})"},
         {0, 4},
         {0, 2},
         {0, 2},
         {0, 2},
         {0, 0},
         0,
         0},
        {"a report on the DX outside its overs, and one not on the DX",
         {R"({"k":"w","t":20.0,"fa":14025000.0,"w":"5NN","dx":true})",
          R"({"k":"w","t":5.0,"fa":14025000.0,"w":"5NN","dx":false})"},
         {0, 4},
         {0, 0},
         {0, 2},
         {0, 2},
         {0, 0},
         0,
         0},
        {"two marks for one over: one is false; a mark for an unexpected over is right",
         {R"({"k":"l","t":6.4,"fa":14027000.0})", R"({"k":"l","t":6.5,"fa":14027010.0})",
          R"({"k":"l","t":28.4,"fa":14029000.0})"},
         {0, 4},
         {0, 0},
         {0, 2},
         {1, 2},
         {2, 3},
         0,
         0},
        {"a mark at another caller's frequency",
         {R"({"k":"l","t":14.4,"fa":14027000.0})"},
         {0, 4},
         {0, 0},
         {0, 2},
         {0, 2},
         {0, 1},
         0,
         0},
        {"the unexpected last caller decoded: right, not counted as found",
         {R"({"k":"w","t":28.1,"fa":14029000.0,"w":"OH2BH","dx":false})"},
         {0, 4},
         {1, 1},
         {0, 2},
         {0, 2},
         {0, 0},
         0,
         0},
    };
    // Both parts are compared, not the ratio: 0/2 and 0/4 have the same ratio but would mean a
    // different set of targets.
    auto same = [](Count a, Count b) { return a.hit == b.hit && a.of == b.of; };
    // The cases are independent: each one builds its own stream and its own score. With no events
    // the text is empty, and the score must still carry the totals taken from the truth.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const auto& e : c.events) text += e + "\n";
        std::istringstream in(text);
        // The second argument is left out here, so these cases do not look at the number of
        // skipped lines.
        const Score s = score(truth, read_events(in));
        EXPECT_TRUE(same(s.calls_found, c.calls_found))
            << "calls found " << s.calls_found.hit << "/" << s.calls_found.of;
        EXPECT_TRUE(same(s.calls_right, c.calls_right))
            << "calls right " << s.calls_right.hit << "/" << s.calls_right.of;
        EXPECT_TRUE(same(s.reports, c.reports))
            << "reports " << s.reports.hit << "/" << s.reports.of;
        EXPECT_TRUE(same(s.overs_marked, c.overs_marked))
            << "overs marked " << s.overs_marked.hit << "/" << s.overs_marked.of;
        EXPECT_TRUE(same(s.marks_right, c.marks_right))
            << "marks right " << s.marks_right.hit << "/" << s.marks_right.of;
        // Where nothing matched, the expected error is 0, so the mean of an empty set must come
        // out as 0 and not as NaN.
        EXPECT_NEAR(s.call_err_hz, c.call_err_hz, 1e-6);
        EXPECT_NEAR(s.mark_err_hz, c.mark_err_hz, 1e-6);
    }
}

// The same wrong callsign at 2.0 s and 9.0 s must give one entry with its count, not two entries.
// The 5NN at 20.0 s is on the DX but between its overs (12 to 14 s and 27 to 28 s), so it counts
// as a report elsewhere.
TEST(Score, FalseCallsAndReportsElsewhereAreListed) {
    const Truth truth = read_truth(nlohmann::json::parse(HAND_TRUTH));
    std::istringstream in(R"({"k":"w","t":2.0,"fa":14027000.0,"w":"DL1ABD","dx":false})"
                          "\n"
                          R"({"k":"w","t":9.0,"fa":14027000.0,"w":"DL1ABD","dx":false})"
                          "\n"
                          R"({"k":"w","t":20.0,"fa":14025000.0,"w":"5NN","dx":true})"
                          "\n");
    const Score s = score(truth, read_events(in));
    // This must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(s.false_calls.size(), 1u);
    EXPECT_EQ(s.false_calls[0], "DL1ABD×2");
    EXPECT_EQ(s.reports_elsewhere, 1);
    const std::string r = report(s);
    EXPECT_NE(r.find("DL1ABD×2"), std::string::npos) << r;
    // Calls are 0 of 4 found and 0 of 2 right, and 0 of 2 overs are marked. No mark was made at
    // all, so listen_precision is 0 of 0, which is expected to read 1.000 rather than 0 or NaN.
    EXPECT_NE(r.find("score: calls_recall=0.000 calls_precision=0.000 listen_recall=0.000 "
                     "listen_precision=1.000"),
              std::string::npos)
        << r;
}

// Each over after the first against the last prediction made before it
// began, and against the operator's rule: the last checked mark ± 150 Hz,
// and ± the predictions' mean half-width.
TEST(Score, PredictionsAreScoredAgainstTheNextOver) {
    const Truth truth = read_truth(nlohmann::json::parse(HAND_TRUTH));
    // The totals are 2 in every case, for the overs starting at 12.0 and 27.0 s; an over without a
    // prediction still counts in the total. The width is the mean of hi - lo over the predictions
    // made, and a withdrawn one, with null fields, is not among them.
    struct Predicted {
        const char* what;
        std::vector<std::string> events;
        Count next_hit;
        int made;
        double width;
        Count last_hit, last_same_hit;
    };
    // The first mark is 1000 Hz from the next answer (14027000 against 14028000), a miss under
    // either rule. The second is 100 Hz from the last answer (14028900 against 14029000), so it
    // gives the single hit expected.
    const std::string mark1 =
        R"({"k":"c","t":6.4,"fa":14027000.0,"call":"DL1ABC","from":"confirmed"})";
    const std::string mark2 = R"({"k":"c","t":14.4,"fa":14028900.0,"call":"K3LR","from":"call"})";
    // In the second case 14027800 to 14028200 holds the answer at 14028000, and the null at 14.5 s
    // leaves the last over without a prediction: 1 of 2. In the third, the one made at 27.5 s is
    // too late for the over begun at 27.0 s, so the older range up to 14027600 is still the one
    // judged, and misses. Its half-width is 100 Hz, exactly the distance of the second mark, so
    // that limit is inclusive too.
    const Predicted cases[] = {
        {"no prediction, no mark", {}, {0, 2}, 0, 0.0, {0, 2}, {0, 2}},
        {"a hit, then withdrawn before the last over",
         {mark1, R"({"k":"p","t":6.5,"fa":14028000.0,"lo":14027800.0,"hi":14028200.0})", mark2,
          R"({"k":"p","t":14.5,"fa":null,"lo":null,"hi":null})"},
         {1, 2},
         1,
         400.0,
         {1, 2},
         {1, 2}},
        {"a miss; one made after the over began does not count for it",
         {mark1, R"({"k":"p","t":6.5,"fa":14027500.0,"lo":14027400.0,"hi":14027600.0})", mark2,
          R"({"k":"p","t":27.5,"fa":14029000.0,"lo":14028900.0,"hi":14029100.0})"},
         {0, 2},
         2,
         200.0,
         {1, 2},
         {1, 2}},
    };
    for (const Predicted& c : cases) {
        std::string text;
        for (const auto& e : c.events) text += e + "\n";
        std::istringstream in(text);
        int skipped = 0;
        const Score s = score(truth, read_events(in, &skipped));
        // A prediction with null fields is a valid event, not an unreadable line; skipping it
        // would leave the withdrawn prediction in force.
        EXPECT_EQ(skipped, 0) << c.what;
        EXPECT_EQ(s.next_hit.hit, c.next_hit.hit) << c.what;
        EXPECT_EQ(s.next_hit.of, c.next_hit.of) << c.what;
        EXPECT_EQ(s.next_made, c.made) << c.what;
        EXPECT_NEAR(s.next_width_hz, c.width, 1e-6) << c.what;
        EXPECT_EQ(s.last_hit.hit, c.last_hit.hit) << c.what;
        EXPECT_EQ(s.last_same_hit.hit, c.last_same_hit.hit) << c.what;
        // The summary must have the prediction figures even when no prediction was made.
        EXPECT_NE(report(s).find("score: next_hit="), std::string::npos) << c.what;
    }
}

TEST(Score, UnreadableLinesAreSkippedAndCounted) {
    // The four skipped are the truncated object, the unknown kind "x", the time given as a string
    // and the text that is not JSON. The empty line is ignored without being counted. The last
    // line has no newline and must still be read.
    std::istringstream in(
        "\n"
        R"({"k":"w","t":1.0,"fa":1.0,"w":"K3LR","dx":false})"
        "\n"
        R"({"k":"w","t":1.0,"fa":1.0)"  // truncated
        "\n"
        R"({"k":"x","t":1.0,"fa":1.0})"
        "\n"
        R"({"k":"l","t":"soon","fa":1.0})"
        "\n"
        "not json\n"
        R"({"k":"l","t":2.0,"f":5.0,"fa":7.0})");
    int skipped = 0;
    const auto ev = read_events(in, &skipped);
    EXPECT_EQ(skipped, 4);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].w, "K3LR");
    EXPECT_TRUE(ev[1].mark);
    // With different values in "f" and "fa", this shows that fa is filled from its own key.
    EXPECT_EQ(ev[1].fa, 7.0);
}

// The documents are valid JSON, so the exception has to come from read_truth. The JSON library's
// own exceptions do not derive from std::runtime_error, so one that escaped unconverted would fail
// the test.
TEST(Score, TruthWithoutItsFieldsIsRefused) {
    for (const char* doc :
         {R"([])", R"({"transmissions": [], "overs": []})", R"({"duration": 1, "overs": []})",
          R"({"duration": 1, "transmissions": [{"text": "K3LR"}], "overs": []})",
          R"({"duration": 1, "transmissions": [], "overs": [{"end": 1}]})"})
        EXPECT_THROW(read_truth(nlohmann::json::parse(doc)), std::runtime_error) << doc;
}

}  // namespace
}  // namespace varnel::score
