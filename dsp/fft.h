#pragma once
// Forward transforms of analysis frames over FFTW single precision.
#include <complex>
#include <span>
#include <string>
#include <vector>

struct fftwf_plan_s;

namespace varnel {

// FFTW's version string ("fftw-3.3.10-sse2-avx"), for the start-up banner.
std::string fftw_version();

// Windowed forward transforms of nfft points and their magnitudes, one frame
// after another. The plan is made once, with FFTW_ESTIMATE and no wisdom, so
// the same size always gets the same plan and the same results on every run.
// Plan creation and destruction hold a process-wide lock, because FFTW's
// planner is not thread-safe; executing is.
class FrameFft {
  public:
    // window: the analysis window; its length is the transform length.
    explicit FrameFft(std::span<const float> window);
    ~FrameFft();
    FrameFft(const FrameFft&) = delete;
    FrameFft& operator=(const FrameFft&) = delete;

    int nfft() const { return nfft_; }

    // For i = 0 ... m - 1: frame i is src[i * hop ... i * hop + nfft - 1];
    // multiplies it by the window, transforms it (X[k] = sum x[n] w[n] e^(-2 pi i k n / N),
    // no scaling) and writes |X[k]| to mag[i * nfft + k], FFT order.
    void magnitudes(const std::complex<float>* src, int hop, int m, float* mag);

    // One frame, src[0 ... nfft - 1], as above into mag, and each bin's power
    // |X[k]|^2 (the float magnitude squared) into power: added to it, or
    // written over it when `first` (the first frame of a sum).
    void magnitudes_and_power(const std::complex<float>* src, float* mag, float* power, bool first);

    // One transform of nfft samples, in -> out (either may be any array).
    void transform(const std::complex<float>* in, std::complex<float>* out);

  private:
    // Windows src[0 ... nfft - 1] into the transform's input.
    void window_in(const std::complex<float>* src);

    int nfft_;
    std::vector<float> win2_;             // each weight twice, for interleaved I and Q
    std::complex<float>* in_ = nullptr;   // windowed frame, SIMD-aligned
    std::complex<float>* out_ = nullptr;  // its spectrum, SIMD-aligned
    fftwf_plan_s* plan_ = nullptr;
};

}  // namespace varnel
