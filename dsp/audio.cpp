#include "dsp/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "dsp/rounding.h"
#include "dsp/simd.h"
#include "dsp/window.h"

namespace varnel {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// x reduced into [0, 2 pi).
double wrap_phase(double x) {
    double r = std::fmod(x, TWO_PI);
    if (r < 0.0) r += TWO_PI;
    if (r >= TWO_PI) r = 0.0;  // a tiny negative r plus 2 pi rounds to 2 pi
    return r;
}

// Decimated samples filtered together: the accumulators and the matching
// stretch of input stay in the first-level cache across all taps.
constexpr int FIR_TILE = 512;
constexpr int FIR_STEP = 8;  // outputs per vector, a divisor of FIR_TILE

// acc plus four taps c0 ... c3 times their pairs of mirrored inputs, the
// near one at n[i], n[i - 1], ... and the far one at f[i], f[i + 1], ...,
// added in tap order.
VARNEL_INLINE float four_tap_pairs(float acc, float c0, float c1, float c2, float c3,
                                   const float* n, const float* f, int i) {
    acc += c0 * (n[i] + f[i]);
    acc += c1 * (n[i - 1] + f[i + 1]);
    acc += c2 * (n[i - 2] + f[i + 2]);
    acc += c3 * (n[i - 3] + f[i + 3]);
    return acc;
}

// out[i] = sum_j h[j] x[i - j] for i = 0 ... len - 1 (x[-taps + 1 ... -1] is
// the history before the block), for the real and the imaginary parts at
// once. The taps are symmetric (h[j] = h[taps - 1 - j], taps odd), so each
// pair of mirrored inputs is added before its one multiplication; four pairs
// per pass keep the running sums in registers. Every output is summed in the
// same order whatever the block sizes.
VARNEL_INLINE void fir(const float* __restrict h, int taps, const float* __restrict xr,
                       const float* __restrict xi, float* __restrict outr, float* __restrict outi,
                       int len) {
    const int mid = (taps - 1) / 2;
    const float* far_r = xr - (taps - 1);  // far[i + j] = x[i - (taps - 1 - j)]
    const float* far_i = xi - (taps - 1);
    for (int i = 0; i < len; ++i) {
        outr[i] = h[mid] * xr[i - mid];
        outi[i] = h[mid] * xi[i - mid];
    }
    int j = 0;
    for (; j + 4 <= mid; j += 4) {
        const float c0 = h[j], c1 = h[j + 1], c2 = h[j + 2], c3 = h[j + 3];
        const float* nr = xr - j;
        const float* fr = far_r + j;
        const float* ni = xi - j;
        const float* fi = far_i + j;
        for (int i = 0; i < len; ++i) {
            outr[i] = four_tap_pairs(outr[i], c0, c1, c2, c3, nr, fr, i);
            outi[i] = four_tap_pairs(outi[i], c0, c1, c2, c3, ni, fi, i);
        }
    }
    for (; j < mid; ++j) {
        const float c = h[j];
        for (int i = 0; i < len; ++i) {
            outr[i] += c * (xr[i - j] + far_r[i + j]);
            outi[i] += c * (xi[i - j] + far_i[i + j]);
        }
    }
}

double checked_rate(double fs_hz) {
    if (!(fs_hz > 0.0) || !std::isfinite(fs_hz))
        throw std::invalid_argument("frequenza di campionamento non valida");
    return fs_hz;
}

}  // namespace

int audio_decimation(double fs_hz) {
    const long long d = round_half_even(fs_hz / 8000.0);
    return static_cast<int>(std::clamp(d, 1LL, 1000000000LL));
}

int lowpass_tap_count(double bw_hz, double arate_hz) {
    const double half = std::max(30.0, bw_hz / 2.0);
    const double raw = 5.5 * arate_hz / std::max(40.0, 0.6 * half);
    // Bounded before the conversion so that no rate can overflow the integer.
    const int taps = static_cast<int>(std::min(raw, 4096.0)) | 1;
    return std::clamp(taps, 129, 1201);
}

std::vector<float> lowpass_taps(double bw_hz, double arate_hz) {
    const double half = std::max(30.0, bw_hz / 2.0);
    const int taps = lowpass_tap_count(bw_hz, arate_hz);
    const std::vector<double> b = blackman(taps);
    const int mid = (taps - 1) / 2;
    std::vector<double> h(taps);
    double sum = 0.0;
    for (int j = 0; j < taps; ++j) {
        const double n = j - mid;
        h[j] = sinc(2.0 * (half / arate_hz) * n) * b[j];
        sum += h[j];
    }
    // Mirrored from the first half, so the taps are exactly symmetric (the
    // window's cosines are not quite, in floating point) and the filter can
    // fold mirrored inputs together.
    std::vector<float> out(taps);
    for (int j = 0; j <= mid; ++j) out[j] = out[taps - 1 - j] = static_cast<float>(h[j] / sum);
    return out;
}

