// The analysis of one target against the prepared reference: preparation,
// clipping, window measurements, the combined delay and polarity, confidence,
// warnings, status and the segments the renderer applies.
#pragma once

#include "analysis/windows/analysis_context.h"

namespace vt::analysis {

// With ctx.targetConditioned set, that signal must be the target's mono channel prepared as
// AnalysisSignal::prepared() would for softensTarget(clippedShare(ctx, target)).
TrackResult analyzeTrack(const Ctx& ctx, const AnalysisTrack& target);
// The same for a held track, with ctx.set and ctx.reference in place of the input.
TrackResult analyzeTrack(const Ctx& ctx, const Track& target);

// The clipped share the analysis of `target` goes by (its own or the reference's, the
// larger), and whether that share has the target softened before correlation.
double clippedShare(const Ctx& ctx, const AnalysisTrack& target);
bool softensTarget(double clippedShare);

}  // namespace vt::analysis
