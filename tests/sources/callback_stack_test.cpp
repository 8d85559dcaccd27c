// The libraries' data callbacks arrive on threads the program did not make.
// On 32-bit Windows the simulated libraries call with the stack pointer off
// the 16-byte alignment GCC's code assumes, as code built by other compilers
// may: the sources' entry points must realign it, or the first aligned SSE
// access in the hand-over path (the sample conversion, a transform) faults.
// Here the hand-over path runs FFTW on every block and checks the stack of
// the code it calls.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sources/perseus_direct.h"
#include "sources/perseus_extio.h"
#include "tests/sources/live_support.h"
#include "tests/support/poll.h"

namespace varnel {
namespace {

using namespace test;

constexpr int N = 1024;

// Offset from 16-byte alignment of a 16-byte aligned local in a function the
// callback calls: anything but 0 means the stack came in misaligned and was
// not realigned.
__attribute__((noinline)) unsigned local_misalignment() {
    alignas(16) volatile float probe[4] = {0, 0, 0, 0};
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&probe[0]) % 16);
}

// Runs an FFT of each block's first N samples inside the callback and checks
// the DC bin against the plain sum, as the engine would transform it later.
class FftInCallback {
  public:
    FftInCallback() {
        in_ = fftwf_alloc_complex(N);
        out_ = fftwf_alloc_complex(N);
        plan_ = fftwf_plan_dft_1d(N, in_, out_, FFTW_FORWARD, FFTW_ESTIMATE);
    }
    ~FftInCallback() {
        fftwf_destroy_plan(plan_);
        fftwf_free(in_);
        fftwf_free(out_);
    }

    OnIq on_iq() {
        return [this](IqBlock&& b) {
            misaligned_ += local_misalignment() != 0;
            if (b.size() < static_cast<std::size_t>(N)) return;
            std::lock_guard<std::mutex> g(m_);
            std::complex<double> sum = 0;
            for (int i = 0; i < N; ++i) {
                in_[i][0] = b[i].real();
                in_[i][1] = b[i].imag();
                sum += std::complex<double>(b[i]);
            }
            fftwf_execute(plan_);
            const std::complex<double> dc(out_[0][0], out_[0][1]);
            if (std::abs(dc - sum) > 1e-3 * (1.0 + std::abs(sum))) ++wrong_;
            ++blocks_;
        };
    }

    std::atomic<int> blocks_{0};
    std::atomic<int> wrong_{0};
    std::atomic<int> misaligned_{0};

  private:
    std::mutex m_;
    fftwf_complex* in_;
    fftwf_complex* out_;
    fftwf_plan plan_;
};

// Streams from the source that `make(folder, on_iq, recorder)` builds with
// the transform as its IQ callback, then stops it: no callback may have run
// misaligned or transformed wrongly.
template <class Make>
void expect_realigned(Recorder& rec, Make&& make) {
    StandinFolder folder;
    FftInCallback fft;
    auto src = make(folder.path(), fft.on_iq(), rec);
    src->start();
    // The stand-in cycles through three misalignments: enough blocks for each.
    ASSERT_TRUE(poll_until([&] { return fft.blocks_ >= 9; }, 10s)) << rec.all_statuses();
    src->stop();
    ASSERT_TRUE(src->device.wait_closed(5s));
    EXPECT_EQ(fft.misaligned_.load(), 0) << "the callback ran on a misaligned stack";
    EXPECT_EQ(fft.wrong_.load(), 0) << "the transform inside the callback gave a wrong sum";
}

TEST(CallbackStack, DirectSourceRealignsForTheHandOver) {
    Recorder rec;
    expect_realigned(rec, [](const std::filesystem::path& folder, OnIq on_iq, Recorder& r) {
        return std::make_unique<PerseusDirect>(folder, 14025000.0, 96000, std::move(on_iq),
                                               r.status(), r.rate(), true, false);
    });
    EXPECT_EQ(rec.count("Primo blocco dal Perseus: 3072 campioni"), 1u) << rec.all_statuses();
}

TEST(CallbackStack, ExtioSourceRealignsForTheHandOver) {
    Recorder rec;
    expect_realigned(rec, [](const std::filesystem::path& folder, OnIq on_iq, Recorder& r) {
        return std::make_unique<PerseusExtIO>(folder, 14025000.0, std::move(on_iq), r.status(),
                                              r.rate());
    });
}

}  // namespace
}  // namespace varnel