DxAudio::DxAudio(double fs_hz, double bfo_hz)
    : fs(checked_rate(fs_hz)),
      bfo(bfo_hz),
      adec(audio_decimation(fs_hz)),
      arate(fs_hz / adec),
      tail_(adec) {
    design_filter();
}

void DxAudio::set_bw(double hz) {
    bw = std::min(MAX_BW, std::max(MIN_BW, hz));
    design_filter();
}

void DxAudio::design_filter() {
    alp = lowpass_taps(bw, arate);
    const std::size_t hist = alp.size() - 1;
    zr_.assign(hist, 0.0f);
    zi_.assign(hist, 0.0f);
}

void PhaseSteps::set(double w) {
    if (made_ && w == w_) return;
    re_.resize(CHUNK);
    im_.resize(CHUNK);
    for (int l = 0; l < CHUNK; ++l) {
        re_[l] = std::cos(w * l);
        im_[l] = std::sin(w * l);
    }
    w_ = w;
    made_ = true;
}

double DxAudio::mixer_step(double dx_off_hz) const {
    double cycles = std::isfinite(dx_off_hz) ? dx_off_hz / fs : 0.0;
    if (std::fabs(cycles) >= 0.5) cycles = std::remainder(cycles, 1.0);
    return -TWO_PI * cycles;
}

namespace {

// One chunk of the mixer: y_l = x_l e^(i phi_l), e^(i phi_l) = (br + i bi)
// (sr_l + i si_l) in double, taken to single precision before the product.
VARNEL_INLINE void mix_chunk(const float* __restrict x, float* __restrict y, double br, double bi,
                             const double* __restrict sr, const double* __restrict si, int len) {
    for (int l = 0; l < len; ++l) {
        const float er = static_cast<float>(br * sr[l] - bi * si[l]);
        const float ei = static_cast<float>(br * si[l] + bi * sr[l]);
        const float xr = x[2 * l];
        const float xi = x[2 * l + 1];
        y[2 * l] = xr * er - xi * ei;
        y[2 * l + 1] = xr * ei + xi * er;
    }
}

// Means of m consecutive groups of adec interleaved samples. Each group is
// summed in order; four groups at a time keep independent sums in flight.
VARNEL_INLINE void boxcar_means(const float* __restrict x, int adec, std::size_t m,
                                float* __restrict zr, float* __restrict zi) {
    const float fdec = static_cast<float>(adec);
    const std::ptrdiff_t g = 2 * static_cast<std::ptrdiff_t>(adec);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const float* p = x + static_cast<std::ptrdiff_t>(i) * g;
        float r0 = 0, r1 = 0, r2 = 0, r3 = 0, q0 = 0, q1 = 0, q2 = 0, q3 = 0;
        for (int j = 0; j < 2 * adec; j += 2) {
            r0 += p[j], q0 += p[j + 1];
            r1 += p[g + j], q1 += p[g + j + 1];
            r2 += p[2 * g + j], q2 += p[2 * g + j + 1];
            r3 += p[3 * g + j], q3 += p[3 * g + j + 1];
        }
        zr[i] = r0 / fdec, zr[i + 1] = r1 / fdec, zr[i + 2] = r2 / fdec, zr[i + 3] = r3 / fdec;
        zi[i] = q0 / fdec, zi[i + 1] = q1 / fdec, zi[i + 2] = q2 / fdec, zi[i + 3] = q3 / fdec;
    }
    for (; i < m; ++i) {
        const float* p = x + static_cast<std::ptrdiff_t>(i) * g;
        float r = 0, q = 0;
        for (int j = 0; j < 2 * adec; j += 2) r += p[j], q += p[j + 1];
        zr[i] = r / fdec;
        zi[i] = q / fdec;
    }
}

// One chunk of the beat note: a_l = Re(f_l e^(i theta_l)) / scale with the
// phasor as in the mixer, clipped to -1 ... 1 (a NaN, impossible with finite
// input, gives 0) and turned into a 16-bit sample.
VARNEL_INLINE void beat_chunk(const float* __restrict fr, const float* __restrict fi, double br,
                              double bi, const double* __restrict sr, const double* __restrict si,
                              double scale, std::int16_t* __restrict out, int len) {
    for (int l = 0; l < len; ++l) {
        const double c = br * sr[l] - bi * si[l];
        const double s = br * si[l] + bi * sr[l];
        double a = (fr[l] * c - fi[l] * s) / scale;
        a = a == a ? (a < -1.0 ? -1.0 : (a > 1.0 ? 1.0 : a)) : 0.0;
        out[l] = static_cast<std::int16_t>(a * 30000.0);
    }
}

}  // namespace

