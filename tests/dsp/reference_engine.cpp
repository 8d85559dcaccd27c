/*
 * Turns a stream of IQ samples into waterfall rows, decoded Morse words, marks of where stations
 * rise after the DX's over, and filtered audio of the DX. feed() filters the audio at once, but
 * collects samples until a batch of FFT frames is ready and passes their magnitudes to frames().
 * There the noise floor, peaks and duties per bin are updated first, because the channels, the DX
 * over and the listening score read them. The order continues with words before over tracking, and
 * over tracking before listening. Results gather in out until take() collects them.
 */
#include "reference_engine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>

#include <fftw3.h>

#include "dsp/rounding.h"

namespace varnel::reference {

namespace {

constexpr double PI = std::numbers::pi;
constexpr int FRAMES_PER_S = 400;
// Four frames at 400 a second make 100 waterfall rows a second.
constexpr int ROW_EVERY = 4;
constexpr int MAX_BINS = 4096;
// Forty frames, 0.1 s. The smoothing factors in frames() are applied once per batch, so another
// size here also changes how fast the floor, peaks and duties adapt.
constexpr int BATCH = FRAMES_PER_S / 10;

// The smallest power of two not below v, and 1 for anything up to 1. For 48000 / 47 = 1021.3 it
// gives 1024.
int nextpow2(double v) {
    int p = 1;
    while (p < v) p *= 2;
    return p;
}

int round_even(double x) {
    return static_cast<int>(std::nearbyint(x));  // the default mode: halves to even
}

double wrap(double x) {
    // fmod keeps the sign of x, so a negative phase needs one more turn to land between 0 and 2
    // PI.
    double r = std::fmod(x, 2 * PI);
    return r < 0 ? r + 2 * PI : r;
}

// p-th percentile of sorted values, with linear interpolation between order
// statistics.
float percentile(const std::vector<float>& v, double p) {
    const int M = static_cast<int>(v.size());
    // With 40 values and p = 25, h is 9.75: three quarters of the way from v[9] to v[10]. The
    // vector must not be empty.
    const double h = (M - 1) * p / 100.0;
    const int lo = static_cast<int>(std::floor(h));
    // The top value has no upper neighbour to interpolate with; this also covers a single value.
    if (lo + 1 >= M) return v[lo];
    const float frac = static_cast<float>(h - lo);
    return v[lo] + frac * (v[lo + 1] - v[lo]);
}

const std::map<std::string, std::string>& morse() {
    // The last entry gives the same middle dot that gap() writes for a symbol it cannot find here.
    static const std::map<std::string, std::string> m = {
        {".-", "A"},        {"-...", "B"},   {"-.-.", "C"},  {"-..", "D"},   {".", "E"},
        {"..-.", "F"},      {"--.", "G"},    {"....", "H"},  {"..", "I"},    {".---", "J"},
        {"-.-", "K"},       {".-..", "L"},   {"--", "M"},    {"-.", "N"},    {"---", "O"},
        {".--.", "P"},      {"--.-", "Q"},   {".-.", "R"},   {"...", "S"},   {"-", "T"},
        {"..-", "U"},       {"...-", "V"},   {".--", "W"},   {"-..-", "X"},  {"-.--", "Y"},
        {"--..", "Z"},      {"-----", "0"},  {".----", "1"}, {"..---", "2"}, {"...--", "3"},
        {"....-", "4"},     {".....", "5"},  {"-....", "6"}, {"--...", "7"}, {"---..", "8"},
        {"----.", "9"},     {"..--..", "?"}, {"-..-.", "/"}, {"-...-", "="}, {".-.-.", "+"},
        {".-.-", "\u00B7"},
    };
    return m;
}

// The characters of a UTF-8 word.
std::vector<std::string> chars(const std::string& w) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < w.size();) {
        const auto c = static_cast<unsigned char>(w[i]);
        // Two bytes are enough for a non-ASCII character, because the middle dot is the only one
        // the decoder writes.
        const std::size_t n = c >= 0xC0 ? 2 : 1;
        out.push_back(w.substr(i, n));
        i += n;
    }
    return out;
}

bool in(const std::string& x, std::initializer_list<const char*> set) {
    for (const char* s : set)
        if (x == s) return true;
    return false;
}

