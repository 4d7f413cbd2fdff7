// The immutable waveform snapshot an editor draws: the reference and each target
// before and after alignment as peak pyramids, per-target flags and summation figures,
// and a copy of the analysis result it shows. Built once off the drawing path by
// makeVisual, numbered by its producer, then published as a shared pointer to const;
// a new snapshot replaces an old one, never edits it, so readers need no lock.
//
// makeVisual allocates freely (several copies of each signal) and renders the targets;
// message-thread or host-thread use only, never the audio thread. It touches nothing
// but the object it builds and may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/alignment_model.h"
#include "phase/phase_decision.h"
#include "visual/peak_pyramid.h"

namespace vt {

struct TargetVisual {
    std::string trackId;
    PeakPyramid raw;           // the target's mono analysis mix as recorded
    PeakPyramid aligned;       // the same after the alignment over the analysed region (= raw when none applies)
    bool applied = false;      // an alignment is applied to this target in this visual
    bool forced = false;       // ... and it is a low-confidence result applied by force
    SummationStats sumBefore;  // reference + raw target
    SummationStats sumAfter;   // reference + aligned target (= sumBefore when nothing applies)
};

struct OfflineVisual {
    // Identity numbers: offline sessions count 1, 2, 3 …; live visuals start above this,
    // process-wide, so the two never collide.
    static constexpr std::uint64_t kLiveIdBase = std::uint64_t{1} << 40;

    std::uint64_t id = 0;  // 0 as built; set by the producer before publishing
    double sampleRate = 48000.0;
    std::int64_t length = 0;  // shortest of the reference's and all targets' mono mixes
    PeakPyramid reference;
    std::vector<TargetVisual> targets;  // one per track after the first, in track order
    AnalysisResult result;              // the result the visual was built from

    bool anyApplied() const;
    bool anyForced() const;
};

// A delay change the overview shows as a boundary, in samples.
inline constexpr double kVisibleDelayChange = 0.5;

// The segment starts where the alignment visibly changes: the bypass state or polarity
// differs from the stretch marked last, or its delay by more than `minDelayChange`
// samples. The first segment's start is not a boundary. A steady delay that the analysis
// cut into many nearly equal segments has none.
std::vector<long long> visibleBoundaries(const std::vector<Segment>& segments,
                                         double minDelayChange = kVisibleDelayChange);

// Track 0 of `set` is the reference, every further track a target. `force` makes
// low-confidence results that may be forced (not out of range, not bypassed) count as
// applied; they are shown as their static alignment over the region.
std::shared_ptr<OfflineVisual> makeVisual(const AudioSet& set, const AnalysisResult& result, bool force);

}  // namespace vt
