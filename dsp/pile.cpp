#include "dsp/pile.h"

#include <algorithm>
#include <cmath>

#include "dsp/listen.h"
#include "dsp/morse.h"
#include "dsp/rounding.h"

namespace varnel {

namespace {

// The callsign without a portable or area suffix ("DL1ABC/P" -> "DL1ABC").
std::string_view base_call(std::string_view c) {
    const auto slash = c.find('/');
    return slash == std::string_view::npos ? c : c.substr(0, slash);
}

int mismatches(std::string_view a, std::string_view b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

// Dot units a word takes to key, its trailing space not counted: elements
// (dot 1, dash 3), a unit between elements, three between characters.
int word_units(std::string_view w) {
    int units = 0;
    for (char c : w) {
        for (const MorseCode& m : MORSE) {
            if (m.ch.size() != 1 || m.ch[0] != c) continue;
            for (char e : m.code) units += e == '-' ? 4 : 2;
            break;
        }
        units += 2;  // 3 between characters, one of them counted above
    }
    return std::max(0, units - 3);
}

}  // namespace

std::string_view mark_from_name(MarkFrom m) {
    switch (m) {
        case MarkFrom::confirmed:
            return "confirmed";
        case MarkFrom::call:
            return "call";
        case MarkFrom::rise:
            break;
    }
    return "rise";
}

bool is_call_fragment(std::string_view w) {
    if (w.size() < 3) return false;
    bool digit = false, letter = false;
    for (char c : w) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c >= 'A' && c <= 'Z')
            letter = true;
        else if (c != '/')
            return false;
    }
    if (!digit || !letter || w.front() == '/') return false;
    return std::find(KEEP.begin(), KEEP.end(), w) == KEEP.end() && !is_hot(w);
}

int call_distance(std::string_view read, std::string_view call) {
    if (read.empty() || call.empty()) return -1;
    if (read == call || base_call(read) == base_call(call)) return 0;
    const std::string_view r = base_call(read), c = base_call(call);
    // A partial read: the channel started late (lost leading letters) or
    // the word was cut; three characters are the least that still tells
    // one caller from its neighbours.
    if (r.size() >= 3 && c.find(r) != std::string_view::npos) return 1;
    if (c.size() >= 3 && r.find(c) != std::string_view::npos) return 1;
    // One misread letter, in calls long enough that one letter leaves most
    // of the call standing.
    if (r.size() == c.size() && r.size() >= 4 && mismatches(r, c) == 1) return 1;
    // The same call from its district digit on, with at least three more
    // characters: the prefix misread ("TA6FIA", "K6FIA" for DK6FIA).
    const auto rd = r.find_first_of("0123456789"), cd = c.find_first_of("0123456789");
    if (rd != std::string_view::npos && cd != std::string_view::npos && r.size() - rd >= 4 &&
        r.substr(rd) == c.substr(cd))
        return 1;
    return -1;
}

double PileReader::track_hz(const PileParams& par) const {
    return std::max(TRACK_HZ, TRACK_BINS * par.bin_hz);
}

double PileReader::centre(const Station& s) const {
    // The reads of the station's latest 30 s: a station that moved is where
    // it calls now. Their middle value, halfway between the two middle ones
    // when even, finds a trace that falls between two bins, and one read on
    // a neighbouring signal's channel does not pull it away.
    double fa[RECENT];
    int n = 0;
    for (const Read& r : s.recent)
        if (s.last_s - r.t <= CENTRE_S && n < static_cast<int>(RECENT)) fa[n++] = r.fa;
    if (n == 0) return s.recent.empty() ? 0.0 : s.recent.back().fa;
    // A few values: an insertion sort (std::sort on a fixed array
    // trips GCC 12's array-bounds check at -O3).
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && fa[j - 1] > fa[j]; --j) std::swap(fa[j - 1], fa[j]);
    return n % 2 ? fa[n / 2] : (fa[n / 2 - 1] + fa[n / 2]) / 2.0;
}

void PileReader::add_vote(Station& s, const Vote& v) {
    auto it = std::find_if(s.votes.begin(), s.votes.end(),
                           [&](const Vote& x) { return x.text == v.text; });
    if (it == s.votes.end()) {
        s.votes.push_back(v);
    } else {
        it->n += v.n;
        it->last_s = std::max(it->last_s, v.last_s);
    }
}

