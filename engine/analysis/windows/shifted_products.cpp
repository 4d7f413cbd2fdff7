/*
 * Accumulates the three sums from which a normalised correlation at a fractional shift can be
 * formed. The first overload fetches the spans and passes them to the second, which interpolates
 * the target into `scratch` and sums.
 */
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

ShiftedProducts shiftedProducts(const SignalSpan& r, const SignalSpan& t, long long from, long long to, double shift,
                                long long readFirst, long long readEnd, long long countEnd,
                                std::vector<float>& scratch) {
    ShiftedProducts sums;
    // Rounded up so that an odd length keeps its last position: [10, 15) reads 10, 12 and 14.
    const long long n = to > from ? (to - from + 1) / 2 : 0;
    if (n == 0) return sums;
    scratch.resize(static_cast<size_t>(n));
    FractionalDelay::shared()->readShifted(t, readFirst, readEnd, from, 2, n, shift, scratch.data());
    for (long long k = 0; k < n; ++k) {
        const long long p = from + 2 * k;
        const double x = static_cast<double>(p) + shift;
        // A skipped position is missing from all three sums, so the energies cover exactly the
        // samples of the product. With shift 0.5 and countEnd 100, p = 99 counts and p = 100 does
        // not.
        if (x < static_cast<double>(readFirst) || x >= static_cast<double>(countEnd)) continue;
        const double rv = r[p];
        const double tv = scratch[static_cast<size_t>(k)];
        sums.rt += rv * tv;
        sums.rr += rv * rv;
        sums.tt += tv * tv;
    }
    return sums;
}

}  // namespace vt::analysis
