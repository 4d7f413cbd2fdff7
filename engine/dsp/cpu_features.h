// What the processor offers beyond the baseline instruction set, asked once. Code
// compiled for AVX2 beside its baseline copy is picked with this at run time; both
// copies use the same operations (no fused multiply-add), so they give the same bits.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define VT_AVX2_DISPATCH 1
#endif

namespace vt {

#ifdef VT_AVX2_DISPATCH
inline bool hasAvx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#else
inline bool hasAvx2() { return false; }
#endif

}  // namespace vt