void PileReader::consolidate(Station& s) {
    // Each callsign read is supported by its own reads (OWN_WEIGHT each)
    // and by the partial reads it contains: "4IXN" and "K4IXN" both count
    // for "DK4IXN" (PART_WEIGHT each), as a bare call read counts for the
    // same call with a suffix. Own reads weigh double so that one read with
    // a stray leading letter ("5G0LOB", the tail of a noise burst) does not
    // take over a call read many times. A one-letter misread gets only its
    // own reads and so loses the vote. On equal support the longer call wins
    // (a lost leading letter is the usual fault), then the newer.
    const Vote* best = nullptr;
    int best_support = 0;
    for (const Vote& v : s.votes) {
        if (!is_call(v.text)) continue;
        int support = 0;
        for (const Vote& u : s.votes) {
            if (&u == &v || u.text == v.text) {
                support += OWN_WEIGHT * u.n;
                continue;
            }
            const std::string_view ub = base_call(u.text), vb = base_call(v.text);
            if (ub.size() < vb.size() && vb.find(ub) != std::string_view::npos)
                support += PART_WEIGHT * u.n;
            // A bare call read supports the same call with a suffix.
            else if (ub == vb && u.text.size() < v.text.size())
                support += PART_WEIGHT * u.n;
        }
        if (!best || support > best_support ||
            (support == best_support &&
             (v.text.size() > best->text.size() ||
              (v.text.size() == best->text.size() && v.last_s > best->last_s)))) {
            best = &v;
            best_support = support;
        }
    }
    s.best = best ? best->text : std::string();
    if (best && best_support >= OWN_WEIGHT * LIST_READS) s.listed = true;
}

void PileReader::add_read(const WordEvent& w, const WordTraits& tr, const PileParams& par) {
    const double tol = track_hz(par);
    // The DX's own signal, read on a neighbouring channel, is no caller.
    if (std::abs(w.fa - par.dx_hz) <= tol) return;

    Station* into = nullptr;
    int into_d = 99;
    double into_df = 0.0;
    for (Station& s : stations_) {
        const double df = std::abs(centre(s) - w.fa);
        if (df > tol) continue;
        int d = -1;
        if (!s.best.empty())
            d = call_distance(w.w, s.best);
        else
            for (const Vote& v : s.votes) {
                const int dv = call_distance(w.w, v.text);
                if (dv >= 0 && (d < 0 || dv < d)) d = dv;
            }
        if (d < 0) continue;
        if (d < into_d || (d == into_d && df < into_df)) {
            into = &s;
            into_d = d;
            into_df = df;
        }
    }
    bool moved = false;
    if (!into && is_call(w.w)) {
        // The same full callsign elsewhere: the station moved.
        for (Station& s : stations_)
            if (s.best == w.w) {
                into = &s;
                moved = true;
                break;
            }
    }
    if (!into) {
        if (stations_.size() >= MAX_STATIONS) {
            auto oldest = std::min_element(
                stations_.begin(), stations_.end(),
                [](const Station& a, const Station& b) { return a.last_s < b.last_s; });
            if (oldest->listed && keep_retired) retired_.push_back(view(*oldest));
            stations_.erase(oldest);
        }
        Station s;
        s.id = next_id_++;
        s.first_s = w.t;
        stations_.push_back(std::move(s));
        into = &stations_.back();
    }

    Station& s = *into;
    if (moved) s.recent.clear();
    add_vote(s, {w.w, 1, w.t});
    ++s.reads;
    s.last_s = std::max(s.last_s, w.t);
    s.recent.push_back({w.t, w.fa, tr.wpm, tr.snr_db});
    if (s.recent.size() > RECENT) s.recent.erase(s.recent.begin());
    const bool was_listed = s.listed;
    consolidate(s);
    if (s.listed || was_listed) changed_ = true;
    merge_same(static_cast<std::size_t>(&s - stations_.data()), par);
}

