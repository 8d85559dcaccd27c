/*
 * Reads the ground truth and the event stream into plain structs, matches them by time and
 * frequency, and formats the tallies as text. read_truth throws on a malformed document, while
 * read_events drops a bad line, counts it and goes on. score then runs separate passes over the
 * same two inputs, one group for each kind of event, filling hit/of pairs, and leaves the
 * predictions to score_next. The mark passes and score_next rely on the overs being sorted by end,
 * as read_truth leaves them. report formats the finished Score and computes nothing new beyond
 * ratios and differences.
 */
#include "tools/score/score.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace varnel::score {
namespace {

// The decoder's callsign pattern and its report set, matched on whole words.
const std::regex CALL_RE("^(?:[A-Z]{1,2}|\\d[A-Z]|[A-Z]\\d)\\d{1,2}[A-Z]{1,4}(?:/[A-Z0-9]+)?$");
const std::regex HOT_RE("^(5NN|599|5NNTU|TU5NN|ENN|5N|NN|R5NN)$");

constexpr double LAST_WORD_S = 1.0;     // a word is decoded up to ~5 dots after its end
constexpr double LISTEN_AFTER_S = 2.5;  // the listening window closes this long after an over

// Splits on runs of whitespace, so doubled, leading or trailing spaces give no empty words.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The presence test must come first: operator[] on a const object with a missing key is undefined
// behaviour. contains is false for a value that is not an object, so that case ends in the same
// exception.
double num(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_number())
        throw std::runtime_error(fmt::format("campo \"{}\" mancante o non numerico", key));
    return j[key].get<double>();
}

std::string text(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_string())
        throw std::runtime_error(fmt::format("campo \"{}\" mancante o non testuale", key));
    return j[key].get<std::string>();
}

}  // namespace

// Capitals only, and the whole word must fit: "XX1XXX/P" splits into prefix XX, digit 1, suffix
// XXX and /P. "5NN" fails, because after the prefix 5N a digit is required, so a report is not
// taken for a callsign.
bool is_callsign(const std::string& w) {
    return std::regex_match(w, CALL_RE);
}

bool is_report(const std::string& w) {
    return std::regex_match(w, HOT_RE);
}

// One bad entry makes the whole read fail; no partial Truth is returned.
Truth read_truth(const nlohmann::json& doc) {
    Truth t;
    if (!doc.is_object()) throw std::runtime_error("la verità non è un oggetto JSON");
    t.duration = num(doc, "duration");
    if (!doc.contains("transmissions") || !doc["transmissions"].is_array())
        throw std::runtime_error("campo \"transmissions\" mancante");
    for (const auto& j : doc["transmissions"]) {
        Sent s;
        s.text = text(j, "text");
        s.start = num(j, "start");
        s.end = num(j, "end");
        s.fa = num(j, "fa");
        s.dx = j.value("role", "") == "dx";
        // The call is optional: missing, null or not a string all become "", which later passes
        // treat as unknown.
        s.call = j.contains("call") && j["call"].is_string() ? j["call"].get<std::string>() : "";
        const std::string kind = j.value("kind", "");
        // Both conditions count: a caller's transmission of another kind does not add to the calls
        // that put a station on the expected callers list.
        s.calling = j.value("role", "") == "caller" && (kind == "call" || kind == "tail");
        t.sent.push_back(std::move(s));
    }
    if (!doc.contains("overs") || !doc["overs"].is_array())
        throw std::runtime_error("campo \"overs\" mancante");
    for (const auto& j : doc["overs"])
        t.overs.push_back({num(j, "start"), num(j, "end"), text(j, "text"), num(j, "answer_fa"),
                           j.contains("call") && j["call"].is_string()
                               ? j["call"].get<std::string>()
                               : std::string()});
    // Mark matching gives earlier overs first pick and score_next leaves out index 0 as the first
    // over, so both need this order whatever order the document has.
    std::sort(t.overs.begin(), t.overs.end(),
              [](const Over& a, const Over& b) { return a.end < b.end; });
    return t;
}

