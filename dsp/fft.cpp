#include "dsp/fft.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include <fftw3.h>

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
FrameFft::FrameFft(int nfft) : nfft_(nfft) {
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

void FrameFft::magnitudes(const std::complex<float>* src, int hop, int m,
                          std::span<const float> win, float* mag) {
    const int n = nfft_;
    const float* __restrict w = win.data();
    for (int i = 0; i < m; ++i) {
        const float* __restrict s = reinterpret_cast<const float*>(src + std::ptrdiff_t(i) * hop);
        float* __restrict d = reinterpret_cast<float*>(in_);
        for (int k = 0; k < n; ++k) {
            d[2 * k] = s[2 * k] * w[k];
            d[2 * k + 1] = s[2 * k + 1] * w[k];
        }
        fftwf_execute(plan_);
        const float* __restrict x = reinterpret_cast<const float*>(out_);
        float* __restrict a = mag + std::ptrdiff_t(i) * n;
        for (int k = 0; k < n; ++k)
            a[k] = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
    }
}

void FrameFft::transform(const std::complex<float>* in, std::complex<float>* out) {
    std::memcpy(static_cast<void*>(in_), in, sizeof(std::complex<float>) * nfft_);
    fftwf_execute(plan_);
    std::memcpy(static_cast<void*>(out), out_, sizeof(std::complex<float>) * nfft_);
}

}  // namespace varnel
