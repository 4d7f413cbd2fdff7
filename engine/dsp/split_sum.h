// Long sums in double precision, kept in four interleaved partial sums: the additions
// into one sum wait on each other, those of four overlap. The order is fixed, so the
// same run always gives the same bits.
#pragma once

namespace vt::pre {

// term(0) + term(1) + ... + term(count - 1); `term` is called once per index, in order.
template <class Term>
double splitSum(long long count, Term&& term) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    long long i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += term(i);
        s1 += term(i + 1);
        s2 += term(i + 2);
        s3 += term(i + 3);
    }
    for (; i < count; ++i) s0 += term(i);
    return (s0 + s1) + (s2 + s3);
}

// splitSum() of two separate sums at once, each exactly as alone: their additions are
// stepped in turn, so that one's latency hides the other's. Each term is called once
// per index, in order.
template <class TermA, class TermB>
void splitSumPair(long long countA, TermA&& termA, double& sumA, long long countB, TermB&& termB, double& sumB) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, b3 = 0.0;
    long long i = 0;
    for (; i + 4 <= countA && i + 4 <= countB; i += 4) {
        a0 += termA(i);
        b0 += termB(i);
        a1 += termA(i + 1);
        b1 += termB(i + 1);
        a2 += termA(i + 2);
        b2 += termB(i + 2);
        a3 += termA(i + 3);
        b3 += termB(i + 3);
    }
    long long j = i;
    for (; i + 4 <= countA; i += 4) {
        a0 += termA(i);
        a1 += termA(i + 1);
        a2 += termA(i + 2);
        a3 += termA(i + 3);
    }
    for (; i < countA; ++i) a0 += termA(i);
    for (; j + 4 <= countB; j += 4) {
        b0 += termB(j);
        b1 += termB(j + 1);
        b2 += termB(j + 2);
        b3 += termB(j + 3);
    }
    for (; j < countB; ++j) b0 += termB(j);
    sumA = (a0 + a1) + (a2 + a3);
    sumB = (b0 + b1) + (b2 + b3);
}

}  // namespace vt::pre
