#pragma once
// The hottest loops of the engine are compiled twice, for the baseline
// instruction set and for AVX2, and the AVX2 build runs where the processor
// has it. Both builds do the same arithmetic element by element (no fused
// multiply-add, no reordered sums), so the results are identical; only the
// vector width differs.
//
// Usage: write the loop as a VARNEL_INLINE function and call it through
//   dispatch<kernel>(args...);
// which instantiates both builds and picks one. The kernel must be
// VARNEL_INLINE: it is the inlining into each build that compiles it twice.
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

namespace varnel {

namespace simd_builds {

// Every pointer reaches the builds restrict-qualified, as a parameter of a
// function that is really compiled (not only inlined): the arrays handed to
// a kernel never overlap, and GCC vectorises some loops (the percentile
// kernel's, for one) only when it is told so at that level.
template <class T>
struct Param {
    using type = T;
};
template <class T>
struct Param<T*> {
    using type = T* __restrict;
};

template <auto Kernel, class... Args>
VARNEL_AVX2 auto avx2(typename Param<Args>::type... args) {
    return Kernel(args...);
}

template <auto Kernel, class... Args>
auto plain(typename Param<Args>::type... args) {
    return Kernel(args...);
}

}  // namespace simd_builds

// Kernel(args...) in its AVX2 build where the processor has it, otherwise in
// its baseline build. Arguments are copied (pointers, counts, spans, small
// structs of them); pointers to arrays that overlap must not be passed.
template <auto Kernel, class... Args>
VARNEL_INLINE auto dispatch(Args... args) {
    if (cpu_has_avx2()) return simd_builds::avx2<Kernel, Args...>(args...);
    return simd_builds::plain<Kernel, Args...>(args...);
}

}  // namespace varnel
