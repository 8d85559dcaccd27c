/*
 * Follows the DX's overs and, after one that carried a report, looks for the bin where keying
 * newly appeared. When dx_track finds enough silence, a qualifying over becomes a pending record,
 * with each bin's earlier activity read from a ring of recent masks. listen_accumulate stores the
 * batch in that ring and adds it to the pending records; once a record's window has passed it is
 * scored and dropped, and any mark waits for take_listen. Within a batch dx_track has to run
 * first, or a new record would miss that batch's frames.
 */
#include "dsp/listen.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "dsp/rounding.h"

namespace varnel {

namespace {

constexpr std::array<std::string_view, 8> HOT = {"5NN", "599", "5NNTU", "TU5NN",
                                                 "ENN", "5N",  "NN",    "R5NN"};

// Bits lo ... hi - 1 of the 64-bit word that holds frames base ... base + 63.
std::uint64_t range_bits(int base, int lo, int hi) {
    lo = std::clamp(lo - base, 0, 64);
    hi = std::clamp(hi - base, 0, 64);
    // Past this test lo is at most 63, so its shift is defined, while hi can still be 64 and needs
    // the full mask. With base 0, lo 2 and hi 5 the result is 31 & ~3 = 28, bits 2 to 4.
    if (hi <= lo) return 0;
    const std::uint64_t upto_hi = hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
    const std::uint64_t upto_lo = (std::uint64_t{1} << lo) - 1;
    return upto_hi & ~upto_lo;
}

// The frames [lo, hi) of m whose times t0 + i * dt satisfy pred (times
// increase with i, so the selection is one run).
template <class P>
std::pair<int, int> select_frames(int m, double t0, double dt, P pred) {
    int lo = 0;
    while (lo < m && !pred(t0 + lo * dt)) ++lo;
    int hi = lo;
    while (hi < m && pred(t0 + hi * dt)) ++hi;
    return {lo, hi};
}

}  // namespace

bool is_hot(std::string_view w) {
    return std::find(HOT.begin(), HOT.end(), w) != HOT.end();
}

ListenDetector::ListenDetector(int bins, double bin_hz) : nfft(bins), binhz(bin_hz) {}

// Called ahead of dx_track, this still reaches an over that dx_track closes in the same batch, so
// its last words count in the report test.
void ListenDetector::add_dx_words(std::span<const std::string> words) {
    if (!over) return;
    over->words.insert(over->words.end(), words.begin(), words.end());
}

// The ring stays, since its masks are per bin and do not depend on where the DX is; marks already
// in out_listen stay too.
void ListenDetector::cancel() {
    over.reset();
    pending_listen.clear();
}

void ListenDetector::take_listen(std::vector<ListenEvent>& to) {
    to.insert(to.end(), out_listen.begin(), out_listen.end());
    out_listen.clear();
}

void ListenDetector::dx_track(std::span<const std::uint8_t> col, double tA, double dt) {
    const int m = static_cast<int>(col.size());
    const double tend = tA + m * dt;
    auto first = std::find_if(col.begin(), col.end(), [](std::uint8_t v) { return v != 0; });
    if (first != col.end()) {
        auto last = std::find_if(col.rbegin(), col.rend(), [](std::uint8_t v) { return v != 0; });
        const double t_first = tA + static_cast<int>(first - col.begin()) * dt;
        const double t_last = tA + static_cast<int>(col.rend() - last - 1) * dt;
        if (!over)
            over = DxOver{t_first, t_last, {}};
        else
            over->en = t_last;
    }
    // en is already at this batch's latest DX frame, so only silence that lasts to the batch's end
    // counts. With en at 10.0 s the over closes in the first batch ending after 10.8 s.
    if (over && tend - over->en > OVER_GAP_S) {
        DxOver o = std::move(*over);
        over.reset();
        if (o.en - o.st > MIN_OVER_S &&
            std::any_of(o.words.begin(), o.words.end(),
                        [](const std::string& w) { return is_hot(w); })) {
            PendingListen p;
            p.en = o.en;
            p.acc.assign(static_cast<std::size_t>(nfft), 0);
            // The ring still reaches back far enough: with batches of 0.1 s the over closes at
            // most 0.9 s after en, and the 1.5 s before en make 2.4 s, within the ring's 2.5 s.
            p.before = before_from_ring(o.en);
            p.edges.assign(static_cast<std::size_t>(nfft), 0);
            p.prev.assign(static_cast<std::size_t>(nfft), 0);
            pending_listen.push_back(std::move(p));
        }
    }
}

std::vector<float> ListenDetector::before_from_ring(double en) const {
    std::vector<std::uint32_t> sum(static_cast<std::size_t>(nfft), 0);
    long count = 0;
    for (std::size_t i = 0; i < ring_n_; ++i) {
        const RingEntry& e = ring_entry(i);
        // The entry's frames keep the times they had in their batch.
        auto [lo, hi] =
            select_frames(e.m, e.tr, e.dt, [&](double t) { return t >= en - BEFORE_S && t < en; });
        if (hi <= lo) continue;
        count += hi - lo;
        const std::uint64_t r = range_bits(0, lo, hi);
        for (int k = 0; k < nfft; ++k)
            sum[k] += static_cast<std::uint32_t>(bit_count(e.bits[k] & r));
    }
    std::vector<float> before(static_cast<std::size_t>(nfft));
    const double div = static_cast<double>(std::max(1L, count));
    for (int k = 0; k < nfft; ++k) before[k] = static_cast<float>(sum[k] / div);
    return before;
}

void ListenDetector::push_ring(MaskColumns strong, int m, double tA, double dt) {
    // Drop what has aged out first, so its buffer can take the new entry.
    while (ring_n_ > 0 && ring_[ring_head_].tr < tA - WINDOW_S) {
        ring_head_ = (ring_head_ + 1) % ring_.size();
        --ring_n_;
    }
    // An empty ring also counts as full, so the first call makes 32 entries before the modulo
    // below divides by the size. Batches of 0.1 s need about 26.
    if (ring_n_ == ring_.size()) {
        // Full: grow, keeping the entries oldest first from index 0.
        std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_head_),
                    ring_.end());
        ring_head_ = 0;
        ring_.resize(std::max<std::size_t>(32, 2 * ring_.size()));
    }
    RingEntry& e = ring_[(ring_head_ + ring_n_) % ring_.size()];
    ++ring_n_;
    e.tr = tA;
    e.dt = dt;
    e.m = m;
    e.bits.assign(strong.begin(), strong.begin() + nfft);
}

