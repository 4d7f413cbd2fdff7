// A second source behind part of a take: the other actor of a two-hander, whom each
// lav hears from across the room, or a television on set. The boom hears every source
// alike, so against the boom the lav carries its own actor loud and anything else
// clearly quieter; measurements of such a source are explained to the user and do
// not move the alignment of the lav's own actor.
#pragma once

#include <string>
#include <vector>

#include "model/alignment_model.h"

namespace vt::analysis {

// The target carries a second source at least this much quieter, against the reference,
// than the source it is aligned to, before that source counts as crosstalk.
inline constexpr double kCrosstalkGapDb = 4.0;

// "检测到串音：另一声源延迟 −124.8 样本，目标轨中低 14 dB，已忽略" (a true minus sign).
std::string crosstalkWarning(double delaySamples, double gapDb);

struct CrosstalkFinding {
    bool found = false;
    double delay = 0.0;      // samples, of the other source
    double gapDb = 0.0;      // how much quieter the target carries it
    std::vector<bool> held;  // per node: a valid window held as the other source's (empty when none)
};

// Dynamic curves: a stretch the curve reaches by a jump and leaves by a jump (or that
// begins or ends the take), whose windows carry the target at least kCrosstalkGapDb
// quieter against the reference than the stretches around it, measured another source.
// Its nodes take the delay of the stretches around it (interpolated between them) and
// its windows are held instead of trusted. `relativeDb` is each window's target level
// minus its reference level; `jump` the largest delay change between neighbours that
// is still one walk.
CrosstalkFinding holdCrosstalkStretches(const std::vector<double>& relativeDb, double jump,
                                        std::vector<WindowResult>& windows, std::vector<DelayPoint>& curve);

}  // namespace vt::analysis
