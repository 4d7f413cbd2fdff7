// Delay trajectory of a moving source: turns the independent per-window correlation
// curves of a dynamic analysis into one plausible delay curve. A Viterbi search over
// the lag grid follows the delay within the speed limit (with a fixed price for a
// genuine jump); the path is refined to a fraction of a sample, gaps are filled,
// the curve is smoothed, snapped to whole samples where it is within reach, split
// into segments at jumps, and every window is marked trusted, held or bypassed.
// The polarity stage (trajectory_polarity.h) settles the polarity at the end.
//
// Delays are in samples (positive: the target lags), positions absolute sample
// indices. Runs on the analysis worker; allocates its working state per call. The
// search keeps 16-bit back-pointers and bounds them by recomputing from checkpoints
// on long runs, so its memory does not grow with windows x lag grid; the window
// curves come from a WindowCurves provider, which on long material reads them back
// from a temporary file (or measures them again) instead of keeping one per window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/trajectory/lag_search.h"
#include "analysis/trajectory/window_curves.h"
#include "analysis/windows/window_planning.h"
#include "model/alignment_model.h"

namespace vt {

struct TrajectoryResult {
    std::vector<DelayPoint> delayCurve;  // one node per window, in window order
    std::vector<WindowResult> windows;   // the window measurements as updated here
    std::int32_t polarity = 1;
    double polarityConsistency = 1.0;
    bool polarityUnstable = false;  // the polarity varied locally or was inconsistent
    double medianDelay = 0.0;       // median delay of the trusted windows
    double confidence = 0.0;        // mean window confidence over the valid windows
    bool hasTrusted = false;        // some window is trusted and not bypassed
};

// Where the search runs and what caps its confidence. In braces the positions and the
// rate cannot be swapped: a rate in a position's place is a narrowing error.
struct TrajectorySetting {
    const std::vector<long long>& clipBoundaries;  // joins between clips, absolute positions
    long long regionStart = 0;
    long long regionEnd = 0;  // exclusive
    double sampleRate = 48000.0;
    const AnalysisOptions& options;
    double confidenceScale = 1.0;  // multiplies every window confidence and peak strength
    bool severeClipping = false;   // no window can be trusted or confirmed
};

// `ref` and `tgt` are the conditioned mono signals the windows were measured on,
// indexed by absolute position. `windows` is updated in place and then moved into
// the result. The curves are those kept in `windows`.
TrajectoryResult optimizeTrajectory(const std::vector<float>& ref, const std::vector<float>& tgt,
                                    std::vector<TrajectoryWindowInput>& windows, const TrajectorySetting& setting);

// The curves of window i come from `curves` (which must describe `windows`, in order);
// `searchBudgetBytes` bounds the search's back-pointers. The result does not depend on
// where the curves come from nor on the budget.
TrajectoryResult optimizeTrajectory(const std::vector<float>& ref, const std::vector<float>& tgt,
                                    std::vector<TrajectoryWindowInput>& windows, WindowCurves& curves,
                                    const TrajectorySetting& setting,
                                    std::size_t searchBudgetBytes = LagSearch::kDefaultBudgetBytes);
// The same with the signals as the analysis holds them (whole or made part by part).
TrajectoryResult optimizeTrajectory(const analysis::AnalysisSignal& ref, const analysis::AnalysisSignal& tgt,
                                    std::vector<TrajectoryWindowInput>& windows, WindowCurves& curves,
                                    const TrajectorySetting& setting,
                                    std::size_t searchBudgetBytes = LagSearch::kDefaultBudgetBytes);

}  // namespace vt