bool is_callsign(const std::string& w) {
    // ^(?:[A-Z]{1,2}|\d[A-Z]|[A-Z]\d)\d{1,2}[A-Z]{1,4}(?:/[A-Z0-9]+)?$, by
    // trying each prefix and then each run length.
    auto up = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto dig = [](char c) { return c >= '0' && c <= '9'; };
    // Matches everything after the prefix from index i. A run length that fails moves on to the
    // next one, which does the work of a regular expression's backtracking. For DL1ABC/P with i =
    // 2 it takes the digit 1, fails with A and AB, then takes ABC and the tail P.
    auto rest = [&](std::size_t i) {
        for (std::size_t nd = 1; nd <= 2; ++nd) {
            std::size_t j = i;
            bool ok = true;
            for (std::size_t q = 0; q < nd; ++q, ++j) ok = ok && j < w.size() && dig(w[j]);
            if (!ok) continue;
            for (std::size_t nl = 1; nl <= 4; ++nl) {
                std::size_t k = j;
                bool ok2 = true;
                for (std::size_t q = 0; q < nl; ++q, ++k) ok2 = ok2 && k < w.size() && up(w[k]);
                if (!ok2) continue;
                if (k == w.size()) return true;
                // A slash has to be followed by at least one character.
                if (w[k] != '/' || k + 1 == w.size()) continue;
                bool tail = true;
                for (std::size_t q = k + 1; q < w.size(); ++q)
                    tail = tail && (up(w[q]) || dig(w[q]));
                if (tail) return true;
            }
        }
        return false;
    };
    if (w.size() >= 1 && up(w[0]) && rest(1)) return true;
    if (w.size() >= 2 && up(w[0]) && up(w[1]) && rest(2)) return true;
    if (w.size() >= 2 && dig(w[0]) && up(w[1]) && rest(2)) return true;
    if (w.size() >= 2 && up(w[0]) && dig(w[1]) && rest(2)) return true;
    return false;
}

bool is_junk(const std::string& w) {
    // Reports and procedure words are accepted before the letter statistics below get a say.
    if (in(w, {"K", "R", "5N", "CQ", "EE", "NN", "TU", "UP", "599", "5NN", "QRZ", "R5NN", "TEST",
               "5NNTU", "TU5NN"}))
        return false;
    const std::vector<std::string> cs = chars(w);
    int noisy = 0;
    // Counts characters that are short or uniform in Morse and so easily come out of noise, plus
    // the unread mark.
    for (const auto& c : cs) noisy += in(c, {"E", "I", "S", "H", "T", "5", "\u00B7"}) ? 1 : 0;
    const double frac = cs.empty() ? 0.0 : double(noisy) / double(cs.size());
    // A word shaped like a call is allowed more of them: SK5HA has S, 5 and H, 3 of 5 or 0.6, and
    // stays, while a word of another shape is dropped at that share. 5H5S also has the shape, but
    // at 4 of 4 it is dropped.
    if (is_callsign(w) && frac < 0.75) return false;
    if (w.find("\u00B7") != std::string::npos && cs.size() <= 3) return true;
    return frac >= 0.6;
}

// The report words, including common partial reads. dx_track() starts a listening period only if
// the over contained one.
bool is_hot(const std::string& w) {
    return in(w, {"5NN", "599", "5NNTU", "TU5NN", "ENN", "5N", "NN", "R5NN"});
}

}  // namespace

// At 48 kHz this gives nfft 1024, hop 120, bins of 46.875 Hz, pool 1, adec 6 and an audio rate of
// 8000. Several values are computed from others, and members are initialised in the order of their
// declaration, so the class must declare each after those it uses.
Engine::Engine(double fs_hz, double dx_off_hz, double bfo_hz)
    : fs(fs_hz),
      nfft(std::max(1024, nextpow2(fs_hz / 47.0))),
      hop(round_even(fs_hz / FRAMES_PER_S)),
      binhz(fs_hz / nfft),
      pool(std::max(1, nfft / MAX_BINS)),
      nbins_out(nfft / pool),
      bfo(bfo_hz),
      adec(std::max(1, round_even(fs_hz / 8000.0))),
      arate(fs_hz / adec) {
    win.resize(nfft);
    for (int n = 0; n < nfft; ++n)
        win[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * PI * n / (nfft - 1)));
    pk.assign(nfft, 0.0f);
    avg.assign(nfft, 0.0f);
    duty.assign(nfft, 0.0f);
    duty_f.assign(nfft, 0.0f);
    row_acc.assign(nfft, 0.0f);
    // FFTW's allocator gives memory aligned for its fast code, and its complex type has the same
    // layout as std::complex<float>. The plan is bound to these two arrays, so feed() copies each
    // frame into fft_in.
    fft_in = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(nfft));
    fft_out = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(nfft));
    plan =
        fftwf_plan_dft_1d(nfft, reinterpret_cast<fftwf_complex*>(fft_in),
                          reinterpret_cast<fftwf_complex*>(fft_out), FFTW_FORWARD, FFTW_ESTIMATE);
    design_filter();
    set_dx(dx_off_hz);
}

