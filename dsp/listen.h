#pragma once
// DX over tracking and listen detection. The engine calls, per batch and in
// this order: add_dx_words (the DX channel's words of the batch), dx_track
// (the DX bin's strong-and-active column) and listen_accumulate (the batch's
// strong mask). After an over with a report, the bin in the listening window
// where a keyed signal newly appeared becomes a ListenEvent in out_listen.
// Pure computation on the DSP thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/columns.h"
#include "dsp/grid.h"
#include "dsp/types.h"

namespace varnel {

// Whether w is a report word that qualifies an over (5NN and its variants).
bool is_hot(std::string_view w);

// A DX over being tracked: first and latest DX frame times (s) and the words
// the DX channel emitted while it was open.
struct DxOver {
    double st = 0.0;
    double en = 0.0;
    std::vector<std::string> words;
};

// One finished over whose listening window is being accumulated. Per-bin
// arrays have nfft entries, FFT order.
struct PendingListen {
    double en = 0.0;                   // end of the DX over, s
    std::vector<std::uint32_t> acc;    // counted frames in which the bin was strong
    int n = 0;                         // counted frames
    std::vector<float> before;         // strong fraction over [en - 1.5 s, en)
    std::vector<std::uint32_t> edges;  // rises between consecutive counted frames
    std::vector<std::uint8_t> prev;    // strong state in the last counted frame
    bool has_prev = false;             // prev is set
};

// What the listen decision reads from the engine at the moment it runs.
struct ListenParams {
    std::span<const float> duty;  // slow strong fraction per bin
    double dx_off = 0.0;          // DX offset from the centre, Hz
    double up_lo = 150.0;         // listening window above the DX, Hz (ends included)
    double up_hi = 10000.0;
};

class ListenDetector {
  public:
    static constexpr double OVER_GAP_S = 0.8;    // DX silence that ends an over
    static constexpr double MIN_OVER_S = 1.2;    // shorter overs are not scored
    static constexpr double BEFORE_S = 1.5;      // end of the over compared against
    static constexpr double SKIP_S = 0.15;       // the DX's own key-up tail
    static constexpr double WINDOW_S = 2.5;      // answer window after the over; ring span
    static constexpr double MARK_DELAY_S = 0.4;  // mark time after the over's end
    static constexpr double MAX_FRAC = 0.85;     // a steadier bin is a carrier
    static constexpr double MAX_DUTY = 0.22;     // a busier bin is someone's QSO
    static constexpr int MIN_RISES = 4;          // rises in a bin and its two neighbours
    static constexpr double MIN_SCORE = 0.025;

    // bins: bins per spectrum (nfft, even); bin_hz: bin spacing, Hz.
    ListenDetector(int bins, double bin_hz);

    // Words the DX channel emitted; they join the over if one is open.
    void add_dx_words(std::span<const std::string> words);

    // col: per frame of the batch, whether the DX bin was both strong and
    // active; tA: first frame time, dt: frame spacing (s).
    void dx_track(std::span<const std::uint8_t> col, double tA, double dt);

    // strong: the batch's strong mask as columns (one word per bin, see
    // columns.h) of m <= 64 frames.
    void listen_accumulate(MaskColumns strong, int m, double tA, double dt,
                           const ListenParams& par);
    // The same from a frame-major m x nfft mask of 0/1 bytes.
    void listen_accumulate(std::span<const std::uint8_t> strong, int m, double tA, double dt,
                           const ListenParams& par);

    // Scores one finished record; may append a ListenEvent.
    void listen_finish(const PendingListen& p, const ListenParams& par);

    // The DX moved (or was set again): forget the over and pending records.
    void cancel();

    // Appends the marks not yet taken to `to`, oldest first, and forgets them.
    void take_listen(std::vector<ListenEvent>& to);

    const int nfft;
    const double binhz;

    std::optional<DxOver> over;
    std::vector<PendingListen> pending_listen;
    std::vector<ListenEvent> out_listen;  // marks not yet taken

    // The last WINDOW_S of strong masks, one entry per batch, as columns.
    struct RingEntry {
        double tr = 0.0;                  // first frame time of the batch
        double dt = 0.0;                  // frame spacing, s
        int m = 0;                        // frames
        std::vector<std::uint64_t> bits;  // nfft columns
    };
    // Entries held, and entry i counted from the oldest.
    std::size_t ring_size() const { return ring_n_; }
    const RingEntry& ring_entry(std::size_t i) const;

  private:
    void push_ring(MaskColumns strong, int m, double tA, double dt);
    std::vector<float> before_from_ring(double en) const;

    // A circular buffer whose entries keep their bit buffers when they are
    // dropped, so a warmed-up ring allocates nothing.
    std::vector<RingEntry> ring_;
    std::size_t ring_head_ = 0;  // oldest entry
    std::size_t ring_n_ = 0;     // entries held
    // Scratch for the decision.
    std::vector<double> score_;
};

}  // namespace varnel
