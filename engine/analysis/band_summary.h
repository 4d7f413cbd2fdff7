// The last measurement of a static track analysis: the band summary of the
// time-aligned pair and, when phase alignment is requested, the phase matching
// that may add an all-pass compensator to the alignment.
#pragma once

#include <vector>

#include "analysis/analysis_context.h"

namespace vt::analysis {

// Fills result.bands (and phaseReport, and possibly params.polarity, fractionalDelay,
// phase and confidence) once the delay and polarity are settled. `usable` may become
// true when a convincing phase fit rescues a weak time estimate.
void bandsAndPhaseStatic(const Ctx& ctx, const std::vector<float>& tgtMono, double clipWeight, bool blocked,
                         bool& usable, TrackResult& result);

}  // namespace vt::analysis
