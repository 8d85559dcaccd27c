#include "dsp/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dsp/morse.h"
#include "dsp/rounding.h"
#include "dsp/simd.h"

namespace varnel {

namespace {

// a[k] = duty_f[k] + 0.001 avg[k], and peak[k] = 1 where bin k (2 <= k <
// n - 2, no wrap) is a candidate: duty_f above min_duty and a local peak,
// strictly above its left neighbours and not below its right ones.
VARNEL_INLINE void find_peaks(const float* __restrict duty_f, const float* __restrict avg,
                              float min_duty, float* __restrict a, std::uint8_t* __restrict peak,
                              int n) {
    for (int k = 0; k < n; ++k) a[k] = duty_f[k] + 0.001f * avg[k];
    for (int k = 2; k < n - 2; ++k) {
        const float v = a[k];
        peak[k] = (duty_f[k] > min_duty) & (v > a[k - 1]) & (v >= a[k + 1]) & (v > a[k - 2]) &
                  (v >= a[k + 2]);
    }
}

}  // namespace

CwDecoder::CwDecoder(int bins, double bin_hz)
    : nfft(bins), binhz(bin_hz), slot_(static_cast<std::size_t>(bins), -1) {
    a_.resize(static_cast<std::size_t>(bins));
    // Eight spare bytes, always zero, so the marks can be read eight at a time.
    peak_.assign(static_cast<std::size_t>(bins) + 8, 0);
}

Channel* CwDecoder::channel(int k) {
    if (k < 0 || k >= nfft) return nullptr;
    int s = slot_[static_cast<std::size_t>(k)];
    return s < 0 ? nullptr : &chans_[static_cast<std::size_t>(s)];
}

void CwDecoder::add_channel(int k, double t, bool is_dx) {
    slot_[static_cast<std::size_t>(k)] = static_cast<int>(chans_.size());
    chans_.emplace_back(k, t, is_dx);
}

void CwDecoder::reindex() {
    std::fill(slot_.begin(), slot_.end(), -1);
    for (std::size_t i = 0; i < chans_.size(); ++i)
        slot_[static_cast<std::size_t>(chans_[i].k)] = static_cast<int>(i);
}

void CwDecoder::update_channels(double t, std::span<const float> duty_f, std::span<const float> avg,
                                int dx_k) {
    const int n = nfft;
    // Peaks on the circular spectrum; of a run of equal values the lowest
    // bin wins because the left comparisons are strict. The bins away from
    // the wrap are tested all at once, the four next to it one by one.
    dispatch<find_peaks>(duty_f.data(), avg.data(), static_cast<float>(MIN_DUTY), a_.data(),
                         peak_.data(), n);
    auto wrapped_peak = [&](int k) {
        const float v = a_[k];
        return duty_f[k] > MIN_DUTY && v > a_[(k + n - 1) % n] && v >= a_[(k + 1) % n] &&
               v > a_[(k + n - 2) % n] && v >= a_[(k + 2) % n];
    };
    cand_.clear();
    for (int k = 0; k < std::min(2, n); ++k)
        if (wrapped_peak(k)) cand_.push_back(k);
    for (int k0 = 0; k0 < n; k0 += 8) {
        std::uint64_t w;
        std::memcpy(&w, peak_.data() + k0, 8);
        for (; w; w &= w - 1) {
            const int k = k0 + std::countr_zero(w) / 8;
            if (k >= 2 && k < n - 2) cand_.push_back(k);
        }
    }
    for (int k = std::max(2, n - 2); k < n; ++k)
        if (wrapped_peak(k)) cand_.push_back(k);
    if (cand_.size() > static_cast<std::size_t>(MAX_NEW)) {
        // Strongest first; among equals the lower bin, so the order is
        // reproducible.
        std::stable_sort(cand_.begin(), cand_.end(), [&](int x, int y) { return a_[x] > a_[y]; });
        cand_.resize(MAX_NEW);
    }
    for (int k : cand_) {
        if (channel(k) || channel((k + n - 1) % n) || channel((k + 1) % n)) continue;
        add_channel(k, t, false);
    }

    if (dx_k >= 0 && dx_k < n) {
        if (Channel* dx = channel(dx_k))
            dx->is_dx = true;
        else
            add_channel(dx_k, t, true);
    }

    auto idle = [&](const Channel& c) { return !c.is_dx && !c.on && t - c.last > IDLE_S; };
    if (std::any_of(chans_.begin(), chans_.end(), idle)) {
        chans_.erase(std::remove_if(chans_.begin(), chans_.end(), idle), chans_.end());
        reindex();
    }
}

void CwDecoder::decode(std::span<const std::uint8_t> act, int m, double tA, double dt) {
    decode(mask_columns(act, m, nfft), m, tA, dt);
}

void CwDecoder::decode(MaskColumns act, int m, double tA, double dt) {
    const std::size_t nc = chans_.size();
    if (nc == 0 || m <= 0) return;
    m = std::min(m, 64);
    const std::uint64_t frames = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;

    // The DX channel first: when a neighbour follows the DX's signal too, the
    // DX channel's copy of a word is the one kept, flagged and counted for
    // its over.
    std::size_t first = 0;
    while (first < nc && !chans_[first].is_dx) ++first;
    const double tend = tA + m * dt;
    for (std::size_t j = 0; j < nc; ++j) {
        const std::size_t c = first == nc ? j : (j == 0 ? first : (j <= first ? j - 1 : j));
        Channel& ch = chans_[c];
        // A transition at frame i: its state differs from frame i - 1's, or
        // for frame 0 from the key state before the batch. Only the
        // transitions themselves are visited.
        const std::uint64_t col = act[static_cast<std::size_t>(ch.k)] & frames;
        std::uint64_t trans = (col ^ ((col << 1) | (ch.on ? 1 : 0))) & frames;
        while (trans) {
            const int i = std::countr_zero(trans);
            trans &= trans - 1;
            const double t = tA + i * dt;
            if (holds(col, i))
                key_down(ch, t);
            else
                key_up(ch, t);
        }
        if (!ch.on && (!ch.sym.empty() || !ch.word.empty())) gap(ch, tend - ch.edge);
    }
}

void CwDecoder::decode_edges(Channel& ch, std::span<const int> idx, std::span<const int> dirs,
                             double tA, double dt) {
    for (std::size_t j = 0; j < idx.size() && j < dirs.size(); ++j) {
        const double t = tA + idx[j] * dt;
        if (dirs[j] > 0)
            key_down(ch, t);
        else
            key_up(ch, t);
    }
}

void CwDecoder::key_down(Channel& ch, double t) {
    gap(ch, t - ch.edge);
    ch.on = true;
    ch.edge = t;
    if (!ch.t0) ch.t0 = t;
}

void CwDecoder::key_up(Channel& ch, double t) {
    const double mk = t - ch.edge;
    ch.on = false;
    ch.edge = t;
    if (mk < MIN_MARK) return;
    double u = ch.u;
    if (mk < 2 * u) {
        ch.sym += '.';
        u = 0.8 * u + 0.2 * mk;
    } else {
        ch.sym += '-';
        u = 0.85 * u + 0.15 * (mk / 3);
    }
    ch.u = std::min(U_MAX, std::max(U_MIN, u));
    ch.last = t;
    if (ch.sym.size() > static_cast<std::size_t>(MAX_ELEMENTS)) ch.sym.clear();
}

void CwDecoder::gap(Channel& ch, double gap_s) {
    const double u = ch.u;
    if (!ch.sym.empty() && gap_s > 2.0 * u) {
        ch.word += morse_char(ch.sym);
        ch.sym.clear();
    }
    if (!ch.word.empty() && gap_s > 5.0 * u) {
        emit_word(ch, ch.word);
        ch.word.clear();
        ch.t0.reset();
    }
}

void CwDecoder::emit_word(Channel& ch, const std::string& w) {
    // t0 is always set while a word is being keyed; the edge is only a
    // fallback for a caller that hands in a word by itself.
    const double t = ch.t0.value_or(ch.edge);

    const std::size_t len = word_length(w);
    if (len < 2 && w != "R" && w != "K") return;
    if (std::all_of(w.begin(), w.end(),
                    [](char c) { return c == 'E' || c == 'I' || c == 'S' || c == 'T'; }))
        return;
    std::size_t marks = 0;
    for (std::size_t p = w.find(UNKNOWN_MARK); p != std::string::npos;
         p = w.find(UNKNOWN_MARK, p + UNKNOWN_MARK.size()))
        ++marks;
    if (marks > 1) return;
    if (is_junk(w)) return;

    std::erase_if(recent, [&](const RecentWord& r) { return t - r.t >= RECENT_S; });
    for (const RecentWord& r : recent) {
        // A neighbour that decoded the DX's word first must not silence the
        // DX channel: its words carry the DX flag and qualify the over.
        if (r.w != w || (ch.is_dx && !r.dx)) continue;
        const int d1 = ((r.k - ch.k) % nfft + nfft) % nfft;
        const int d2 = ((ch.k - r.k) % nfft + nfft) % nfft;
        if (std::min(d1, d2) <= RECENT_BINS) return;
    }
    recent.push_back({t, ch.k, w, ch.is_dx});

    WordEvent ev;
    ev.t = round_decimals(t, 2);
    ev.f = round_decimals(bin_off(ch.k, nfft, binhz), 1);
    ev.w = w;
    ev.dx = ch.is_dx;
    out_words.push_back(std::move(ev));
    out_sources.push_back({ch.k, ch.u});
    if (ch.is_dx) dx_words.push_back(w);
}

void CwDecoder::take_words(std::vector<WordEvent>& to) {
    for (WordEvent& w : out_words) to.push_back(std::move(w));
    out_words.clear();
    out_sources.clear();
}

void CwDecoder::take_words(std::vector<WordEvent>& to, std::vector<WordSource>& info) {
    info.insert(info.end(), out_sources.begin(), out_sources.end());
    take_words(to);
}

std::vector<std::string> CwDecoder::take_dx_words() {
    std::vector<std::string> words = std::move(dx_words);
    dx_words.clear();
    return words;
}

void CwDecoder::remove_dx() {
    if (std::erase_if(chans_, [](const Channel& c) { return c.is_dx; }) > 0) reindex();
}

}  // namespace varnel
