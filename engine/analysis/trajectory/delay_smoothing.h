// Operations on per-window delay measurements and on the segment lists handed to
// the renderers: a three-point median over window delays, the merging of touching
// segments with equal alignment, and a piecewise-constant segment list built from
// per-window alignments with the hold-or-bypass rule for untrusted windows.
// Positions are absolute sample indices; segments are [start, end). Pure functions
// on the caller's data; they allocate only their results and are thread-safe.
#pragma once

#include <vector>

#include "model/alignment_model.h"

namespace vt {

// Median of three over the whole-sample `delay` of every window whose neighbours
// and itself are valid; the ends, windows next to an invalid one and every other
// field are left as they were.
void medianFilterDelays(std::vector<WindowResult>& windows);

// Drops empty segments and merges a segment into its predecessor when they touch
// and their alignments compare equal; never reorders and never bridges gaps.
std::vector<Segment> coalesce(const std::vector<Segment>& segments);

// One segment per window (windowParams[i] for window i), centred on the window and
// `hop` samples long, the first starting at regionStart and the last ending at
// regionEnd. Untrusted windows hold the last trusted alignment for fewer than
// `lowConfidenceRun` windows in a row and are bypassed after; invalid windows are
// bypassed and break a hold. Sets `held` and `bypassed` of every window; the list
// is returned merged.
std::vector<Segment> buildDynamicSegments(std::vector<WindowResult>& windows,
                                          const std::vector<AlignParams>& windowParams, long long regionStart,
                                          long long regionEnd, long long hop, int lowConfidenceRun);

}  // namespace vt
