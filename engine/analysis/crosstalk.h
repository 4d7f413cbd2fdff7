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

// A measurement held because its summed peak is a source the target carries quieter
// than another it also measured; forcing applies that louder source, the lav's own:
// "汇总峰值属于目标轨中低 14 dB 的另一声源（延迟 37.6 样本），未自动应用；强制应用将采用本轨声源的延迟 −252.4 样本".
std::string otherSourcePeakWarning(double peakDelaySamples, double ownDelaySamples, double gapDb);

struct CrosstalkFinding {
    bool found = false;
    double delay = 0.0;      // samples, of the other source
    double gapDb = 0.0;      // how much quieter the target carries it
    std::vector<bool> held;  // per node: a valid window held as the other source's (empty when none)
    // The curve leaves one delay for another it cannot walk to and comes back, or takes
    // turns between two delays, the target about as loud at both: two sources that the
    // level does not tell apart.
    bool ambiguous = false;
    double loudestDelay = 0.0;  // samples, of the run that carries the target loudest
};

// Dynamic curves: a run of confident windows whose own peaks stay at one delay, that
// carry the target at least kCrosstalkGapDb quieter against the reference than the
// loudest such run, at a delay the lav's own source around it does not share, measured
// another source (another actor, a television). The curve between the runs of the own
// source around it takes their delay (interpolated between them), and its windows are
// held instead of trusted. `relativeDb` is each window's target level minus its
// reference level; `jump` the largest delay change between neighbours that is still one
// walk, `perHop` the speed limit's delay change per hop; windows below `confidenceFloor`
// form no run.
CrosstalkFinding holdCrosstalkStretches(const std::vector<double>& relativeDb, double jump, double perHop,
                                        double confidenceFloor, long long windowLength,
                                        std::vector<WindowResult>& windows, std::vector<DelayPoint>& curve);

}  // namespace vt::analysis