const ListenDetector::RingEntry& ListenDetector::ring_entry(std::size_t i) const {
    return ring_[(ring_head_ + i) % ring_.size()];
}

void ListenDetector::listen_accumulate(std::span<const std::uint8_t> strong, int m, double tA,
                                       double dt, const ListenParams& par) {
    listen_accumulate(mask_columns(strong, m, nfft), m, tA, dt, par);
}

void ListenDetector::listen_accumulate(MaskColumns strong, int m, double tA, double dt,
                                       const ListenParams& par) {
    if (m <= 0) return;
    // A column word holds 64 frames; larger shifts below would be undefined.
    m = std::min(m, 64);
    push_ring(strong, m, tA, dt);
    if (pending_listen.empty()) return;

    const double t_end = tA + (m - 1) * dt;
    std::size_t keep = 0;
    for (std::size_t pi = 0; pi < pending_listen.size(); ++pi) {
        PendingListen& p = pending_listen[pi];
        auto [lo, hi] = select_frames(
            m, tA, dt, [&](double t) { return t >= p.en + SKIP_S && t < p.en + WINDOW_S; });
        if (hi > lo) {
            p.n += hi - lo;
            const std::uint64_t counted = range_bits(0, lo, hi);
            const std::uint64_t first = std::uint64_t{1} << lo;
            for (int k = 0; k < nfft; ++k) {
                const std::uint64_t col = strong[static_cast<std::size_t>(k)];
                // The previous row of the first counted frame is the last
                // counted frame before it, or itself for a fresh record (a
                // record's first counted frame is never a rise).
                const std::uint64_t carry = p.has_prev ? p.prev[k] : (col >> lo) & 1;
                // Each bit becomes the state one frame earlier, so col & ~before marks the rises.
                // With lo 0, carry 0 and col 0110 (binary), before is 1100 and one rise remains,
                // at frame 1.
                const std::uint64_t before = ((col << 1) & ~first) | (carry << lo);
                p.acc[k] += static_cast<std::uint32_t>(bit_count(col & counted));
                p.edges[k] += static_cast<std::uint32_t>(bit_count(col & ~before & counted));
                p.prev[k] = static_cast<std::uint8_t>((col >> (hi - 1)) & 1);
            }
            p.has_prev = true;
        }
        if (t_end >= p.en + WINDOW_S) {
            listen_finish(p, par);
        } else {
            // Surviving records move down over finished ones and keep their order; one already in
            // place is left alone, as moving it onto itself could empty its vectors.
            if (keep != pi) pending_listen[keep] = std::move(p);
            ++keep;
        }
    }
    pending_listen.resize(keep);
}

void ListenDetector::listen_finish(const PendingListen& p, const ListenParams& par) {
    if (p.n == 0) return;
    const int n = nfft;
    score_.resize(static_cast<std::size_t>(n));
    auto edges = [&](int k) -> std::uint32_t { return k < 0 || k >= n ? 0 : p.edges[k]; };
    for (int k = 0; k < n; ++k) {
        const double frac = static_cast<double>(p.acc[k]) / p.n;
        const double duty = par.duty[k];
        // Activity has to exceed 1.5 times the bin's usual level: frac 0.4, before 0.1 and duty
        // 0.05 give 0.25.
        double s = frac - 1.5 * std::max(static_cast<double>(p.before[k]), duty);
        // A signal between two bins can split its rises among them, hence the sum; 2 + 1 + 1 is
        // just enough.
        const bool keyed = edges(k - 1) + edges(k) + edges(k + 1) >= MIN_RISES;
        if (frac > MAX_FRAC || !keyed) s = -1;
        if (duty > MAX_DUTY) s = -1;
        const double rel = bin_off(k, n, binhz) - par.dx_off;
        if (rel < par.up_lo || rel > par.up_hi) s = -1;
        score_[k] = s;
    }
    // Neighbours in FFT order without wrap-around: DC and -binhz are not
    // smoothed together, while +fs/2 - binhz and -fs/2 are.
    auto sc = [&](int k) { return k < 0 || k >= n ? 0.0 : score_[k]; };
    int best = 0;
    double best_sm = 0.0;
    for (int k = 0; k < n; ++k) {
        // Each rejected neighbour takes off 0.25. A bin scoring 0.25 between two bins at 0 gets
        // 0.125 and passes MIN_SCORE; between two rejected ones it gets -0.375 and fails.
        const double sm = 0.25 * sc(k - 1) + 0.5 * sc(k) + 0.25 * sc(k + 1);
        if (k == 0 || sm > best_sm) {
            best = k;
            best_sm = sm;
        }
    }
    if (best_sm > MIN_SCORE) {
        ListenEvent ev;
        // The mark's time follows from the over's end, not from when the keying was heard; f is
        // relative to the centre, not to the DX.
        ev.t = round_decimals(p.en + MARK_DELAY_S, 2);
        ev.f = round_decimals(bin_off(best, n, binhz), 1);
        out_listen.push_back(ev);
    }
}

}  // namespace varnel
