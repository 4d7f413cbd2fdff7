// The last measurement of a static track analysis: the band summary of the
// time-aligned pair and, when phase alignment is requested, the phase matching
// that may add an all-pass compensator to the alignment.
#pragma once

#include <vector>

#include "analysis/windows/analysis_context.h"
#include "phase/spectral_estimate.h"
#include "render/track_render.h"

namespace vt::analysis {

// Band summary of the reference against the target read at `delay` (samples, fractional)
// and `polarity` over the context's region, without a shifted copy: replaces result.bands;
// moves the estimate into *estimateOut when that is not null.
void addBandsZeroCopy(const Ctx& ctx, SampleView tgt, double delay, int polarity, TrackResult& result,
                      SpectralEstimate* estimateOut);

// How the analysis renders the aligned target it measures: no edge protection, so
// reads beyond the source are silence, as in the estimate.
RenderOptions analysisRenderOptions();

// Whether an applied phase fit is convincing enough to make a weak time estimate usable:
// it explains most of the band with a large improvement and its confidence, weighted for
// clipping, reaches the floor.
bool phaseFitRescues(const PhaseReport& report, double clipWeight, const AnalysisOptions& options);

// Fills result.bands (and phaseReport, and possibly params.polarity, fractionalDelay,
// phase and confidence) once the delay and polarity are settled. `usable` may become
// true when a convincing phase fit rescues a weak time estimate. The phase check reads
// both folds whole, read into memory here when they are kept out of it.
void bandsAndPhaseStatic(const Ctx& ctx, SampleView tgtMono, double clipWeight, bool blocked, bool& usable,
                         TrackResult& result);

}  // namespace vt::analysis
