// The render stage: turns an analysis result into aligned audio.
//
// Output sample at position n reads the target at n + delaySamples + fractionalDelay
// (+ bulkShift with the compensator in use), times the polarity, through the all-pass
// chain when enabled. Positions are absolute sample indices into the tracks; a rendered
// channel covers [first, end) (index 0 is position `first`). Samples are floats in the
// source's own scale; nothing is normalised.
//
// Segments meet with linear cross-fades whose weights sum to 1. The channel renderers
// allocate their output and scratch blocks (offline use only, never the audio thread),
// keep no state and may run on any number of threads at once. Nothing throws; Render
// refuses failed or stale results with a user-facing text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/alignment_model.h"

namespace vt {

// What a render reads beyond the analysed region. Any value other than UseHandles
// renders as ZeroPad.
enum class EdgeMode : std::int32_t {
    UseHandles = 0,  // the source outside the region may be read
    ZeroPad = 1,     // outside the region the source is silence
};

struct RenderOptions {
    bool bypass = false;  // output the targets unchanged
    EdgeMode edgeMode = EdgeMode::UseHandles;
    bool protectEdges = true;         // UseHandles: mirror and fade reads beyond the source
    bool forceLowConfidence = false;  // render LowConfidence targets as if they were ready
    double crossfadeMs = 20.0;        // cross-fade length at segment boundaries
    double phaseMarginMs = 250.0;     // extra source either side of a block for the all-pass chain
};

struct ChannelRenderStats {
    // Samples whose read position fell outside the usable source; added to, never reset.
    long long outOfRangeSamples = 0;
};

struct RenderedTrack {
    std::string trackId;
    std::vector<std::vector<float>> channels;  // one per channel of the track, each covering the region
    bool applied = false;                      // the alignment was applied, not passed through
    long long outOfRangeSamples = 0;           // largest per-channel count
};

struct RenderResult {
    bool ok = false;
    bool cancelled = false;
    std::string error;
    long long regionStart = 0;
    long long regionEnd = 0;
    std::vector<RenderedTrack> tracks;  // in the order of the result's track results
    std::vector<std::string> notes;     // for the user, in the order they arose
};

// Where a channel renderer works: positions first..end-1 of the source, at `sampleRate`.
// The renderers take it as one record so that the end and the rate, a long long and a
// double that convert silently, cannot be swapped at a call: in braces, {first, end, rate}
// refuses a rate in the end's place.
struct ChannelSpan {
    long long first = 0;
    long long end = 0;  // exclusive
    double sampleRate = 48000.0;
};

// One channel from piecewise-constant alignments over `span`. `stats` may be null.
std::vector<float> renderChannel(const std::vector<float>& source, const std::vector<Segment>& segments,
                                 const ChannelSpan& span, const RenderOptions& options, ChannelRenderStats* stats);

// One channel from a dynamic delay curve over `span`; `polarity` stands in for nodes whose own is 0.
std::vector<float> renderChannelCurve(const std::vector<float>& source, const std::vector<DelayPoint>& curve,
                                      int polarity, const PhaseParams& phase, const ChannelSpan& span,
                                      const RenderOptions& options, ChannelRenderStats* stats);

// Every target of `result`, channel by channel, over the result's region. Targets that may
// not be applied are passed through and explained in `notes`. `cancel` may be null.
RenderResult renderTracks(const AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                          std::atomic<bool>* cancel);

// renderTracks behind the guards: refuses failed or cancelled results, and results whose
// input fingerprint or options digest no longer match.
RenderResult Render(const AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                    std::atomic<bool>* cancel);

// Render() for a caller that reads the audio no more (a tool writing its files from the
// sources on disk): once the guards pass, the tracks the result does not render are freed,
// and each target channel as soon as it is rendered, so that the rendered audio takes the
// place of the input instead of adding to it. The same samples as Render().
RenderResult RenderReleasing(AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                             std::atomic<bool>* cancel);
// The same for a caller that fingerprinted the audio as it read it (`inputVersion`, what
// computeInputVersion() gives for it): the tracks the result does not render may then be
// left out of `set`'s samples altogether.
RenderResult RenderReleasing(AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                             std::atomic<bool>* cancel, const std::string& inputVersion);

// The segments target `index` of `result` would be rendered with (a bypassed segment over the
// region when it may not be applied), and whether it would be applied at all.
std::vector<Segment> effectiveSegments(const AnalysisResult& result, size_t index, bool force);
bool targetUsable(const AnalysisResult& result, size_t index, bool force);

// Writes every rendered track of `rendered` back into the matching track of `set`, starting at
// the region start; samples outside the region, and beyond a channel's end, stay as they were.
// Returns false (after writing the others) when a rendered track has no match in `set`.
bool writeRendered(const RenderResult& rendered, AudioSet& set);

}  // namespace vt