void DxAudio::mix(std::span<const cf> iq, double dx_off_hz, cf* out) {
    const double w = mixer_step(dx_off_hz);
    mix_steps_.set(w);
    const std::size_t n = iq.size();
    const float* in = reinterpret_cast<const float*>(iq.data());
    float* o = reinterpret_cast<float*>(out);
    constexpr int CHUNK = PhaseSteps::CHUNK;
    for (std::size_t c0 = 0; c0 < n; c0 += CHUNK) {
        // phi_j = nco_ph + w j, exact at the chunk's start.
        const double phi0 = nco_ph + w * static_cast<double>(c0);
        const double br = std::cos(phi0);
        const double bi = std::sin(phi0);
        const int len = static_cast<int>(std::min<std::size_t>(CHUNK, n - c0));
        dispatch<mix_chunk>(in + 2 * c0, o + 2 * c0, br, bi, mix_steps_.re(), mix_steps_.im(), len);
    }
    if (n > 0) nco_ph = wrap_phase(nco_ph + w * static_cast<double>(n - 1) + w);
}

void DxAudio::process(std::span<const cf> iq, double dx_off_hz, std::vector<AudioBlock>& out) {
    if (iq.empty()) return;
    const std::size_t total = ntail_ + iq.size();
    if (mixed_.size() < total) mixed_.resize(total);
    std::copy(tail_.begin(), tail_.begin() + ntail_, mixed_.begin());
    mix(iq, dx_off_hz, mixed_.data() + ntail_);

    // Boxcar decimation; what does not fill a group waits for the next block.
    const std::size_t m = total / adec;
    ntail_ = total - m * adec;
    std::copy(mixed_.begin() + m * adec, mixed_.begin() + total, tail_.begin());
    if (m == 0) return;

    const int taps = static_cast<int>(alp.size());
    const std::size_t hist = taps - 1;
    // The filter runs over whole vectors of outputs: the few extra ones past
    // the block read zeros and are dropped, which costs less than finishing
    // every pass of the taps one output at a time.
    const std::size_t padded = (m + FIR_STEP - 1) / FIR_STEP * FIR_STEP;
    if (zr_.size() < hist + padded) {
        zr_.resize(hist + padded);
        zi_.resize(hist + padded);
    }
    dispatch<boxcar_means>(reinterpret_cast<const float*>(mixed_.data()), adec, m,
                           zr_.data() + hist, zi_.data() + hist);
    std::fill(zr_.begin() + static_cast<std::ptrdiff_t>(hist + m),
              zr_.begin() + static_cast<std::ptrdiff_t>(hist + padded), 0.0f);
    std::fill(zi_.begin() + static_cast<std::ptrdiff_t>(hist + m),
              zi_.begin() + static_cast<std::ptrdiff_t>(hist + padded), 0.0f);

    // FIR over the history and the block, only where the taps overlap fully:
    // f_i = sum_j alp_j zz[i + taps - 1 - j], summed in tap order.
    if (fr_.size() < padded) {
        fr_.resize(padded);
        fi_.resize(padded);
    }
    const float* h = alp.data();
    for (std::size_t i0 = 0; i0 < padded; i0 += FIR_TILE) {
        const auto len = static_cast<int>(std::min<std::size_t>(FIR_TILE, padded - i0));
        dispatch<fir>(h, taps, zr_.data() + i0 + hist, zi_.data() + i0 + hist, fr_.data() + i0,
                      fi_.data() + i0, len);
    }
    std::memmove(zr_.data(), zr_.data() + m, sizeof(float) * hist);
    std::memmove(zi_.data(), zi_.data() + m, sizeof(float) * hist);

    // Gain reference: up at once to a louder block, down 3 % per block.
    double pk = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        pk = std::max(pk, std::sqrt(double(fr_[i]) * fr_[i] + double(fi_[i]) * fi_[i]));
    agc = std::max({pk, 0.97 * agc, 1e-7});

    if (filt_.size() < m) filt_.resize(m);
    nfilt_ = m;
    for (std::size_t i = 0; i < m; ++i) filt_[i] = cf(fr_[i], fi_[i]);

    // Beat note: theta_i = bfo_ph + wb i, exact at every chunk's start.
    AudioBlock block(m);
    const double wb = TWO_PI * bfo / arate;
    beat_steps_.set(wb);
    const double scale = 1.6 * agc;
    constexpr int CHUNK = PhaseSteps::CHUNK;
    for (std::size_t c0 = 0; c0 < m; c0 += CHUNK) {
        const double th0 = bfo_ph + wb * static_cast<double>(c0);
        const int len = static_cast<int>(std::min<std::size_t>(CHUNK, m - c0));
        dispatch<beat_chunk>(fr_.data() + c0, fi_.data() + c0, std::cos(th0), std::sin(th0),
                             beat_steps_.re(), beat_steps_.im(), scale, block.data() + c0, len);
    }
    bfo_ph = wrap_phase(bfo_ph + wb * static_cast<double>(m - 1) + wb);
    out.push_back(std::move(block));
}

}  // namespace varnel
