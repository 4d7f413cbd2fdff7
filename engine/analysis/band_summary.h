// The last measurement of a static track analysis: the band summary of the
// time-aligned pair and, when phase alignment is requested, the phase matching
// that may add an all-pass compensator to the alignment.
#pragma once

#include <memory>
#include <vector>

#include "analysis/windows/analysis_context.h"
#include "model/sample_source.h"
#include "phase/spectral_estimate.h"
#include "render/streamed_render.h"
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

// A signal the analysis makes: held in memory, or kept in a temporary file when the
// folds it is made from are kept out of memory (`filed`).
std::unique_ptr<SampleStore> analysisStore(bool filed);
// Whether the signals made from the reference fold and `target` are to be kept out of memory.
bool keptOutOfMemory(const Ctx& ctx, const SampleView& target);

// The `count` samples `channel` renders from `source` (from its span's start on), rendered
// a block at a time into analysisStore(filed).
std::unique_ptr<SampleStore> renderToStore(StreamedChannel channel, SampleView source, long long count, bool filed);

// Whether an applied phase fit is convincing enough to make a weak time estimate usable:
// it explains most of the band with a large improvement and its confidence, weighted for
// clipping, reaches the floor.
bool phaseFitRescues(const PhaseReport& report, double clipWeight, const AnalysisOptions& options);

// Fills result.bands (and phaseReport, and possibly params.polarity, fractionalDelay,
// phase and confidence) once the delay and polarity are settled. `usable` may become
// true when a convincing phase fit rescues a weak time estimate. The phase check reads
// both folds in spans, and the signals it makes from them are kept out of memory when
// the folds are.
void bandsAndPhaseStatic(const Ctx& ctx, SampleView tgtMono, double clipWeight, bool blocked, bool& usable,
                         TrackResult& result);

}  // namespace vt::analysis
