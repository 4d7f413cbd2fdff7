// Where in its window a moving source was measured. A window over a moving source
// holds a range of delays; its correlation peak is the delay of the part that
// correlates best (the loudest syllable), not of the window's centre, so a curve that
// puts every measurement at its centre runs ahead of a move in one window, behind it
// in the next, and overshoots at a stop; smeared peaks also let the search stall or
// follow a periodic look-alike of the source for a while. Here, on the moving
// stretches only: each trusted measurement is placed at the time its own lag
// correlates and the nodes read a monotone curve through the placed measurements; a
// jump inside a move, or a short excursion, gives way to a walk across it where that
// correlates clearly better; and the nodes then take over what each window still
// measures on the target read along the curve. Runs on the analysis worker; one
// estimator and the buffers of one window.
#pragma once

#include <vector>

#include "analysis/windows/analysis_context.h"
#include "analysis/windows/analysis_signals.h"
#include "model/alignment_model.h"

namespace vt::analysis {

// Updates the delays of the nodes that are not bypassed and lie where the curve moves;
// `windows` are the curve's windows, one per node. A still curve is left bit for bit.
void placeMovingMeasurements(const Ctx& ctx, const TargetSignals& target, const std::vector<WindowResult>& windows,
                             std::vector<DelayPoint>& curve);

}  // namespace vt::analysis
