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

}  // namespace vt::pre