Engine::~Engine() {
    fftwf_destroy_plan(plan);
    fftwf_free(fft_in);
    fftwf_free(fft_out);
}

// FFT order: the upper half of the bins holds the negative offsets. With 1024 bins, bin 1000 is
// -24 * 46.875 = -1125 Hz.
double Engine::off(int k) const {
    return (k < nfft / 2 ? k : k - nfft) * binhz;
}

void Engine::set_dx(double off_hz) {
    dx_off = off_hz;
    // The remainder of a negative number stays negative, hence the correction below: -1000 Hz
    // gives -21, which becomes bin 1003 of 1024.
    int k = round_even(off_hz / binhz) % nfft;
    if (k < 0) k += nfft;
    dx_k = k;
    // The old DX channel goes with its unfinished word, and so do the open over and the pending
    // listening periods, since they describe the previous DX. The next update_channels() provides
    // the channel for the new bin.
    std::erase_if(channels, [](const Channel& c) { return c.is_dx; });
    over.reset();
    pending_listen.clear();
}

void Engine::set_bw(double hz) {
    bw = std::min(3000.0, std::max(50.0, hz));
    design_filter();
}

Products Engine::take() {
    Products p = std::move(out);
    // A moved-from object has no defined content, so a fresh one is assigned before collecting
    // goes on.
    out = Products{};
    return p;
}

void Engine::feed(std::span<const cf> iq) {
    buf.insert(buf.end(), iq.begin(), iq.end());
    audio(iq);
    const long len = static_cast<long>(buf.size());
    // The number of whole windows in the buffer. With nfft 1024 and hop 120, the first batch of 40
    // needs 1024 + 39 * 120 = 5704 samples.
    const long nfr = len < nfft ? 0 : (len - nfft) / hop + 1;
    if (nfr < BATCH) return;
    for (long done = 0; done < nfr;) {
        // A long input is cut into several batches, the last of which may be shorter: 100 frames
        // run as 40, 40 and 20.
        const long m = std::min<long>(BATCH, nfr - done);
        std::vector<std::vector<float>> A(m, std::vector<float>(nfft));
        for (long i = 0; i < m; ++i) {
            const cf* x = buf.data() + (done + i) * hop;
            for (int n = 0; n < nfft; ++n) fft_in[n] = x[n] * win[n];
            fftwf_execute(plan);
            for (int k = 0; k < nfft; ++k) {
                const float re = fft_out[k].real(), im = fft_out[k].imag();
                A[i][k] = std::sqrt(re * re + im * im);
            }
        }
        frames(A);
        done += m;
    }
    // Only the hops already used are removed. What stays begins at the next frame's first sample,
    // so the windows overlap across calls without a gap.
    buf.erase(buf.begin(), buf.begin() + nfr * hop);
}

