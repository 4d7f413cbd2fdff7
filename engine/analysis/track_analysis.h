// The analysis of one target against the prepared reference: preparation,
// clipping, window measurements, the combined delay and polarity, confidence,
// warnings, status and the segments the renderer applies.
#pragma once

#include "analysis/windows/analysis_context.h"

namespace vt::analysis {

TrackResult analyzeTrack(const Ctx& ctx, const Track& target);

}  // namespace vt::analysis
