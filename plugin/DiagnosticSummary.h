// The per-target diagnostics the editor's bar and force button show, derived from a
// published visual and the parameters as they are now: delay, polarity, confidence, the
// summation change, whether the result still matches the parameters, and one message.
// Pure functions of their inputs; any thread.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

#include "model/alignment_model.h"
#include "visual/waveform_visual.h"

struct DiagnosticSummary {
    bool valid = false;          // a result exists for the selected target
    bool applied = false;        // its alignment is in effect in the shown visual
    bool lowConfidence = false;  // its result status is LowConfidence
    bool forced = false;         // applied, and applied by force
    bool canForce = false;       // low confidence, not out of range, not bypassed
    bool stale = false;          // parameters changed since the result, or a restart is due
    double delayMs = 0.0;
    double delaySamples = 0.0;  // fractional part included
    std::int32_t polarity = 1;
    double confidence = 0.0;    // 0..1
    double summationDb = 0.0;   // change of the mean summation loss through alignment
    bool hasSummation = false;  // summationDb is meaningful
    bool phaseEnabled = false;  // phase correction is part of the alignment in effect
    juce::String message;
};

namespace vtp {

// What the summary compares the visual's result with.
struct DiagnosticContext {
    bool offline = false;
    double processorRate = 48000.0;  // used when the visual carries no rate
    bool phaseAlignOn = false;
    double maxDelayMs = 50.0;
    vt::ProcessMode processMode = vt::ProcessMode::Dynamic;
    // Live only: the audio engine must be restarted before the current parameters can apply.
    bool restartNeeded = false;
    // Live only: the alignment in effect.
    vt::AlignParams liveParams = vt::bypassParams();
};

// Live: whether a prepared aligner must be prepared again for the current parameters:
// its capacity is short of `wantedCapacity`, or phase is wanted without its look-ahead.
bool restartNeeded(bool prepared, std::int64_t capacity, std::int64_t wantedCapacity, bool phaseWanted,
                   bool phaseReserved);

// `target` indexes the visual's targets and is clamped; a null visual gives the defaults.
DiagnosticSummary makeDiagnosticSummary(const vt::OfflineVisual* visual, int target, const DiagnosticContext& context);

}  // namespace vtp