void Engine::frames(const std::vector<std::vector<float>>& A) {
    const int m = static_cast<int>(A.size());
    const double fr_dt = 1.0 / FRAMES_PER_S;
    // The time of a frame is the middle of its window, hence the half window added to its first
    // sample.
    const double tA = static_cast<double>(frame_no * hop) / fs + (nfft / 2) / fs;
    const double tend = tA + m * fr_dt;
    auto column = [&](int k) {
        std::vector<float> c(m);
        for (int i = 0; i < m; ++i) c[i] = A[i][k];
        return c;
    };

    // Noise floor, from each bin's values sorted.
    const bool first = !nf;
    if (first) nf.emplace(nfft);
    std::vector<float>& f = *nf;
    for (int k = 0; k < nfft; ++k) {
        std::vector<float> c = column(k);
        std::sort(c.begin(), c.end());
        // The first batch sets the floor directly. The tiny addend keeps it above zero, as avg is
        // divided by it.
        if (first) f[k] = percentile(c, 30.0) + 1e-9f;
        const float p25 = percentile(c, 25.0);
        // The floor falls quickly and rises slowly, so a signal that keys for a while hardly lifts
        // it. From 1.0, a quartile of 0.5 gives 0.9, but one of 2.0 gives only 1.015.
        f[k] = p25 < f[k] ? 0.8f * f[k] + 0.2f * p25 : 0.985f * f[k] + 0.015f * p25;
    }
    // Peak hold, threshold, masks.
    std::vector<std::vector<bool>> act(m, std::vector<bool>(nfft));
    std::vector<std::vector<bool>> strong(m, std::vector<bool>(nfft));
    for (int k = 0; k < nfft; ++k) {
        const std::vector<float> c = column(k);
        const float cm = *std::max_element(c.begin(), c.end());
        // The peak jumps up at once and loses at most 15 % per batch, which carries the threshold
        // over the spaces between marks.
        pk[k] = std::max(0.85f * pk[k], cm);
        const bool snr_ok = pk[k] > static_cast<float>(min_snr) * f[k];
        // Key down is anything above the middle between floor and peak: with a floor of 1 and a
        // peak of 9 the threshold is 5.
        const float th = f[k] + 0.5f * (pk[k] - f[k]);
        int n_strong = 0;
        float sum = 0.0f;
        for (int i = 0; i < m; ++i) {
            act[i][k] = c[i] > th && snr_ok;
            // A fixed multiple of the floor, independent of the peak, so the duties and the
            // listening score measure occupancy alike for loud and weak signals.
            strong[i][k] = c[i] > 6.0f * f[k];
            n_strong += strong[i][k] ? 1 : 0;
            sum += c[i];
        }
        const float sm = static_cast<float>(n_strong) / static_cast<float>(m);
        // Two memories of the same share: with 0.1 s batches, duty averages over about 33 s and
        // shows bins that are busy for long, while duty_f follows in about 5 s and finds new
        // channels.
        duty[k] = 0.997f * duty[k] + 0.003f * sm;
        duty_f[k] = 0.98f * duty_f[k] + 0.02f * sm;
        avg[k] = 0.97f * avg[k] + 0.03f * (sum / static_cast<float>(m)) / f[k];
    }
    // Waterfall.
    for (int i = 0; i < m; ++i) {
        for (int k = 0; k < nfft; ++k) row_acc[k] += A[i][k] * A[i][k];
        // The counter and the sums survive the end of a batch, so a row may draw its frames from
        // two batches.
        if (++row_n == ROW_EVERY) {
            emit_row(tA + i * fr_dt);
            std::fill(row_acc.begin(), row_acc.end(), 0.0f);
            row_n = 0;
        }
    }
    // Decoder: upkeep, then every channel's transitions, the DX channel first.
    update_channels(tend);
    // The DX goes first so that its words are already in recent when a neighbouring channel
    // decodes the same signal; emit_word() then drops the neighbour's copy.
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < channels.size(); ++c)
        if (channels[c].is_dx) order.push_back(c);
    for (std::size_t c = 0; c < channels.size(); ++c)
        if (!channels[c].is_dx) order.push_back(c);
    for (std::size_t c : order) {
        Channel& ch = channels[c];
        bool state = ch.on;
        for (int i = 0; i < m; ++i) {
            const bool now = act[i][ch.k];
            if (now == state) continue;
            state = now;
            const double t = tA + i * fr_dt;
            if (now) {
                // The space that just ended may close a character or a word. This has to happen
                // before edge is moved to the start of the new mark.
                gap(ch, t - ch.edge);
                ch.on = true;
                ch.edge = t;
                if (!ch.t0) ch.t0 = t;
            } else {
                const double mk = t - ch.edge;
                ch.on = false;
                ch.edge = t;
                // Marks under 12 ms, four frames or fewer, add no element and do not touch the dot
                // length.
                if (mk < 0.012) continue;
                // A mark shorter than two dots is a dot, otherwise a dash, and each pulls the
                // estimate u towards itself. With u = 48 ms, a mark of 60 ms is a dot and moves u
                // to 50.4 ms, while a dash of 144 ms leaves it at 48.
                if (mk < 2 * ch.u) {
                    ch.sym += '.';
                    ch.u = 0.8 * ch.u + 0.2 * mk;
                } else {
                    ch.sym += '-';
                    ch.u = 0.85 * ch.u + 0.15 * (mk / 3);
                }
                // Keeps the dot between 25 and 120 ms, which is 48 to 10 WPM, so stray marks
                // cannot drive the estimate away.
                ch.u = std::min(0.12, std::max(0.025, ch.u));
                ch.last = t;
                // No symbol in the table has more than six elements, so a longer one is given up.
                if (ch.sym.size() > 7) ch.sym.clear();
            }
        }
        // Key up at the end of the batch: the silence so far is tested now, so the last word of a
        // transmission comes out without waiting for another mark.
        if (!ch.on && (!ch.sym.empty() || !ch.word.empty())) gap(ch, tend - ch.edge);
    }
    // DX over and listen.
    std::vector<bool> col(m);
    for (int i = 0; i < m; ++i) col[i] = strong[i][dx_k] && act[i][dx_k];
    // Runs after the channels so that words finished in this batch are in the over before it may
    // be closed, and before the listening step so that a period opened here already receives this
    // batch.
    dx_track(col, tA, fr_dt);
    listen_accumulate(strong, tA, fr_dt);
    frame_no += m;
}