std::vector<Event> read_events(std::istream& in, int* skipped) {
    std::vector<Event> out;
    int bad = 0;
    for (std::string line; std::getline(in, line);) {
        // Lines of blanks, tabs or a lone carriage return are passed over without adding to the
        // count of bad lines.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const auto j = nlohmann::json::parse(line, nullptr, false);
        try {
            // Thrown to reach the catch below, which is where every kind of bad line is counted;
            // the text is not shown, so it stays empty.
            if (j.is_discarded() || !j.is_object()) throw std::runtime_error("");
            const std::string k = text(j, "k");
            Event e;
            // A null fa is accepted for a "p" line alone, where it means a withdrawn prediction. A
            // "p" line with no fa at all still goes through num and is rejected.
            if (!(k == "p" && j.contains("fa") && j["fa"].is_null())) e.fa = num(j, "fa");
            if (k == "s") {
                // Handled before t is read, because a listed station needs no time; requiring t
                // here would reject such a line.
                e.listed = true;
                e.call = text(j, "call");
                out.push_back(std::move(e));
                continue;
            }
            if (k == "p") {
                e.t = num(j, "t");
                e.predicted = true;
                e.none = j.contains("fa") && j["fa"].is_null();
                // The interval is required exactly when there is a frequency; a withdrawn
                // prediction keeps lo and hi at 0, and score_next checks none before using them.
                if (!e.none) {
                    e.lo = num(j, "lo");
                    e.hi = num(j, "hi");
                }
                out.push_back(std::move(e));
                continue;
            }
            e.t = num(j, "t");
            if (k == "c") {
                e.checked = true;
                // A checked mark may have found no station, so a missing or null call is valid
                // here, unlike for a listed station.
                e.call = j.contains("call") && j["call"].is_string() ? j["call"].get<std::string>()
                                                                     : std::string();
                e.from = text(j, "from");
            } else if (k == "w") {
                e.w = text(j, "w");
                e.dx = j.contains("dx") && j["dx"].is_boolean() && j["dx"].get<bool>();
            } else if (k == "l") {
                e.mark = true;
            } else {
                // An unknown kind counts as a bad line rather than stopping the read.
                throw std::runtime_error("");
            }
            // Appended only once all its fields have been read, so a line that fails halfway
            // leaves no partial event behind.
            out.push_back(std::move(e));
        } catch (const std::exception&) {
            ++bad;
        }
    }
    if (skipped) *skipped = bad;
    return out;
}

void score_next(const Truth& truth, const std::vector<Event>& events, Score& s);