void PileReader::merge_same(std::size_t i, const PileParams& par) {
    // A signal's first reads may have started a station of their own (a
    // fragment that matched nothing yet, a call read while the signal was
    // still drifting in): once two stations on one signal read as the same
    // call, they are one.
    const double tol = track_hz(par);
    if (stations_[i].best.empty()) return;
    double a_centre = centre(stations_[i]);
    for (std::size_t j = 0; j < stations_.size();) {
        Station& a = stations_[i];
        Station& b = stations_[j];
        if (j == i || b.best.empty() || std::abs(a_centre - centre(b)) > tol ||
            call_distance(b.best, a.best) < 0) {
            ++j;
            continue;
        }
        for (const Vote& v : b.votes) add_vote(a, v);
        a.reads += b.reads;
        a.first_s = std::min(a.first_s, b.first_s);
        a.last_s = std::max(a.last_s, b.last_s);
        a.worked = a.worked || b.worked;
        a.id = std::min(a.id, b.id);
        a.recent.insert(a.recent.end(), b.recent.begin(), b.recent.end());
        std::sort(a.recent.begin(), a.recent.end(),
                  [](const Read& x, const Read& y) { return x.t < y.t; });
        if (a.recent.size() > RECENT)
            a.recent.erase(a.recent.begin(), a.recent.end() - static_cast<std::ptrdiff_t>(RECENT));
        const bool was_listed = a.listed || b.listed;
        consolidate(a);
        a.listed = a.listed || was_listed;
        changed_ = changed_ || was_listed;
        stations_.erase(stations_.begin() + static_cast<std::ptrdiff_t>(j));
        if (j < i) --i;
        a_centre = centre(stations_[i]);
        j = 0;
    }
}

void PileReader::dx_word(const WordEvent& w, const WordTraits& tr) {
    std::erase_if(dx_reads_, [&](const DxRead& r) { return w.t - r.t > CALL_BACK_S; });
    if (!is_hot(w.w)) {
        dx_reads_.push_back({w.t, w.w});
        return;
    }
    // Words of one over come in order; a second report word in the same
    // over ("K0KIN 5NN 5NN") is the same report.
    for (const Report& r : reports_)
        if (w.t - r.t < CALL_BACK_S) return;
    Report r;
    r.t = w.t;
    const double wpm = tr.wpm > 0.0 ? tr.wpm : 25.0;
    r.end_s = w.t + word_units(w.w) * 1.2 / wpm;
    for (auto it = dx_reads_.rbegin(); it != dx_reads_.rend(); ++it)
        if (is_call_fragment(it->w)) {
            r.read = it->w;
            break;
        }
    dx_reads_.clear();
    reports_.push_back(std::move(r));
}

void PileReader::decide(const Report& r, const PileParams& par) {
    Station* st = nullptr;
    int st_d = 99;
    if (!r.read.empty()) {
        for (Station& s : stations_) {
            if (s.votes.empty() || r.t - s.last_s > FORGET_S) continue;
            int d = -1;
            for (const Vote& v : s.votes) {
                if (!is_call(v.text)) continue;
                const int dv = call_distance(r.read, v.text);
                if (dv >= 0 && (d < 0 || dv < d)) d = dv;
            }
            if (d < 0) continue;
            // The DX answers where it listens: a station outside the
            // listening window (the DX's own trace included) is not the one.
            const double rel = centre(s) - par.dx_hz;
            const bool win = rel >= par.up_lo_hz && rel <= par.up_hi_hz;
            if (!win) continue;
            auto better = [&] {
                if (!st) return true;
                if (d != st_d) return d < st_d;
                if (r.rise)
                    return std::abs(centre(s) - r.rise->fa) < std::abs(centre(*st) - r.rise->fa);
                return s.reads > st->reads;
            };
            if (better()) {
                st = &s;
                st_d = d;
            }
        }
    }

    CheckedMark m;
    m.t = r.rise ? r.rise->t : round_decimals(r.end_s + ListenDetector::MARK_DELAY_S, 2);
    if (r.rise) m.rise_fa = r.rise->fa;
    // A station whose listed call is only part of what the DX sent ("H2SVO"
    // for "OH2SVO") may be another one: it confirms a rise, and moves one
    // that lies on another signal (the DX did answer, and the call read is
    // the better guess of where), but is too weak to stand alone. The DX's
    // own read being the shorter or misread one (a lost first letter, a
    // letter off) is the usual failure and is tolerated.
    const double agree = std::max(CONFIRM_HZ, CONFIRM_BINS * par.bin_hz);
    const bool agrees = st && r.rise && std::abs(r.rise->fa - centre(*st)) <= agree;
    if (st && !agrees && !r.rise && st_d > 0 &&
        base_call(st->best).size() < base_call(r.read).size())
        st = nullptr;
    if (st) {
        m.from = agrees ? MarkFrom::confirmed : MarkFrom::call;
        // Agreeing, the rise gives the place: it is where the answer came,
        // while the reads of a call may come from a neighbouring channel.
        m.fa = agrees ? r.rise->fa : centre(*st);
        // The fuller of the two reads names the station.
        m.call = st->best.empty() || base_call(st->best).size() < base_call(r.read).size()
                     ? r.read
                     : st->best;
        if (!st->worked) changed_ = true;
        st->worked = true;
    } else if (r.rise) {
        m.from = MarkFrom::rise;
        m.fa = r.rise->fa;
        if (!r.read.empty()) m.call = r.read;
    } else {
        return;
    }
    m.fa = round_decimals(m.fa, 1);
    m.f = round_decimals(m.fa - par.center_hz, 1);
    out_marks_.push_back(std::move(m));
}

