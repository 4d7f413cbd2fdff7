/*
 * Turns one target of a published visual into a flat set of values and a single message, without
 * touching shared state. The result's own figures are filled in first. The options the result was
 * made with are then compared with the context, and the first mismatch sets the stale flag and the
 * message and ends the work. The summary doesn't run the restart test itself but reads its answer
 * from the context.
 */
#include "DiagnosticSummary.h"

#include <algorithm>
#include <cmath>

#include "PluginTexts.h"

namespace vtp {

namespace {

// Delays closer to 0 than this count as none.
constexpr double kZeroDelay = 1e-9;
// A "Max Delay" this close to the analysed range is the same range.
constexpr double kSameRangeMs = 0.5;

}  // namespace

// Capacity 2400 against a wanted 4800 gives true whatever the phase flags say. With 4800 against
// 4800 only a missing phase reservation counts.
bool restartNeeded(bool prepared, std::int64_t capacity, std::int64_t wantedCapacity, bool phaseWanted,
                   bool phaseReserved) {
    if (!prepared) return false;
    if (capacity >= wantedCapacity) return phaseWanted && !phaseReserved;
    return true;
}

DiagnosticSummary makeDiagnosticSummary(const vt::OfflineVisual* visual, int target, const DiagnosticContext& ctx) {
    DiagnosticSummary d;
    if (visual == nullptr || visual->targets.empty() || visual->result.tracks.empty()) return d;
    const int count = static_cast<int>(visual->targets.size());
    const int i = std::clamp(target, 0, count - 1);
    // The index was clamped to the targets, and there may be fewer tracks than targets.
    if (i >= static_cast<int>(visual->result.tracks.size())) return d;

    const vt::TargetVisual& tv = visual->targets[static_cast<size_t>(i)];
    const vt::TrackResult& t = visual->result.tracks[static_cast<size_t>(i)];
    const vt::AnalysisOptions& o = visual->result.options;
    const double sr = visual->sampleRate > 0.0 ? visual->sampleRate : ctx.processorRate;

    d.valid = true;
    d.applied = tv.applied;
    d.forced = d.applied && tv.forced;
    d.lowConfidence = t.status == vt::ResultStatus::LowConfidence;
    d.canForce = d.lowConfidence && !t.outOfRange && !t.params.bypass;

    d.delaySamples = static_cast<double>(t.params.delaySamples) + t.params.fractionalDelay;
    // Parameters without a delay would hide a shift that was measured, so the measured one is
    // shown instead.
    if (std::fabs(d.delaySamples) <= kZeroDelay && std::fabs(t.measuredDelaySamples) > kZeroDelay)
        d.delaySamples = t.measuredDelaySamples;
    d.delayMs = d.delaySamples * 1000.0 / std::max(sr, 1.0);
    d.polarity = t.params.polarity < 0 ? -1 : 1;
    d.confidence = t.confidence;

    d.phaseEnabled =
        ctx.offline ? t.phaseReport.applied && t.params.phase.enabled
                    : !ctx.liveParams.bypass && ctx.liveParams.phase.enabled && !ctx.liveParams.phase.sections.empty();
    if (tv.sumBefore.valid && tv.sumAfter.valid) {
        d.hasSummation = true;
        d.summationDb = tv.sumAfter.meanDb - tv.sumBefore.meanDb;
    }

    const bool restart = !ctx.offline && ctx.restartNeeded;
    const juce::String changed = utf8(ctx.offline ? text::paramsChangedOffline : text::paramsChangedLive);
    // Compared offline only, because a live analysis is forced to Static whatever mode is set.
    if (ctx.offline && o.processMode != ctx.processMode) {
        d.stale = true;
        d.message = changed;
        return d;
    }
    const bool phaseChanged = ctx.phaseAlignOn != (o.alignMode == vt::AlignMode::Phase);
    // For a result made with 50 ms, 50.4 still matches and 50.6 is stale.
    if (phaseChanged || std::fabs(ctx.maxDelayMs - o.maxDelayMs) > kSameRangeMs) {
        d.stale = true;
        d.message = restart ? utf8(text::restartEngine) : changed;
        return d;
    }
    d.stale = restart;
    // A due restart outranks the forced note, which outranks the last warning of an unapplied
    // result.
    if (restart) d.message = utf8(text::restartEngine);
    else if (d.forced) d.message = utf8(text::forcedDiagnostic);
    else if (!d.applied && !t.warnings.empty()) d.message = utf8(t.warnings.back().c_str());
    return d;
}

}  // namespace vtp
