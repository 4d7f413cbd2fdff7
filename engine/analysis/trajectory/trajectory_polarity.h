// The polarity of a dynamic result, decided once its delay curve exists: every
// window is re-measured at its final delay (normalised correlation of the reference
// against the fractionally delayed target, every second sample), the overall
// polarity and its consistency follow from the trusted windows, clearly and
// persistently inverted stretches become segments of their own, every segment gets
// its polarity, and the overall polarity is settled by a majority of the nodes.
// Runs on the analysis worker; allocates one observation per window.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/trajectory/trajectory.h"

namespace vt {

// Writes polarity, polarityConsistency and polarityUnstable of `result` and the
// polarity and segmentId of its delay curve nodes (window i belongs to node i).
// `trustedInSearch[i]` marks the windows the search trusted before its final
// decisions; new segment ids are taken from `nextSegmentId`, which is advanced.
void decideTrajectoryPolarity(const std::vector<float>& ref, const std::vector<float>& tgt,
                              const std::vector<WindowResult>& windows, const std::vector<bool>& trustedInSearch,
                              long long regionStart, long long regionEnd, double consistencyThreshold,
                              std::int32_t& nextSegmentId, TrajectoryResult& result);
void decideTrajectoryPolarity(const analysis::AnalysisSignal& ref, const analysis::AnalysisSignal& tgt,
                              const std::vector<WindowResult>& windows, const std::vector<bool>& trustedInSearch,
                              long long regionStart, long long regionEnd, double consistencyThreshold,
                              std::int32_t& nextSegmentId, TrajectoryResult& result);

}  // namespace vt
