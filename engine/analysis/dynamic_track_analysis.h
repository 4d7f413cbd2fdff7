// The dynamic branch of a track analysis: a delay curve that follows a moving
// source, segments for the renderer, a locked polarity, optional phase correction
// and the stretches passed through unchanged. A curve is applied automatically only
// when its trusted windows agree and carry enough of the take; otherwise it is kept for
// forcing and the region passes through.
#pragma once

#include <vector>

#include "analysis/windows/analysis_context.h"
#include "analysis/windows/analysis_signals.h"

namespace vt::analysis {

// Runs after the preparation shared with the static analysis (mono fold, clipping,
// conditioning); `clip` is the larger clipped fraction of the two tracks.
void analyzeDynamic(const Ctx& ctx, const TargetSignals& target, int maxLag, double clip, double clipWeight,
                    TrackResult& result);

}  // namespace vt::analysis