void PileReader::feed(std::span<const WordEvent> words, std::span<const WordTraits> traits,
                      std::span<const ListenEvent> listen, const PileParams& par) {
    // Set on another signal, the DX's own words were read as a caller's
    // before: that station is the DX's trace now, and goes.
    if (par.dx_hz != par_.dx_hz) {
        const double tol = track_hz(par);
        std::erase_if(stations_, [&](const Station& s) {
            if (std::abs(centre(s) - par.dx_hz) > tol) return false;
            if (s.listed) changed_ = true;
            return true;
        });
    }
    par_ = par;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const WordEvent& w = words[i];
        const WordTraits tr = i < traits.size() ? traits[i] : WordTraits{};
        if (w.dx)
            dx_word(w, tr);
        else if (is_call_fragment(w.w))
            add_read(w, tr, par);
    }
    for (const ListenEvent& l : listen) {
        Report* own = nullptr;
        for (Report& r : reports_)
            if (!r.rise && l.t > r.t && l.t - r.t <= RISE_AFTER_S) {
                own = &r;
                break;
            }
        if (own) {
            own->rise = l;
        } else {
            // A rise mark whose report word was not read stands alone.
            Report lone;
            lone.t = l.t;
            lone.rise = l;
            decide(lone, par);
        }
    }
    // Decide each report once its rise mark came or can no longer come.
    std::erase_if(reports_, [&](const Report& r) {
        if (!r.rise && par.now_s - r.t < REPORT_WAIT_S) return false;
        decide(r, par);
        return true;
    });

    for (Station& s : stations_) {
        const bool shown = s.listed && !s.best.empty() && par.now_s - s.last_s <= SHOW_S;
        if (shown != s.shown) changed_ = true;
        s.shown = shown;
    }
    std::erase_if(stations_, [&](const Station& s) {
        if (par.now_s - s.last_s <= FORGET_S) return false;
        if (s.listed) {
            changed_ = true;
            if (keep_retired) retired_.push_back(view(s));
        }
        return true;
    });
}

Caller PileReader::view(const Station& s) const {
    Caller c;
    c.call = s.best;
    c.fa = round_decimals(centre(s), 1);
    double wpm = 0.0, snr = 0.0;
    int nw = 0, ns = 0;
    for (const Read& r : s.recent) {
        if (s.last_s - r.t > CENTRE_S) continue;
        if (r.wpm > 0.0) {
            wpm += r.wpm;
            ++nw;
        }
        snr += r.snr_db;
        ++ns;
    }
    c.wpm = nw > 0 ? round_decimals(wpm / nw, 0) : 0.0;
    c.snr_db = ns > 0 ? round_decimals(snr / ns, 0) : 0.0;
    c.reads = s.reads;
    c.first_s = s.first_s;
    c.last_s = s.last_s;
    const double rel = centre(s) - par_.dx_hz;
    c.in_window = rel >= par_.up_lo_hz && rel <= par_.up_hi_hz;
    c.worked = s.worked;
    return c;
}

std::vector<CheckedMark> PileReader::take_marks() {
    std::vector<CheckedMark> out = std::move(out_marks_);
    out_marks_.clear();
    return out;
}

bool PileReader::take_changed() {
    const bool c = changed_;
    changed_ = false;
    return c;
}

std::vector<Caller> PileReader::callers() const {
    std::vector<Caller> out;
    for (const Station& s : stations_)
        if (s.shown) out.push_back(view(s));
    std::stable_sort(out.begin(), out.end(), [](const Caller& a, const Caller& b) {
        if (a.in_window != b.in_window) return a.in_window;
        return a.fa < b.fa;
    });
    return out;
}

std::vector<Caller> PileReader::ever_listed() const {
    std::vector<Caller> out = retired_;
    for (const Station& s : stations_)
        if (s.listed && !s.best.empty()) out.push_back(view(s));
    return out;
}

void PileReader::reset() {
    const bool keep = keep_retired;
    *this = PileReader{};
    keep_retired = keep;
    changed_ = true;
}

}  // namespace varnel
