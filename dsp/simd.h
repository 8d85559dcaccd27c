#pragma once
// The hottest loops of the engine are compiled twice, for the baseline
// instruction set and for AVX2, and the AVX2 build runs where the processor
// has it. Both builds do the same arithmetic element by element (no fused
// multiply-add, no reordered sums), so the results are identical; only the
// vector width differs.
//
// Usage: write the loop as a VARNEL_INLINE function, then
//   VARNEL_AVX2 void k_avx2(args) { body(args); }
//   void k_plain(args) { body(args); }
//   void k(args) { cpu_has_avx2() ? k_avx2(args) : k_plain(args); }
#include <atomic>

namespace varnel {

// Cleared only by tests, to run the plain builds on a processor with AVX2.
inline std::atomic<bool>& avx2_allowed() {
    static std::atomic<bool> allowed{true};
    return allowed;
}

}  // namespace varnel

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define VARNEL_AVX2 __attribute__((target("avx2")))
#define VARNEL_INLINE inline __attribute__((always_inline))
namespace varnel {
inline bool cpu_has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes && avx2_allowed().load(std::memory_order_relaxed);
}
}  // namespace varnel
#else
#define VARNEL_AVX2
#define VARNEL_INLINE inline
namespace varnel {
inline bool cpu_has_avx2() {
    return false;
}
}  // namespace varnel
#endif