void Engine::emit_row(double t) {
    std::vector<float> p(nfft);
    // Rotates the FFT order so that the row starts at the lowest frequency.
    for (int j = 0; j < nfft; ++j) p[j] = row_acc[(j + nfft / 2) % nfft] / 4.0f;
    std::vector<float> pooled(nbins_out);
    // Takes the strongest bin of each pool, so a narrow signal is not averaged away.
    for (int j = 0; j < nbins_out; ++j)
        pooled[j] = *std::max_element(p.begin() + j * pool, p.begin() + (j + 1) * pool);
    std::vector<double> db(nbins_out);
    for (int j = 0; j < nbins_out; ++j) db[j] = 10.0 * std::log10(double(pooled[j]) + 1e-20);
    std::vector<double> s = db;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    // The median of the row stands for the noise, since signals fill few bins; it is smoothed from
    // row to row to keep the brightness steady.
    const double fl = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0;
    row_floor = row_floor ? 0.95 * *row_floor + 0.05 * fl : fl;
    WaterfallRow row;
    row.t = t;
    row.levels.resize(nbins_out);
    for (int j = 0; j < nbins_out; ++j) {
        // Up to 1 dB above the floor is black and 31 dB is full scale. A bin 16 dB above it has q
        // = 0.5, and 0.5 to the power 0.8 times 255 gives level 146.
        const double q = std::clamp((db[j] - *row_floor - 1.0) / 30.0, 0.0, 1.0);
        row.levels[j] = static_cast<std::uint8_t>(std::pow(q, 0.8) * 255.0);
    }
    out.rows.push_back(std::move(row));
}

void Engine::update_channels(double t) {
    const int n = nfft;
    std::vector<float> a(n);
    // The average level is weighted so low that it mainly decides between bins of nearly equal
    // duty.
    for (int k = 0; k < n; ++k) a[k] = duty_f[k] + 0.001f * avg[k];
    auto at = [&](int k) { return a[((k % n) + n) % n]; };
    std::vector<int> cand;
    // Looks for local maxima over two bins on each side, wrapping round at the ends. Comparing
    // strictly on one side only lets two equal neighbours yield one candidate instead of none.
    for (int k = 0; k < n; ++k)
        if (a[k] > at(k - 1) && a[k] >= at(k + 1) && a[k] > at(k - 2) && a[k] >= at(k + 2) &&
            duty_f[k] > 0.04f)
            cand.push_back(k);
    if (cand.size() > 120) {
        // Keeps the 120 strongest; the stable sort leaves equal ones in order of bin, so the
        // choice is repeatable.
        std::stable_sort(cand.begin(), cand.end(), [&](int x, int y) { return a[x] > a[y]; });
        cand.resize(120);
    }
    auto has = [&](int k) {
        k = ((k % n) + n) % n;
        return std::any_of(channels.begin(), channels.end(),
                           [&](const Channel& c) { return c.k == k; });
    };
    for (int k : cand) {
        // A signal spreads over adjacent bins, so a candidate beside an existing channel is
        // skipped. Channels added earlier in this loop count too.
        if (has(k) || has(k - 1) || has(k + 1)) continue;
        Channel c;
        c.k = k;
        c.edge = c.last = t;
        channels.push_back(c);
    }
    // The DX bin always gets a channel, even without a signal or next to another channel. One
    // already reading that bin is taken over with its text and dot length.
    auto dx = std::find_if(channels.begin(), channels.end(),
                           [&](const Channel& c) { return c.k == dx_k; });
    if (dx == channels.end()) {
        Channel c;
        c.k = dx_k;
        c.edge = c.last = t;
        c.is_dx = true;
        channels.push_back(c);
    } else {
        dx->is_dx = true;
    }
    std::erase_if(channels,
                  [&](const Channel& c) { return !c.is_dx && !c.on && t - c.last > 20.0; });
}

