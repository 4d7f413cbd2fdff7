#include "analysis/windows/shifted_products.h"

#include <algorithm>

#include "dsp/fractional_delay.h"

namespace vt::analysis {

// `ref` and `tgt` must not be the same streamed signal, because the second span() could replace
// the samples behind the first.
ShiftedProducts shiftedProducts(const AnalysisSignal& ref, const AnalysisSignal& tgt, long long from, long long to,
                                double shift, long long readFirst, long long readEnd, long long countEnd,
                                std::vector<float>& scratch) {
    if (to <= from) return {};
    const SignalSpan r = ref.span(from, to);
    const FractionalDelay::Reach reach = FractionalDelay::reach(from, to, shift);
    const SignalSpan t = tgt.span(std::max(reach.first, readFirst), std::min(reach.end, readEnd));
    return shiftedProducts(r, t, from, to, shift, readFirst, readEnd, countEnd, scratch);
}

namespace {

// The positions k of [0, n) whose read p + shift is counted. The read grows with k, so
// they are one stretch; a NaN shift counts every position, as no comparison holds.
std::pair<long long, long long> countedStretch(long long from, long long n, double shift, long long readFirst,
                                               long long countEnd) {
    const auto x = [&](long long k) { return static_cast<double>(from + 2 * k) + shift; };
    // The first k for which `beyond` holds, beyond being false then true along [lo, n).
    const auto firstOf = [&](long long lo, auto beyond) {
        long long hi = n;
        while (lo < hi) {
            const long long mid = lo + (hi - lo) / 2;
            if (beyond(mid)) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    const long long k0 = firstOf(0, [&](long long k) { return !(x(k) < static_cast<double>(readFirst)); });
    const long long k1 = firstOf(k0, [&](long long k) { return x(k) >= static_cast<double>(countEnd); });
    return {k0, k1};
}

// The products of r[2k] and t[k] over k in [k0, k1).
struct Stretch {
    const float* r;
    const float* t;
    long long k0, k1;
};

inline void addAt(const Stretch& s, long long k, ShiftedProducts& sums) {
    const double rv = s.r[2 * k];
    const double tv = s.t[k];
    sums.rt += rv * tv;
    sums.rr += rv * rv;
    sums.tt += tv * tv;
}

// Each stretch's sums in its own order, the two stepped in turn so that the additions
// of one wait while those of the other run.
void sumStretches(const Stretch& a, ShiftedProducts& sa, const Stretch& b, ShiftedProducts& sb) {
    const long long both = std::min(a.k1 - a.k0, b.k1 - b.k0);
    for (long long i = 0; i < both; ++i) {
        addAt(a, a.k0 + i, sa);
        addAt(b, b.k0 + i, sb);
    }
    for (long long k = a.k0 + std::max(both, 0LL); k < a.k1; ++k) addAt(a, k, sa);
    for (long long k = b.k0 + std::max(both, 0LL); k < b.k1; ++k) addAt(b, k, sb);
}

// The stretch of [from, to) with its shifted read in `scratch`, empty when nothing counts.
Stretch readStretch(const SignalSpan& r, const SignalSpan& t, long long from, long long to, double shift,
                    long long readFirst, long long readEnd, long long countEnd, std::vector<float>& scratch) {
    const long long n = to > from ? (to - from + 1) / 2 : 0;
    if (n == 0) return {nullptr, nullptr, 0, 0};
    scratch.resize(static_cast<size_t>(n));
    FractionalDelay::shared()->readShifted(t, readFirst, readEnd, from, 2, n, shift, scratch.data());
    const auto [k0, k1] = countedStretch(from, n, shift, readFirst, countEnd);
    if (k1 <= k0) return {nullptr, nullptr, 0, 0};
    return {r.at(from), scratch.data(), k0, k1};
}

}  // namespace

ShiftedProducts shiftedProducts(const SignalSpan& r, const SignalSpan& t, long long from, long long to, double shift,
                                long long readFirst, long long readEnd, long long countEnd,
                                std::vector<float>& scratch) {
    ShiftedProducts sums, none;
    const Stretch s = readStretch(r, t, from, to, shift, readFirst, readEnd, countEnd, scratch);
    sumStretches(s, sums, {nullptr, nullptr, 0, 0}, none);
    return sums;
}

std::pair<ShiftedProducts, ShiftedProducts> shiftedProductsPair(const SignalSpan& r, const SignalSpan& t,
                                                                std::pair<long long, long long> a,
                                                                std::pair<long long, long long> b, double shift,
                                                                long long readFirst, long long readEnd,
                                                                long long countEnd, std::vector<float>& scratchA,
                                                                std::vector<float>& scratchB) {
    std::pair<ShiftedProducts, ShiftedProducts> sums;
    const Stretch sa = readStretch(r, t, a.first, a.second, shift, readFirst, readEnd, countEnd, scratchA);
    const Stretch sb = readStretch(r, t, b.first, b.second, shift, readFirst, readEnd, countEnd, scratchB);
    sumStretches(sa, sums.first, sb, sums.second);
    return sums;
}

}  // namespace vt::analysis