Score score(const Truth& truth, const std::vector<Event>& events) {
    Score s;
    // The limits are inclusive. A transmission from 10 to 14 s at 1000 Hz accepts events from 8 to
    // 16 s and from 940 to 1060 Hz.
    auto near_sent = [](const Event& e, const Sent& x) {
        return std::abs(e.fa - x.fa) <= CALL_HZ && e.t >= x.start - CALL_S && e.t <= x.end + CALL_S;
    };

    // Callsigns: every callsign word of every transmission is one thing to
    // find; the closest decoded copy gives its frequency error.
    double err_sum = 0.0;
    std::set<std::string> all_calls, found_calls;
    for (const auto& x : truth.sent) {
        // With a duration of 60 s, a transmission ending at 59 s is expected and one ending at
        // 59.5 s is not.
        const bool expected = x.end <= truth.duration - LAST_WORD_S;
        // A call repeated within one transmission counts once; the same call in another
        // transmission is a new thing to find.
        std::set<std::string> seen;
        for (const auto& w : words(x.text)) {
            if (!is_callsign(w) || !seen.insert(w).second) continue;
            if (expected) all_calls.insert(w);
            // Infinity stands for "no copy yet", since an error of 0 Hz is a real result. Events
            // are not used up here, so one decoded word can serve two transmissions that both lie
            // near it.
            double best = std::numeric_limits<double>::infinity();
            for (const auto& e : events)
                if (!e.mark && e.w == w && near_sent(e, x))
                    best = std::min(best, std::abs(e.fa - x.fa));
            if (!expected) continue;
            ++s.calls_found.of;
            if (std::isfinite(best)) {
                ++s.calls_found.hit;
                err_sum += best;
                found_calls.insert(w);
            }
        }
    }
    // Without hits the mean stays 0 instead of dividing by zero.
    if (s.calls_found.hit) s.call_err_hz = err_sum / s.calls_found.hit;
    s.stations = {static_cast<int>(found_calls.size()), static_cast<int>(all_calls.size())};

    // A map, so each false call is listed once, in alphabetical order, with its number of
    // occurrences when above one.
    std::map<std::string, int> false_count;
    for (const auto& e : events) {
        if (e.mark || !is_callsign(e.w)) continue;
        ++s.calls_right.of;
        bool ok = false;
        // Looks at every transmission, including those too late to be expected, so a word decoded
        // from the last second is still right.
        for (const auto& x : truth.sent) {
            if (!near_sent(e, x)) continue;
            for (const auto& w : words(x.text)) ok |= w == e.w;
            if (ok) break;
        }
        if (ok)
            ++s.calls_right.hit;
        else
            ++false_count[e.w];
    }
    for (const auto& [w, n] : false_count)
        s.false_calls.push_back(n > 1 ? fmt::format("{}×{}", w, n) : w);

    // Reports decoded on the DX during its report overs.
    std::vector<bool> used_report(events.size(), false);
    for (const auto& o : truth.overs) {
        bool found = false;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (e.mark || !e.dx || !is_report(e.w)) continue;
            // No frequency is compared here: the event's dx flag alone ties the word to the DX.
            // The window is the over widened by 2 s on each side.
            if (e.t >= o.start - CALL_S && e.t <= o.end + CALL_S) {
                found = true;
                used_report[i] = true;
            }
        }
        // Comes after the loop above on purpose: reports inside an over too late to be expected
        // are already flagged as used, and so are not counted as lying elsewhere.
        if (o.end + LISTEN_AFTER_S > truth.duration) continue;
        ++s.reports.of;
        s.reports.hit += found;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (!e.mark && e.dx && is_report(e.w) && !used_report[i]) ++s.reports_elsewhere;
    }

    // Listen marks: each over takes at most one mark and each mark serves at
    // most one over, the nearest in frequency; overs in time order.
    std::vector<bool> taken(events.size(), false);
    double mark_err = 0.0;
    int mark_hits = 0;
    for (const auto& o : truth.overs) {
        const bool expected = o.end + LISTEN_AFTER_S <= truth.duration;
        // events.size() means no mark found; it is never a valid index.
        std::size_t best = events.size();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (!e.mark || taken[i]) continue;
            // For an over ending at 20 s with its answer at 800 Hz, marks from 17 to 23 s and from
            // 750 to 850 Hz qualify.
            if (std::abs(e.t - o.end) > MARK_S || std::abs(e.fa - o.answer_fa) > MARK_HZ) continue;
            // The strict comparison keeps the earlier event in the stream when two are equally
            // near.
            if (best == events.size() ||
                std::abs(e.fa - o.answer_fa) < std::abs(events[best].fa - o.answer_fa))
                best = i;
        }
        // The mark is taken even when the over is not expected, so it counts as right and enters
        // the mean error without changing recall.
        if (best < events.size()) {
            taken[best] = true;
            ++mark_hits;
            mark_err += std::abs(events[best].fa - o.answer_fa);
        }
        if (expected) {
            ++s.overs_marked.of;
            s.overs_marked.hit += best < events.size();
        }
    }
    // A mark left untaken is wrong: two marks close to a single over give 1/2.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events[i].mark) continue;
        ++s.marks_right.of;
        s.marks_right.hit += taken[i];
    }
    if (mark_hits) s.mark_err_hz = mark_err / mark_hits;

    // Checked marks, matched as the listen marks are; a hit also tells
    // whether the mark named the station the DX worked.
    std::vector<bool> taken_c(events.size(), false);
    double checked_err = 0.0;
    int checked_hits = 0;
    for (const auto& o : truth.overs) {
        const bool expected = o.end + LISTEN_AFTER_S <= truth.duration;
        std::size_t best = events.size();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (!e.checked || taken_c[i]) continue;
            if (std::abs(e.t - o.end) > MARK_S || std::abs(e.fa - o.answer_fa) > MARK_HZ) continue;
            if (best == events.size() ||
                std::abs(e.fa - o.answer_fa) < std::abs(events[best].fa - o.answer_fa))
                best = i;
        }
        if (best < events.size()) {
            taken_c[best] = true;
            ++checked_hits;
            checked_err += std::abs(events[best].fa - o.answer_fa);
            // The denominator is the matched marks, not the overs. An over whose worked call is
            // unknown still adds to it but can never be a hit.
            ++s.checked_call.of;
            s.checked_call.hit += !o.call.empty() && events[best].call == o.call;
        }
        if (expected) {
            ++s.overs_checked.of;
            s.overs_checked.hit += best < events.size();
        }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (!e.checked) continue;
        ++s.checked_right.of;
        s.checked_right.hit += taken_c[i];
        // Counts every checked mark, right or wrong. Any origin other than "confirmed" and "call"
        // falls into the last slot.
        s.checked_from[e.from == "confirmed" ? 0 : e.from == "call" ? 1 : 2]++;
    }
    if (checked_hits) s.checked_err_hz = checked_err / checked_hits;

    // The callers list: every station that called the DX at least
    // PILE_CALLS times should be listed with its call within CALL_HZ of
    // where it called; a listed call is right when that call was sent
    // within CALL_HZ of where it is listed.
    std::map<std::string, std::vector<const Sent*>> calls_of;
    for (const auto& x : truth.sent)
        if (x.calling && !x.call.empty() && x.end <= truth.duration - LAST_WORD_S)
            calls_of[x.call].push_back(&x);
    for (const auto& [call, sent] : calls_of) {
        // Calls sent too late are already left out, so a station with three calls, one of them in
        // the last second, has two and is not expected.
        if (static_cast<int>(sent.size()) < PILE_CALLS) continue;
        ++s.pile_listed.of;
        bool found = false;
        for (const auto& e : events) {
            if (!e.listed || e.call != call) continue;
            // One call near the listed frequency is enough, even if the station also called
            // elsewhere.
            for (const Sent* x : sent) found |= std::abs(e.fa - x->fa) <= CALL_HZ;
        }
        s.pile_listed.hit += found;
    }
    for (const auto& e : events) {
        if (!e.listed) continue;
        ++s.pile_right.of;
        bool ok = false;
        for (const auto& x : truth.sent) {
            // Time is not compared, since listed stations carry none; the call may be the sender's
            // own or a word of the text sent.
            if (std::abs(e.fa - x.fa) > CALL_HZ) continue;
            if (x.call == e.call) ok = true;
            for (const auto& w : words(x.text)) ok |= w == e.call;
            if (ok) break;
        }
        if (ok)
            ++s.pile_right.hit;
        else
            s.pile_wrong.push_back(e.call);
    }
    score_next(truth, events, s);
    return s;
}