// g is the whole silence since the last mark, so it may be called again with a growing value: the
// symbol and the word are cleared once used and are not added twice. With a dot of 48 ms, over 96
// ms ends a character and over 240 ms a word. The character is closed first so that the last
// letter still joins its word.
void Engine::gap(Channel& ch, double g) {
    if (!ch.sym.empty() && g > 2.0 * ch.u) {
        const auto it = morse().find(ch.sym);
        ch.word += it == morse().end() ? "\u00B7" : it->second;
        ch.sym.clear();
    }
    if (!ch.word.empty() && g > 5.0 * ch.u) {
        emit_word(ch, ch.word);
        ch.word.clear();
        ch.t0.reset();
    }
}

void Engine::emit_word(Channel& ch, const std::string& w) {
    // The start of the word's first mark. A word has text only after a mark has set t0.
    const double t = *ch.t0;
    const std::vector<std::string> cs = chars(w);
    if (cs.size() < 2 && w != "R" && w != "K") return;
    if (std::all_of(cs.begin(), cs.end(), [](const std::string& c) {
            return in(c, {"E", "I", "S", "T"});
        }))
        return;
    // One unread character is tolerated, two are not.
    if (std::count(cs.begin(), cs.end(), "\u00B7") > 1) return;
    if (is_junk(w)) return;
    std::erase_if(recent, [&](const RecentWord& r) { return t - r.t >= 1.5; });
    for (const RecentWord& r : recent) {
        // The DX channel's words are repeats only of its own.
        if (r.w != w || (ch.is_dx && !r.dx)) continue;
        // The distance is taken round the circle of bins: with 1024 bins, 1022 and 1 are 3 apart
        // and still count as the same signal.
        const int d =
            std::min(((r.k - ch.k) % nfft + nfft) % nfft, ((ch.k - r.k) % nfft + nfft) % nfft);
        if (d <= 3) return;
    }
    recent.push_back({t, ch.k, w, ch.is_dx});
    out.words.push_back({round_decimals(t, 2), round_decimals(off(ch.k), 1), w, ch.is_dx, 0.0});
    // Only words completed while the over is open can later qualify it as a report.
    if (ch.is_dx && over) over->words.push_back(w);
}

void Engine::dx_track(const std::vector<bool>& col, double tA, double dt) {
    const int m = static_cast<int>(col.size());
    const double tend = tA + m * dt;
    int first = -1, last = -1;
    for (int i = 0; i < m; ++i)
        if (col[i]) {
            if (first < 0) first = i;
            last = i;
        }
    if (first >= 0) {
        if (!over)
            over = DxOver{tA + first * dt, tA + last * dt, {}};
        else
            over->en = tA + last * dt;
    }
    // Pauses of up to 0.8 s belong to the over, and its end stays at the last keyed frame, not at
    // the moment the silence is noticed.
    if (over && tend - over->en > 0.8) {
        const DxOver o = *over;
        over.reset();
        if (o.en - o.st > 1.2 && std::any_of(o.words.begin(), o.words.end(), is_hot)) {
            // Measures for each bin the share of strong frames in the last 1.5 s of the over.
            // listen_finish() subtracts it, so stations that were already sending do not look like
            // an answer.
            std::vector<double> sum(nfft, 0.0);
            int count = 0;
            for (const RingEntry& e : ring) {
                for (std::size_t j = 0; j < e.mask.size(); ++j) {
                    const double tj = e.tr + static_cast<double>(j) * dt;
                    if (!(tj >= o.en - 1.5 && tj < o.en)) continue;
                    ++count;
                    for (int k = 0; k < nfft; ++k) sum[k] += e.mask[j][k] ? 1.0 : 0.0;
                }
            }
            PendingListen p;
            p.en = o.en;
            p.acc.assign(nfft, 0.0);
            p.edges.assign(nfft, 0.0);
            p.before.resize(nfft);
            for (int k = 0; k < nfft; ++k) p.before[k] = sum[k] / std::max(1, count);
            pending_listen.push_back(std::move(p));
        }
    }
}

