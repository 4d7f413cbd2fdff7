// splitSumPair() in AVX2 registers: each sum's four partial sums sit in the lanes of one
// register, lane q taking the terms q, q + 4, ... of the whole quads, and the terms after
// the last quad go to lane 0 one by one, so the bits are splitSum()'s. Two registers'
// additions overlap, as the scalar pair's do, four terms at a time.
// A term type gives `double term(long long i) const` and, for AVX2 callers only,
// `__m256d quad(long long i) const` (terms i .. i + 3, each computed as term() would).
#pragma once

#include "dsp/cpu_features.h"
#include "dsp/split_sum.h"

#if VT_X86_DISPATCH
#include <immintrin.h>
#endif

namespace vt::pre {

#if VT_X86_DISPATCH

template <class TermA, class TermB>
__attribute__((target("avx2"))) void splitSumPairAvx2(long long countA, const TermA& termA, double& sumA,
                                                      long long countB, const TermB& termB, double& sumB) {
    __m256d va = _mm256_setzero_pd(), vb = _mm256_setzero_pd();
    long long i = 0;
    for (; i + 4 <= countA && i + 4 <= countB; i += 4) {
        va = _mm256_add_pd(va, termA.quad(i));
        vb = _mm256_add_pd(vb, termB.quad(i));
    }
    long long j = i;
    for (; i + 4 <= countA; i += 4) va = _mm256_add_pd(va, termA.quad(i));
    for (; j + 4 <= countB; j += 4) vb = _mm256_add_pd(vb, termB.quad(j));
    alignas(32) double a[4], b[4];
    _mm256_store_pd(a, va);
    _mm256_store_pd(b, vb);
    for (; i < countA; ++i) a[0] += termA.term(i);
    for (; j < countB; ++j) b[0] += termB.term(j);
    sumA = (a[0] + a[1]) + (a[2] + a[3]);
    sumB = (b[0] + b[1]) + (b[2] + b[3]);
}

#endif

// splitSumPair() of two term types, in AVX2 registers where the machine has them.
template <class TermA, class TermB>
void pairedSplitSums(long long countA, const TermA& termA, double& sumA, long long countB, const TermB& termB,
                     double& sumB) {
#if VT_X86_DISPATCH
    if (hasAvx2()) {
        splitSumPairAvx2(countA, termA, sumA, countB, termB, sumB);
        return;
    }
#endif
    splitSumPair(
        countA, [&](long long i) { return termA.term(i); }, sumA, countB, [&](long long i) { return termB.term(i); },
        sumB);
}

}  // namespace vt::pre
