// Instruction sets picked at run time. Kernels with a wider variant keep every output's
// own arithmetic (no fused multiply-add, no reordered sums), so both give the same bits.
#pragma once

namespace vt {

#if defined(__x86_64__) && defined(__GNUC__)
#define VT_X86_DISPATCH 1
inline bool hasAvx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
inline bool hasAvx512() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return yes;
}
#else
inline bool hasAvx2() { return false; }
inline bool hasAvx512() { return false; }
#endif

}  // namespace vt