void Engine::listen_accumulate(const std::vector<std::vector<bool>>& strong, double tA, double dt) {
    const int m = static_cast<int>(strong.size());
    // The over is closed about 0.8 s after its end and then looks back 1.5 s before that end, 2.3
    // s in total, which is why 2.5 s of masks are kept.
    ring.push_back({tA, strong});
    while (ring.front().tr < tA - 2.5) ring.erase(ring.begin());
    if (pending_listen.empty()) return;
    std::vector<PendingListen> still;
    for (PendingListen& p : pending_listen) {
        std::vector<int> sel;
        for (int i = 0; i < m; ++i) {
            const double ti = tA + i * dt;
            if (ti >= p.en + 0.15 && ti < p.en + 2.5) sel.push_back(i);
        }
        if (!sel.empty()) {
            // The first frame is compared with itself, so a signal already on is not counted as a
            // rise. Later batches continue from the stored frame, which catches a rise that falls
            // between two batches.
            std::vector<bool> prev = p.prev ? *p.prev : strong[sel[0]];
            for (int i : sel) {
                for (int k = 0; k < nfft; ++k) {
                    p.acc[k] += strong[i][k] ? 1 : 0;
                    p.edges[k] += (!prev[k] && strong[i][k]) ? 1 : 0;
                }
                prev = strong[i];
            }
            p.n += static_cast<int>(sel.size());
            p.prev = prev;
        }
        if (tA + (m - 1) * dt >= p.en + 2.5)
            listen_finish(p);
        else
            still.push_back(std::move(p));
    }
    pending_listen = std::move(still);
}

void Engine::listen_finish(const PendingListen& p) {
    if (p.n == 0) return;
    const int n = nfft;
    std::vector<double> score(n);
    auto edges = [&](int k) { return k < 0 || k >= n ? 0.0 : p.edges[k]; };
    for (int k = 0; k < n; ++k) {
        const double frac = p.acc[k] / p.n;
        score[k] = frac - 1.5 * std::max(p.before[k], double(duty[k]));
        // Morse switches on and off, so at least four rises are asked for in the bin and its two
        // neighbours together; a signal on for more than 85 % of the time is refused as a steady
        // carrier.
        const bool keyed = edges(k - 1) + edges(k) + edges(k + 1) >= 4;
        if (frac > 0.85 || !keyed) score[k] = -1;
        if (duty[k] > 0.22f) score[k] = -1;
        // The window is relative to the DX, while off() counts from the centre of the band.
        const double rel = off(k) - dx_off;
        if (rel < up_lo || rel > up_hi) score[k] = -1;
    }
    auto sc = [&](int k) { return k < 0 || k >= n ? 0.0 : score[k]; };
    int best = 0;
    double best_sm = -1e300;
    for (int k = 0; k < n; ++k) {
        // Smoothing favours a signal that fills neighbouring bins. A bin with two refused
        // neighbours gets half its score less 0.5, so with scores of at most 0.85 it cannot reach
        // the limit below.
        const double sm = 0.25 * sc(k - 1) + 0.5 * sc(k) + 0.25 * sc(k + 1);
        if (sm > best_sm) {
            best_sm = sm;
            best = k;
        }
    }
    if (best_sm > 0.025)
        out.listen.push_back({round_decimals(p.en + 0.4, 2), round_decimals(off(best), 1), 0.0});
}

