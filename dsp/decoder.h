#pragma once
// The CW decoder: a Morse reader on every bin that shows keying. Each batch
// the engine calls update_channels (channel upkeep) and then decode (edge
// extraction from the batch's activity mask, symbol and word decisions);
// finished words that pass the noise and duplicate filters collect in
// out_words. Pure computation on the DSP thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/columns.h"
#include "dsp/grid.h"
#include "dsp/types.h"

namespace varnel {

// One decoded bin. Times are stream seconds.
struct Channel {
    Channel(int bin, double t, bool dx = false) : k(bin), edge(t), last(t), is_dx(dx) {}

    int k;                     // FFT bin
    bool on = false;           // key state after the last transition handled
    double edge;               // time of the last transition (creation time at first)
    double u = 0.045;          // dot length estimate, s, kept within 0.025 ... 0.12
    std::string sym;           // elements of the symbol being keyed, "." and "-"
    std::string word;          // characters of the word being keyed (UTF-8)
    std::optional<double> t0;  // first key-down of the word being keyed
    double last;               // end of the last mark that counted (creation time at first)
    bool is_dx;                // this channel decodes the DX
};

// A word emitted lately: time, bin and text, for dropping repeats, and
// whether the DX channel emitted it.
struct RecentWord {
    double t;
    int k;
    std::string w;
    bool dx = false;
};

// Where an emitted word came from: its bin and its channel's dot length.
struct WordSource {
    int k = 0;
    double u_s = 0.0;
};

class CwDecoder {
  public:
    static constexpr double U_INIT = 0.045;    // dot length of a new channel, s
    static constexpr double U_MIN = 0.025;     // 48 WPM
    static constexpr double U_MAX = 0.12;      // 10 WPM
    static constexpr double MIN_MARK = 0.012;  // shorter key-downs are clicks, s
    static constexpr int MAX_ELEMENTS = 7;     // longer symbols are dropped
    static constexpr int MAX_NEW = 120;        // channels created per batch at most
    static constexpr double MIN_DUTY = 0.04;   // duty_f a candidate bin must exceed
    static constexpr double IDLE_S = 20.0;     // an idle channel is removed after this
    static constexpr double RECENT_S = 1.5;    // repeats within this are dropped
    static constexpr int RECENT_BINS = 3;      // ... on bins at most this far apart

    // bins: bins per spectrum (nfft, even); bin_hz: bin spacing, Hz.
    CwDecoder(int bins, double bin_hz);

    // Channel upkeep at the batch end t (s): new channels on keyed peaks of
    // duty_f + 0.001*avg, the DX channel on dx_k, removal of idle channels.
    // duty_f and avg hold nfft values each.
    void update_channels(double t, std::span<const float> duty_f, std::span<const float> avg,
                         int dx_k);

    // Decodes one batch: act is the batch's activity mask as columns (one
    // word per bin, see columns.h), m <= 64 its frames, tA the first frame's
    // time and dt the frame spacing (s). The DX channel goes first, then the
    // others in the order they were created.
    void decode(MaskColumns act, int m, double tA, double dt);
    // The same from a frame-major m x nfft mask of 0/1 bytes.
    void decode(std::span<const std::uint8_t> act, int m, double tA, double dt);

    // Handles the transitions of one channel in one batch: frame indices idx
    // (increasing) and directions dirs (+1 key-down, -1 key-up).
    void decode_edges(Channel& ch, std::span<const int> idx, std::span<const int> dirs, double tA,
                      double dt);
    void key_down(Channel& ch, double t);
    void key_up(Channel& ch, double t);

    // Decides, for a silence of gap_s seconds since the last key-up, whether
    // the symbol and then the word have ended.
    void gap(Channel& ch, double gap_s);

    // Filters one finished word of ch and emits it. The DX channel's words
    // are dropped as repeats only of its own recent words.
    void emit_word(Channel& ch, const std::string& w);

    // Removes the DX channel (the DX moved, or was set again).
    void remove_dx();

    // Appends the words not yet taken to `to`, oldest first, and forgets them.
    void take_words(std::vector<WordEvent>& to);
    // The same, with each word's bin and its channel's dot length (s) at
    // emission appended index for index to `info`.
    void take_words(std::vector<WordEvent>& to, std::vector<WordSource>& info);
    // The DX channel's words not yet taken, oldest first; forgets them.
    std::vector<std::string> take_dx_words();

    const std::vector<Channel>& channels() const { return chans_; }
    // The channel on bin k, or null.
    Channel* channel(int k);

    const int nfft;
    const double binhz;

    std::vector<RecentWord> recent;
    std::vector<WordEvent> out_words;     // emitted words not yet taken
    std::vector<WordSource> out_sources;  // index for index with out_words
    // Texts the DX channel emitted, not yet taken; they join the open DX over.
    std::vector<std::string> dx_words;

  private:
    void add_channel(int k, double t, bool is_dx);
    void reindex();

    std::vector<Channel> chans_;  // in insertion order
    std::vector<int> slot_;       // per bin: index into chans_, or -1
    // Scratch, kept to avoid allocating per batch.
    std::vector<float> a_;
    std::vector<std::uint8_t> peak_;  // per bin: a candidate (bytes 0/1, eight spare)
    std::vector<int> cand_;
};

}  // namespace varnel
