#pragma once
// The engine written the plain way, straight from its formulas: a sort per
// bin for the percentiles, a logarithm and a power per level, a cosine and a
// sine per mixer sample, a direct convolution for the DX filter, boolean
// masks and a ring of whole batch masks. Slow and obvious; the equivalence
// test runs it beside the real Engine, whose every shortcut must give the
// same products.
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/types.h"

struct fftwf_plan_s;

namespace varnel::reference {

struct Channel {
    int k = 0;
    bool on = false;
    double edge = 0.0;
    double u = 0.045;
    std::string sym;
    std::string word;
    std::optional<double> t0;
    double last = 0.0;
    bool is_dx = false;
};

struct RecentWord {
    double t = 0.0;
    int k = 0;
    std::string w;
    bool dx = false;  // emitted by the DX channel
};

struct DxOver {
    double st = 0.0;
    double en = 0.0;
    std::vector<std::string> words;
};

struct PendingListen {
    double en = 0.0;
    std::vector<double> acc;
    int n = 0;
    std::vector<double> before;
    std::vector<double> edges;
    std::optional<std::vector<bool>> prev;
};

// One batch's strong mask: frames x bins.
struct RingEntry {
    double tr = 0.0;
    std::vector<std::vector<bool>> mask;
};

class Engine {
  public:
    Engine(double fs, double dx_off_hz = 0.0, double bfo = 650.0);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void feed(std::span<const cf> iq);
    Products take();
    void set_dx(double off_hz);
    void set_bw(double hz);

    double fs;
    int nfft;
    int hop;
    double binhz;
    int pool;
    int nbins_out;
    double min_snr = 5.0;
    double up_lo = 150.0;
    double up_hi = 10000.0;
    double dx_off = 0.0;
    int dx_k = 0;

  private:
    double off(int k) const;
    void frames(const std::vector<std::vector<float>>& A);
    void emit_row(double t);
    void update_channels(double t);
    void gap(Channel& ch, double g);
    void emit_word(Channel& ch, const std::string& w);
    void dx_track(const std::vector<bool>& col, double tA, double dt);
    void listen_accumulate(const std::vector<std::vector<bool>>& strong, double tA, double dt);
    void listen_finish(const PendingListen& p);
    void audio(std::span<const cf> iq);
    void design_filter();

    std::vector<float> win;
    std::vector<cf> buf;
    std::int64_t frame_no = 0;
    std::optional<std::vector<float>> nf;
    std::vector<float> pk, avg, duty, duty_f, row_acc;
    int row_n = 0;
    std::optional<double> row_floor;
    std::vector<Channel> channels;
    std::vector<RecentWord> recent;
    std::optional<DxOver> over;
    std::vector<PendingListen> pending_listen;
    std::vector<RingEntry> ring;
    Products out;

    // DX audio.
    double bfo;
    int adec;
    double arate;
    double nco_ph = 0.0;
    std::vector<cf> box_tail;
    double bw = 500.0;
    std::vector<float> alp;
    std::vector<cf> afir_state;
    double bfo_ph = 0.0;
    double agc = 1e-6;

    fftwf_plan_s* plan = nullptr;
    std::complex<float>* fft_in = nullptr;
    std::complex<float>* fft_out = nullptr;
};

}  // namespace varnel::reference
