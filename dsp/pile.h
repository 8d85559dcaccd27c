#pragma once
// Reading of the pile-up on top of the engine's products: who calls (the
// callers list, each callsign consolidated over its repeated reads), whom
// the DX works (the call it sends with its report) and a listen mark
// checked against that call. Fed after each flush with exactly the words and
// listen marks the clients receive, plus each word's speed and strength.
// Pure computation; one owner thread (the DSP thread in the program).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/types.h"

namespace varnel {

// What the pile reading is told with each feed.
struct PileParams {
    double now_s = 0.0;         // engine stream time at the flush, s
    double center_hz = 0.0;     // receiver centre, Hz
    double dx_hz = 0.0;         // absolute DX frequency, Hz
    double up_lo_hz = 150.0;    // listening window above the DX, Hz
    double up_hi_hz = 10000.0;  //
    double bin_hz = 46.875;     // engine bin spacing, Hz
};

// One station in the callers list.
struct Caller {
    std::string call;      // the consolidated callsign
    double fa = 0.0;       // absolute frequency where it calls now, Hz (centre of its reads)
    double wpm = 0.0;      // keying speed, words per minute
    double snr_db = 0.0;   // strength over the noise of its bin, dB
    int reads = 0;         // words read on it that belong to this call
    double first_s = 0.0;  // stream time of the first and latest read, s
    double last_s = 0.0;
    bool in_window = false;  // inside the DX's listening window
    bool worked = false;     // the DX sent it a report
};

enum class MarkFrom { confirmed, call, rise };
std::string_view mark_from_name(MarkFrom m);

// The checked listen mark of one report over.
struct CheckedMark {
    double t = 0.0;   // stream time of the mark, s (as for the rise mark: over end + 0.4 s)
    double f = 0.0;   // offset from the centre, Hz
    double fa = 0.0;  // absolute frequency, Hz
    std::optional<std::string> call;  // the worked station, when read
    MarkFrom from = MarkFrom::rise;
    std::optional<double> rise_fa;  // the rise mark of the same over, Hz
};

// Whether w could be (part of) a callsign: three or more of A-Z, 0-9 and
// "/", at least one digit and one letter, and not a word of the exchange.
bool is_call_fragment(std::string_view w);
// How far a read is from a call, for matching: 0 the same callsign (a
// portable suffix aside), 1 one misread letter, lost or misread leading
// letters, or a trailing part missing, -1 unrelated.
int call_distance(std::string_view read, std::string_view call);

class PileReader {
  public:
    static constexpr double TRACK_HZ = 70.0;   // reads this close may be one signal
    static constexpr double TRACK_BINS = 1.6;  // ... or this many engine bins, if wider
    static constexpr double CENTRE_S = 30.0;   // a station's frequency: its reads of the last 30 s
    static constexpr double SHOW_S = 180.0;    // the list shows stations heard this lately
    // ... and the worked call is looked for among those heard this lately:
    // a station keeps calling (unread) long after its call was last read.
    static constexpr double FORGET_S = 600.0;
    // A call is listed once its support (see consolidate) is worth two
    // whole reads.
    static constexpr int LIST_READS = 2;
    static constexpr int OWN_WEIGHT = 4;
    static constexpr int PART_WEIGHT = 2;
    static constexpr std::size_t MAX_STATIONS = 400;
    static constexpr std::size_t RECENT = 8;      // places kept per station
    static constexpr double CALL_BACK_S = 6.0;    // the worked call precedes the report by at most
    static constexpr double REPORT_WAIT_S = 4.5;  // after the report word: the rise mark is due
    static constexpr double RISE_AFTER_S =
        4.0;  // a rise mark this soon after the report is its own
    static constexpr double CONFIRM_BINS = 2.5;  // rise and call agree within this many bins
    static constexpr double CONFIRM_HZ = 80.0;   // ... or this, if wider

    // words, traits: the flush's words and, index for index, their speed and
    // strength (traits may be shorter: missing ones count as unknown).
    // listen: the flush's rise marks. fa of both must be set.
    void feed(std::span<const WordEvent> words, std::span<const WordTraits> traits,
              std::span<const ListenEvent> listen, const PileParams& par);

    // Hands over the checked marks decided since the last call.
    std::vector<CheckedMark> take_marks();
    // Whether the callers list changed since the last call (and clears it).
    bool take_changed();
    // The listed stations: in the window first, then the rest, each group
    // by frequency.
    std::vector<Caller> callers() const;
    // Every station that was ever listed, with its latest state (varnel-batch
    // writes them at the end; the program never asks).
    std::vector<Caller> ever_listed() const;

    // Forgets everything (a new stream).
    void reset();

    // Keep the stations dropped from the list for ever_listed (varnel-batch
    // only: in a program that runs for days they would pile up).
    bool keep_retired = false;

  private:
    struct Read {
        double t, fa, wpm, snr_db;
    };
    struct Vote {
        std::string text;
        int n = 0;
        double last_s = 0.0;
    };
    struct Station {
        std::vector<Vote> votes;
        std::vector<Read> recent;  // newest last, at most RECENT
        int reads = 0;
        double first_s = 0.0, last_s = 0.0;
        bool worked = false;
        bool listed = false;  // its call has been read enough
        bool shown = false;   // listed and heard within SHOW_S
        std::uint64_t id = 0;
        std::string best;  // the consolidated call ("" while only fragments were read)
    };
    struct Report {
        double t = 0.0;      // start of the report word, s
        double end_s = 0.0;  // its estimated end, s
        std::string read;    // the call the DX sent, "" when none was read
        std::optional<ListenEvent> rise;
    };

    void add_read(const WordEvent& w, const WordTraits& tr, const PileParams& par);
    void dx_word(const WordEvent& w, const WordTraits& tr);
    void decide(const Report& r, const PileParams& par);
    static void add_vote(Station& s, const Vote& v);
    static void consolidate(Station& s);
    void merge_same(std::size_t i, const PileParams& par);
    double centre(const Station& s) const;
    double track_hz(const PileParams& par) const;
    Caller view(const Station& s) const;

    std::vector<Station> stations_;
    std::vector<Caller> retired_;  // listed stations that were dropped
    std::vector<Report> reports_;  // waiting for their rise mark
    struct DxRead {
        double t;
        std::string w;
    };
    std::vector<DxRead> dx_reads_;  // the DX's recent words
    std::vector<CheckedMark> out_marks_;
    PileParams par_;
    std::uint64_t next_id_ = 0;
    bool changed_ = false;
};

}  // namespace varnel