// Each report over after the first is scored against the last prediction
// made before it began, and against the last checked mark decided before it.
void score_next(const Truth& truth, const std::vector<Event>& events, Score& s) {
    // Pointers into events, which must outlive them; the caller's vector does.
    std::vector<const Event*> preds, marks;
    for (const auto& e : events) {
        if (e.predicted) preds.push_back(&e);
        if (e.checked) marks.push_back(&e);
    }
    // Scans the whole list, so events need not be in time order. An event exactly at t does not
    // count as before it, and of two with equal times the later in the stream wins. Returns null
    // when nothing came before.
    auto last_before = [](const std::vector<const Event*>& v, double t) -> const Event* {
        const Event* got = nullptr;
        for (const Event* e : v)
            if (e->t < t && (!got || e->t >= got->t)) got = e;
        return got;
    };
    double width = 0.0;
    struct Due {
        double answer, last;
    };
    // Answers and marks are kept for a second pass, because the half-width to judge them with is
    // known only once all the predictions have been seen.
    std::vector<Due> dues;
    for (std::size_t i = 1; i < truth.overs.size(); ++i) {
        const Over& o = truth.overs[i];
        // Counted even without a prediction, so an over with none standing is a miss in next_hit;
        // next_made tells how many had one.
        ++s.next_hit.of;
        const Event* p = last_before(preds, o.start);
        // If the last prediction was a withdrawal, nothing stands: the search does not fall back
        // on an older interval.
        if (p && !p->none) {
            ++s.next_made;
            width += p->hi - p->lo;
            s.next_hit.hit += o.answer_fa >= p->lo && o.answer_fa <= p->hi;
        }
        const Event* m = last_before(marks, o.start);
        // An over with no earlier checked mark is likewise a miss for both rules, since the
        // denominators rise here.
        ++s.last_hit.of;
        ++s.last_same_hit.of;
        if (m) {
            s.last_hit.hit += std::abs(o.answer_fa - m->fa) <= LAST_MARK_HZ;
            dues.push_back({o.answer_fa, m->fa});
        }
    }
    if (s.next_made) s.next_width_hz = width / s.next_made;
    // Gives the last-mark rule the same mean width as the predictions. Widths of 200 and 300 Hz
    // average 250, so half is 125: an answer 130 Hz from the last mark passes the 150 Hz rule but
    // fails this one. Without predictions both rules use 150.
    const double half = s.next_made ? s.next_width_hz / 2.0 : LAST_MARK_HZ;
    for (const Due& d : dues) s.last_same_hit.hit += std::abs(d.answer - d.last) <= half;
}

