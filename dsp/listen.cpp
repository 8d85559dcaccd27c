#include "dsp/listen.h"

#include <algorithm>
#include <array>
#include <bit>

#include "dsp/decoder.h"
#include "dsp/rounding.h"

namespace varnel {

namespace {

constexpr std::array<std::string_view, 8> HOT = {"5NN", "599", "5NNTU", "TU5NN",
                                                 "ENN", "5N",  "NN",    "R5NN"};

// Bits lo ... hi - 1 of the 64-bit word that holds frames base ... base + 63.
std::uint64_t range_bits(int base, int lo, int hi) {
    lo = std::clamp(lo - base, 0, 64);
    hi = std::clamp(hi - base, 0, 64);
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

ListenDetector::ListenDetector(int nfft, double binhz) : nfft(nfft), binhz(binhz) {}

void ListenDetector::add_dx_words(std::span<const std::string> words) {
    if (!over) return;
    over->words.insert(over->words.end(), words.begin(), words.end());
}

void ListenDetector::cancel() {
    over.reset();
    pending_listen.clear();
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
    if (over && tend - over->en > OVER_GAP_S) {
        DxOver o = std::move(*over);
        over.reset();
        if (o.en - o.st > MIN_OVER_S &&
            std::any_of(o.words.begin(), o.words.end(),
                        [](const std::string& w) { return is_hot(w); })) {
            PendingListen p;
            p.en = o.en;
            p.acc.assign(static_cast<std::size_t>(nfft), 0);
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
    for (const RingEntry& e : ring_) {
        // The entry's frames keep the times they had in their batch.
        auto [lo, hi] =
            select_frames(e.m, e.tr, e.dt, [&](double t) { return t >= en - BEFORE_S && t < en; });
        if (hi <= lo) continue;
        count += hi - lo;
        for (int w = 0; w < e.words; ++w) {
            const std::uint64_t r = range_bits(w * 64, lo, hi);
            if (!r) continue;
            const std::uint64_t* b = e.bits.data() + w;
            for (int k = 0; k < nfft; ++k)
                sum[k] += static_cast<std::uint32_t>(std::popcount(b[k * e.words] & r));
        }
    }
    std::vector<float> before(static_cast<std::size_t>(nfft));
    const double div = static_cast<double>(std::max(1L, count));
    for (int k = 0; k < nfft; ++k) before[k] = static_cast<float>(sum[k] / div);
    return before;
}

void ListenDetector::push_ring(std::span<const std::uint8_t> strong, int m, double tA, double dt) {
    RingEntry e;
    e.tr = tA;
    e.dt = dt;
    e.m = m;
    e.words = std::max(1, (m + 63) / 64);
    const std::size_t size = static_cast<std::size_t>(nfft) * e.words;
    if (!spare_.empty()) {
        e.bits = std::move(spare_.back());
        spare_.pop_back();
    }
    e.bits.assign(size, 0);
    for (int i = 0; i < m; ++i) {
        const std::uint8_t* row = strong.data() + static_cast<std::size_t>(i) * nfft;
        std::uint64_t* b = e.bits.data() + i / 64;
        const unsigned sh = static_cast<unsigned>(i % 64);
        const int words = e.words;
        for (int k = 0; k < nfft; ++k)
            b[k * words] |= static_cast<std::uint64_t>(row[k] != 0) << sh;
    }
    ring_.push_back(std::move(e));
    while (ring_.front().tr < tA - WINDOW_S) {
        spare_.push_back(std::move(ring_.front().bits));
        ring_.pop_front();
    }
}

void ListenDetector::listen_accumulate(std::span<const std::uint8_t> strong, int m, double tA,
                                       double dt, const ListenParams& par) {
    if (m <= 0) return;
    push_ring(strong, m, tA, dt);
    if (pending_listen.empty()) return;

    const RingEntry& e = ring_.back();
    const double t_end = tA + (m - 1) * dt;
    std::size_t keep = 0;
    for (std::size_t pi = 0; pi < pending_listen.size(); ++pi) {
        PendingListen& p = pending_listen[pi];
        auto [lo, hi] = select_frames(
            m, tA, dt, [&](double t) { return t >= p.en + SKIP_S && t < p.en + WINDOW_S; });
        if (hi > lo) {
            p.n += hi - lo;
            for (int k = 0; k < nfft; ++k) {
                const std::uint64_t* b = e.bits.data() + static_cast<std::size_t>(k) * e.words;
                // The previous row of the first counted frame is the last
                // counted frame before it, or itself for a fresh record (a
                // record's first counted frame is never a rise).
                std::uint64_t carry = p.has_prev ? p.prev[k] : (b[lo / 64] >> (lo % 64)) & 1;
                std::uint32_t acc = 0, rises = 0;
                for (int w = lo / 64; w <= (hi - 1) / 64; ++w) {
                    const std::uint64_t r = range_bits(w * 64, lo, hi);
                    std::uint64_t before = b[w] << 1;
                    if (w > 0) before |= b[w - 1] >> 63;
                    if (lo / 64 == w) {
                        const std::uint64_t at = std::uint64_t{1} << (lo % 64);
                        before = (before & ~at) | (carry << (lo % 64));
                    }
                    acc += static_cast<std::uint32_t>(std::popcount(b[w] & r));
                    rises += static_cast<std::uint32_t>(std::popcount(b[w] & ~before & r));
                }
                p.acc[k] += acc;
                p.edges[k] += rises;
                p.prev[k] = static_cast<std::uint8_t>((b[(hi - 1) / 64] >> ((hi - 1) % 64)) & 1);
            }
            p.has_prev = true;
        }
        if (t_end >= p.en + WINDOW_S) {
            listen_finish(p, par);
        } else {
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
        double s = frac - 1.5 * std::max(static_cast<double>(p.before[k]), duty);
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
        const double sm = 0.25 * sc(k - 1) + 0.5 * sc(k) + 0.25 * sc(k + 1);
        if (k == 0 || sm > best_sm) {
            best = k;
            best_sm = sm;
        }
    }
    if (best_sm > MIN_SCORE) {
        ListenEvent ev;
        ev.t = round_decimals(p.en + MARK_DELAY_S, 2);
        ev.f = round_decimals(bin_off(best, n, binhz), 1);
        out_listen.push_back(ev);
    }
}

}  // namespace varnel
