#pragma once
// Scores what varnel-batch found in a simulated recording against the
// simulator's ground truth: callsigns decoded where and when they were sent,
// the DX's reports decoded on the DX, listen marks where the answer came.
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::score {

// Matching tolerances.
constexpr double CALL_HZ = 60.0;  // a callsign within this of where it was sent
constexpr double CALL_S = 2.0;    // and within this of the transmission
constexpr double MARK_HZ = 50.0;  // a listen mark within this of the answer
constexpr double MARK_S = 3.0;    // and of the over's end

constexpr int PILE_CALLS = 3;  // a station that called this often should be listed

// varnel-batch's output, one JSON object a line: words {"k":"w", t, f, fa,
// w, dx}, listen marks {"k":"l", t, f, fa}, checked marks {"k":"c", t, f,
// fa, call, from}, where to call next {"k":"p", t, fa, lo, hi} and the
// stations the callers list showed {"k":"s", call, fa, n, ...}. Checked
// marks, predictions and listed stations carry no word, so every test on
// words passes them by.
struct Event {
    bool mark = false;       // a listen mark; otherwise a word, a checked mark or a listed station
    bool checked = false;    // a checked mark
    bool listed = false;     // a station of the callers list (its t is 0)
    bool predicted = false;  // where to call next {"k":"p", t, fa, lo, hi}; none: fa, lo, hi null
    bool none = false;       // ... a prediction withdrawn
    double lo = 0.0, hi = 0.0;
    double t = 0.0;
    double fa = 0.0;
    std::string w;
    bool dx = false;
    std::string call;  // checked mark (may be empty) and listed station
    std::string from;  // checked mark: "confirmed", "call" or "rise"
};

struct Sent {
    std::string text;
    double start = 0.0, end = 0.0, fa = 0.0;
    bool dx = false;       // sent by the DX
    std::string call;      // the sender's callsign ("" when the truth has none)
    bool calling = false;  // a caller sending its call to the DX (kind call or tail)
};

struct Over {
    double start = 0.0, end = 0.0;
    std::string text;
    double answer_fa = 0.0;  // where the worked station called: where the DX listened
    std::string call;        // the worked station ("" when the truth has none)
};

struct Truth {
    double duration = 0.0;
    std::vector<Sent> sent;
    std::vector<Over> overs;
};

// Throws std::runtime_error with a message when a field is missing or of the
// wrong type.
Truth read_truth(const nlohmann::json& doc);

// Reads the lines of an event stream; a line that is not such an object
// (blank, truncated, another kind) is skipped and counted in *skipped.
std::vector<Event> read_events(std::istream& in, int* skipped = nullptr);

// Whole-word tests used by the decoder: a callsign shape, and a report.
bool is_callsign(const std::string& w);
bool is_report(const std::string& w);

struct Count {
    int hit = 0;
    int of = 0;
    // hit / of; 1 when there is nothing to find (no claim is wrong, nothing missed).
    double ratio() const { return of == 0 ? 1.0 : static_cast<double>(hit) / of; }
};

struct Score {
    Count calls_found;                     // callsign transmissions decoded (recall)
    Count calls_right;                     // callsign-shaped words that were sent there (precision)
    Count stations;                        // distinct callsigns decoded at least once
    Count reports;                         // report overs with a report word decoded on the DX
    int reports_elsewhere = 0;             // report words on the DX outside any report over
    Count overs_marked;                    // report overs with a listen mark (recall)
    Count marks_right;                     // listen marks at an answer (precision)
    double call_err_hz = 0.0;              // mean |error| of callsign hits
    double mark_err_hz = 0.0;              // mean |error| of listen hits
    std::vector<std::string> false_calls;  // callsign-shaped words nobody sent there
    Count overs_checked;                   // report overs with a checked mark (recall)
    Count checked_right;                   // checked marks at an answer (precision)
    Count checked_call;                    // checked marks at an answer naming the worked call
    double checked_err_hz = 0.0;           // mean |error| of checked hits
    int checked_from[3] = {0, 0, 0};       // checked marks confirmed, from the call, from the rise
    Count pile_listed;                     // stations that called PILE_CALLS times, listed right
    Count pile_right;                      // listed stations with a call sent near there
    std::vector<std::string> pile_wrong;   // listed calls nobody sent there
    // Where to call next, for each report over after the first, against the
    // last prediction made before it began: a hit when the over's answer lies
    // inside the interval. Beside it the operator's own rule, "call on the
    // last checked mark", with ± LAST_MARK_HZ and with the predictions' mean
    // half-width.
    Count next_hit;              // predicted and inside
    int next_made = 0;           // overs with a prediction standing
    double next_width_hz = 0.0;  // mean width of the standing predictions
    Count last_hit;              // last mark ± LAST_MARK_HZ
    Count last_same_hit;         // last mark ± the predictions' mean half-width
};

constexpr double LAST_MARK_HZ = 150.0;

// Only what could be found counts as missed: a transmission that ends in the
// recording's last second, or an over whose listening window (2.5 s) runs
// past its end, is not expected; a word or mark matching it is still right.
Score score(const Truth& truth, const std::vector<Event>& events);

// The human-readable report; its last three lines are
// "score: next_hit=… next_made=… next_width=… last_hit=… last_same_hit=…",
// "score: checked_recall=… checked_precision=… checked_err=… pile_recall=… pile_wrong=…"
// and
// "score: calls_recall=… calls_precision=… listen_recall=… listen_precision=…".
std::string report(const Score& s);

}  // namespace varnel::score
