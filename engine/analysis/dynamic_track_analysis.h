// The dynamic branch of a track analysis: a delay curve that follows a moving
// source, segments for the renderer, a locked polarity, optional phase correction
// and the stretches passed through unchanged. A curve is applied automatically only
// when its trusted windows agree and carry enough of the take; otherwise it is kept for
// forcing and the region passes through.
#pragma once

#include <cstddef>
#include <vector>

#include "analysis/windows/analysis_context.h"
#include "analysis/windows/analysis_signals.h"

namespace vt::analysis {

// Beyond the window curves kept in memory the rest is read back from a file, cheaply
// enough that the memory goes to the search instead: its back-pointers for ten minutes
// of windows in one pass (24 kB a window at the default range), instead of a second
// pass over every curve.
inline constexpr std::size_t kKeptCurveBytes = std::size_t{64} << 20;
inline constexpr std::size_t kSearchBudgetBytes = std::size_t{160} << 20;

// Runs after the preparation shared with the static analysis (mono fold, clipping,
// conditioning); `clip` is the larger clipped fraction of the two tracks.
void analyzeDynamic(const Ctx& ctx, const TargetSignals& target, int maxLag, double clip, double clipWeight,
                    TrackResult& result);

}  // namespace vt::analysis