void Engine::design_filter() {
    const double half = std::max(30.0, bw / 2.0);
    // The number of taps grows as the transition band narrows, and the lowest bit makes it odd so
    // that there is a middle tap. At 8000 Hz and a bandwidth of 500 Hz, half is 250, the
    // transition 150 Hz, and 5.5 * 8000 / 150 gives 293.
    int taps = static_cast<int>(5.5 * arate / std::max(40.0, 0.6 * half)) | 1;
    taps = std::clamp(taps, 129, 1201);
    std::vector<double> h(taps);
    double sum = 0.0;
    for (int j = 0; j < taps; ++j) {
        const double n = j - (taps - 1) / 2;
        const double x = 2.0 * (half / arate) * n;
        const double sinc = x == 0.0 ? 1.0 : std::sin(PI * x) / (PI * x);
        const double b = 0.42 - 0.5 * std::cos(2 * PI * j / (taps - 1)) +
                         0.08 * std::cos(4 * PI * j / (taps - 1));
        h[j] = sinc * b;
        sum += h[j];
    }
    alp.resize(taps);
    // Dividing by the sum gives a gain of one at the centre, whatever the bandwidth.
    for (int j = 0; j < taps; ++j) alp[j] = static_cast<float>(h[j] / sum);
    // The history must hold taps - 1 samples, so it is rebuilt with the filter. After a change of
    // bandwidth the audio starts from silence.
    afir_state.assign(taps - 1, cf(0.0f, 0.0f));
}

void Engine::audio(std::span<const cf> iq) {
    const std::size_t n = iq.size();
    const double w = 2 * PI * dx_off / fs;
    // Samples left over from the last call come first, so the averaging groups run on unbroken
    // across calls.
    std::vector<cf> mixed = box_tail;
    for (std::size_t j = 0; j < n; ++j) {
        const double phi = nco_ph - w * static_cast<double>(j);
        const cf e(static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi)));
        const cf x = iq[j];
        mixed.push_back(cf(x.real() * e.real() - x.imag() * e.imag(),
                           x.real() * e.imag() + x.imag() * e.real()));
    }
    // Carries the oscillator's phase to the next call, as a jump would be heard as a click;
    // wrapping keeps the number small and the sine exact.
    nco_ph = wrap(nco_ph - w * static_cast<double>(n - 1) - w);

    const std::size_t m = mixed.size() / adec;
    box_tail.assign(mixed.begin() + m * adec, mixed.end());
    if (m == 0) return;
    // The filter's history comes before the new samples, so output i finds its taps - 1
    // predecessors in zz from the first sample on.
    std::vector<cf> zz = afir_state;
    for (std::size_t i = 0; i < m; ++i) {
        cf s(0.0f, 0.0f);
        for (int j = 0; j < adec; ++j) s += mixed[i * adec + j];
        zz.push_back(s / static_cast<float>(adec));
    }
    const int taps = static_cast<int>(alp.size());
    std::vector<std::complex<double>> f(m);
    double pk_ = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        std::complex<double> acc = 0.0;
        for (int j = 0; j < taps; ++j)
            acc += static_cast<double>(alp[j]) * std::complex<double>(zz[i + taps - 1 - j]);
        f[i] = acc;
        pk_ = std::max(pk_, std::abs(acc));
    }
    afir_state.assign(zz.end() - (taps - 1), zz.end());
    // The gain reference rises at once to the peak of the block and falls by at most 3 % per
    // block, so the size of the feeds affects how fast it recovers. The lower bound prevents a
    // division by zero in silence.
    agc = std::max({pk_, 0.97 * agc, 1e-7});
    const double wb = 2 * PI * bfo / arate;
    AudioBlock block(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double th = bfo_ph + wb * static_cast<double>(i);
        // Shifts the DX from 0 Hz to the audible pitch bfo. A sample at the reference level comes
        // to 1 / 1.6 = 0.625 at most, or 18750 after scaling.
        double a = (f[i] * std::polar(1.0, th)).real() / (1.6 * agc);
        a = std::clamp(a, -1.0, 1.0);
        block[i] = static_cast<std::int16_t>(a * 30000.0);
    }
    bfo_ph = wrap(bfo_ph + wb * static_cast<double>(m - 1) + wb);
    out.audio.push_back(std::move(block));
}

}  // namespace varnel::reference
