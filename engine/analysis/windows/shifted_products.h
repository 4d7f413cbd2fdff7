// The sums the polarity decisions are built on: a stretch of the reference against
// the target read at a constant (fractional) shift, on every second sample.
#pragma once

#include <utility>
#include <vector>

#include "analysis/windows/analysis_signals.h"

namespace vt::analysis {

struct ShiftedProducts {
    double rt = 0.0;  // sum of reference times shifted target
    double rr = 0.0;
    double tt = 0.0;
};

// Over p = from, from + 2, ... below `to`: r = ref[p] and t = the target read at p + shift,
// with only its samples in [readFirst, readEnd) existing. Positions whose read p + shift
// falls outside [readFirst, countEnd) are left out. `scratch` is reused between calls.
ShiftedProducts shiftedProducts(const AnalysisSignal& ref, const AnalysisSignal& tgt, long long from, long long to,
                                double shift, long long readFirst, long long readEnd, long long countEnd,
                                std::vector<float>& scratch);
// The same from parts of the signals at hand: `ref` covering [from, to) and `tgt` what
// the shifted read reaches inside [readFirst, readEnd). Other threads may read the same parts.
ShiftedProducts shiftedProducts(const SignalSpan& ref, const SignalSpan& tgt, long long from, long long to,
                                double shift, long long readFirst, long long readEnd, long long countEnd,
                                std::vector<float>& scratch);
// The same for two stretches [a.first, a.second) and [b.first, b.second) of those parts
// at once, each exactly as alone.
std::pair<ShiftedProducts, ShiftedProducts> shiftedProductsPair(const SignalSpan& ref, const SignalSpan& tgt,
                                                                std::pair<long long, long long> a,
                                                                std::pair<long long, long long> b, double shift,
                                                                long long readFirst, long long readEnd,
                                                                long long countEnd, std::vector<float>& scratchA,
                                                                std::vector<float>& scratchB);

}  // namespace vt::analysis