std::string report(const Score& s) {
    std::string out;
    out += fmt::format(
        "nominativi: {}/{} trovati (recall {:.3f}), {}/{} giusti (precision {:.3f}), "
        "errore medio {:.1f} Hz\n",
        s.calls_found.hit, s.calls_found.of, s.calls_found.ratio(), s.calls_right.hit,
        s.calls_right.of, s.calls_right.ratio(), s.call_err_hz);
    out += fmt::format("stazioni: {}/{} nominativi decodificati almeno una volta\n", s.stations.hit,
                       s.stations.of);
    // The line is left out when there is nothing to list.
    if (!s.false_calls.empty()) {
        out += "nominativi falsi:";
        for (const auto& w : s.false_calls) out += " " + w;
        out += "\n";
    }
    out += fmt::format(
        "rapporti del DX: {}/{} over con rapporto decodificato sul DX ({:.3f}), {} "
        "fuori dagli over\n",
        s.reports.hit, s.reports.of, s.reports.ratio(), s.reports_elsewhere);
    out += fmt::format(
        "ascolto: {}/{} over segnati (recall {:.3f}), {}/{} segni giusti (precision "
        "{:.3f}), errore medio {:.1f} Hz\n",
        s.overs_marked.hit, s.overs_marked.of, s.overs_marked.ratio(), s.marks_right.hit,
        s.marks_right.of, s.marks_right.ratio(), s.mark_err_hz);
    out += fmt::format(
        "ascolto verificato: {}/{} over segnati (recall {:.3f}), {}/{} segni giusti (precision "
        "{:.3f}), errore medio {:.1f} Hz; {}/{} col nominativo giusto; {} confermati, {} dal "
        "nominativo, {} dalla salita\n",
        s.overs_checked.hit, s.overs_checked.of, s.overs_checked.ratio(), s.checked_right.hit,
        s.checked_right.of, s.checked_right.ratio(), s.checked_err_hz, s.checked_call.hit,
        s.checked_call.of, s.checked_from[0], s.checked_from[1], s.checked_from[2]);
    // The second figure is turned round to show wrong entries: 10 listed with 8 right prints 2/10
    // and 0.200. With nobody listed the ratio is 1, so the wrong share is 0.
    out += fmt::format(
        "chiamanti: {}/{} stazioni che hanno chiamato almeno {} volte elencate giuste ({:.3f}), "
        "{}/{} nominativi elencati sbagliati ({:.3f})\n",
        s.pile_listed.hit, s.pile_listed.of, PILE_CALLS, s.pile_listed.ratio(),
        s.pile_right.of - s.pile_right.hit, s.pile_right.of, 1.0 - s.pile_right.ratio());
    if (!s.pile_wrong.empty()) {
        out += "chiamanti sbagliati:";
        for (const auto& w : s.pile_wrong) out += " " + w;
        out += "\n";
    }
    // Repeats score_next's fallback to LAST_MARK_HZ, so the half-width printed is the one actually
    // applied; change the two together.
    out += fmt::format(
        "dove chiamare: {}/{} over con una previsione, {}/{} presi ({:.3f}), larghezza media "
        "{:.0f} Hz; sull'ultimo segno ± {:.0f} Hz {}/{} ({:.3f}), ± {:.0f} Hz {}/{} ({:.3f})\n",
        s.next_made, s.next_hit.of, s.next_hit.hit, s.next_hit.of, s.next_hit.ratio(),
        s.next_width_hz, LAST_MARK_HZ, s.last_hit.hit, s.last_hit.of, s.last_hit.ratio(),
        s.next_made ? s.next_width_hz / 2.0 : LAST_MARK_HZ, s.last_same_hit.hit, s.last_same_hit.of,
        s.last_same_hit.ratio());
    out += fmt::format(
        "score: next_hit={:.3f} next_made={} next_width={:.0f} last_hit={:.3f} "
        "last_same_hit={:.3f}\n",
        s.next_hit.ratio(), s.next_made, s.next_width_hz, s.last_hit.ratio(),
        s.last_same_hit.ratio());
    // pile_wrong is a share where lower is better, unlike the recall and precision values beside
    // it.
    out += fmt::format(
        "score: checked_recall={:.3f} checked_precision={:.3f} checked_err={:.1f} "
        "pile_recall={:.3f} pile_wrong={:.3f}\n",
        s.overs_checked.ratio(), s.checked_right.ratio(), s.checked_err_hz, s.pile_listed.ratio(),
        1.0 - s.pile_right.ratio());
    out += fmt::format(
        "score: calls_recall={:.3f} calls_precision={:.3f} listen_recall={:.3f} "
        "listen_precision={:.3f}\n",
        s.calls_found.ratio(), s.calls_right.ratio(), s.overs_marked.ratio(),
        s.marks_right.ratio());
    return out;
}

}  // namespace varnel::score
