// The whole-region offset search that runs before the windowed analysis when the
// offset may be larger than a window can see: a band-limited, whitened
// cross-correlation of the two signals at a reduced rate.
#pragma once

#include <string>

#include "model/alignment_model.h"
#include "model/analysis_input.h"

namespace vt::analysis {

enum class CoarseVerdict {
    None,       // no peak stands out: no common content found
    Ambiguous,  // a peak stands out, but another one far from it is nearly as strong
    Found,      // one clear peak
};

struct CoarseOffset {
    CoarseVerdict verdict = CoarseVerdict::None;
    long long delay = 0;       // whole samples, positive when the target lags
    double runnerUpDelay = 0;  // samples, the best peak outside the residual range
    double peakRatio = 0.0;    // best peak over runner-up
};

// Searches delays within +-maxLag (samples) at which the reference's [regionStart,
// regionEnd) and the target overlap by at least minOverlap samples. Peaks closer than
// `residual` samples to the best one are left to the windowed analysis to tell apart.
CoarseOffset findCoarseOffset(const AnalysisTrack& reference, long long regionStart, long long regionEnd,
                              const AnalysisTrack& target, double sampleRate, long long maxLag, long long residual,
                              long long minOverlap);

// The warning of a held result whose coarse peaks are too alike.
std::string ambiguousOffsetWarning(const CoarseOffset& c, double sampleRate);

}  // namespace vt::analysis
