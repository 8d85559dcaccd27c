#include "dsp/fft.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include <fftw3.h>

#include "dsp/simd.h"

namespace varnel {

namespace {

std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string fftw_version() {
    return fftwf_version;
}

// Frames go through the transform one at a time rather than as one batch
// plan of 40: window, transform and magnitudes of one frame stay in the cache
// together, which measured about a fifth faster at 8192 points, and FFTW's
// batch plan only loops the same single-frame plan, so the numbers are the same.
FrameFft::FrameFft(std::span<const float> window)
    : nfft_(static_cast<int>(window.size())), win2_(2 * window.size()) {
    const int nfft = nfft_;
    for (int k = 0; k < nfft; ++k) win2_[2 * k] = win2_[2 * k + 1] = window[k];
    in_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(nfft));
    out_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(nfft));
    if (!in_ || !out_) {
        fftwf_free(in_);
        fftwf_free(out_);
        throw std::bad_alloc();
    }
    std::memset(static_cast<void*>(in_), 0, sizeof(std::complex<float>) * nfft);
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        plan_ =
            fftwf_plan_dft_1d(nfft, reinterpret_cast<fftwf_complex*>(in_),
                              reinterpret_cast<fftwf_complex*>(out_), FFTW_FORWARD, FFTW_ESTIMATE);
    }
    if (!plan_) {
        fftwf_free(in_);
        fftwf_free(out_);
        throw std::bad_alloc();
    }
}

FrameFft::~FrameFft() {
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        fftwf_destroy_plan(plan_);
    }
    fftwf_free(in_);
    fftwf_free(out_);
}

namespace {

// Window applied to interleaved I/Q: every float times its pair's weight.
VARNEL_INLINE void apply_window(const float* __restrict s, const float* __restrict w2,
                                float* __restrict d, int n2) {
    for (int j = 0; j < n2; ++j) d[j] = s[j] * w2[j];
}

VARNEL_INLINE void magnitudes_of(const float* __restrict x, float* __restrict a, int n) {
    for (int k = 0; k < n; ++k) a[k] = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
}

// Magnitudes and the power of the same frame in one pass over the spectrum,
// while it is in the cache: the power is the float magnitude squared, the
// same value a later pass over the magnitudes would add.
VARNEL_INLINE void magnitudes_adding_power(const float* __restrict x, float* __restrict a,
                                           float* __restrict p, int n) {
    for (int k = 0; k < n; ++k) {
        const float v = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
        a[k] = v;
        p[k] += v * v;
    }
}

VARNEL_INLINE void magnitudes_setting_power(const float* __restrict x, float* __restrict a,
                                            float* __restrict p, int n) {
    for (int k = 0; k < n; ++k) {
        const float v = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
        a[k] = v;
        p[k] = v * v;
    }
}

}  // namespace

void FrameFft::window_in(const std::complex<float>* src) {
    dispatch<apply_window>(reinterpret_cast<const float*>(src), win2_.data(),
                           reinterpret_cast<float*>(in_), 2 * nfft_);
}

void FrameFft::magnitudes_and_power(const std::complex<float>* src, float* mag, float* power,
                                    bool first) {
    window_in(src);
    fftwf_execute(plan_);
    const float* x = reinterpret_cast<const float*>(out_);
    if (first)
        dispatch<magnitudes_setting_power>(x, mag, power, nfft_);
    else
        dispatch<magnitudes_adding_power>(x, mag, power, nfft_);
}

void FrameFft::magnitudes(const std::complex<float>* src, int hop, int m, float* mag) {
    for (int i = 0; i < m; ++i) {
        window_in(src + std::ptrdiff_t(i) * hop);
        fftwf_execute(plan_);
        dispatch<magnitudes_of>(reinterpret_cast<const float*>(out_),
                                mag + std::ptrdiff_t(i) * nfft_, nfft_);
    }
}

void FrameFft::transform(const std::complex<float>* in, std::complex<float>* out) {
    std::memcpy(static_cast<void*>(in_), in, sizeof(std::complex<float>) * nfft_);
    fftwf_execute(plan_);
    std::memcpy(static_cast<void*>(out), out_, sizeof(std::complex<float>) * nfft_);
}

}  // namespace varnel
