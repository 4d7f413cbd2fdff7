/*
 * Turns an analysed set of tracks into what a display needs: raw and aligned waveforms for each
 * target, with the summation loss before and after. makeVisual mixes each track to mono, matches
 * it to its result by track id, renders the aligned copy through alignedCopy and hands the signals
 * to peak pyramids. visibleBoundaries works on its own, choosing which segment starts deserve a
 * mark.
 */
#include "visual/waveform_visual.h"

#include <algorithm>
#include <cmath>

#include "dsp/signal_conditioning.h"
#include "render/track_render.h"

namespace vt {

namespace {

// The band the summation figures are measured over: where speech carries its energy.
constexpr double kSumLoHz = 100.0;
constexpr double kSumHiHz = 8000.0;

// The last track result for `trackId`, or -1.
long long findTrackResult(const AnalysisResult& result, const std::string& trackId) {
    // Searches backwards, so the later entry wins if an id occurs twice. The test comes before the
    // decrement takes effect, which keeps the unsigned index from running below zero.
    for (size_t i = result.tracks.size(); i-- > 0;)
        if (result.tracks[i].trackId == trackId) return static_cast<long long>(i);
    return -1;
}

// `tgt` with the alignment of track result `index` applied over the result's region.
std::vector<float> alignedCopy(const std::vector<float>& tgt, const AnalysisResult& result, size_t index, bool forced,
                               bool force, double sampleRate) {
    // Starting from a copy leaves the samples outside the region unaligned, and an empty region
    // changes nothing.
    std::vector<float> al = tgt;
    if (!(result.regionStart < result.regionEnd)) return al;
    const TrackResult& t = result.tracks[index];
    const RenderOptions options;
    const bool dynamic = result.options.processMode == ProcessMode::Dynamic;
    std::vector<float> rendered;
    // The delay curve needs a Ready result in Dynamic mode; the remaining cases are drawn from
    // segments.
    if (!dynamic || t.delayCurve.empty() || t.status != ResultStatus::Ready) {
        std::vector<Segment> segments = effectiveSegments(result, index, force);
        // A forced dynamic result is shown as its static alignment.
        if (forced && dynamic) segments = {Segment{result.regionStart, result.regionEnd, t.params}};
        rendered = renderChannel(tgt, segments, {result.regionStart, result.regionEnd, sampleRate}, options, nullptr);
    } else {
        rendered = renderChannelCurve(tgt, t.delayCurve, t.params.polarity, t.params.phase,
                                      {result.regionStart, result.regionEnd, sampleRate}, options, nullptr);
    }
    // The region lies within the track; a hand-made one is cut to it.
    const long long size = static_cast<long long>(al.size());
    // `rendered` begins at the region's start, not at the track's. With a start of -100, writing
    // begins at sample 0 and reads from `rendered[100]`.
    const long long lo = std::max(0LL, result.regionStart);
    const long long hi = std::min(size, result.regionStart + static_cast<long long>(rendered.size()));
    for (long long p = lo; p < hi; ++p)
        al[static_cast<size_t>(p)] = rendered[static_cast<size_t>(p - result.regionStart)];
    return al;
}

}  // namespace

// Compares each segment with the last one marked, not with its neighbour, so small steps add up.
// With a limit of 10 and delays of 0, 6 and 12, only the third segment is marked, because 12
// differs from 0 by more than 10. The first segment is the starting point and is never marked.
std::vector<long long> visibleBoundaries(const std::vector<Segment>& segments, double minDelayChange) {
    std::vector<long long> out;
    if (segments.empty()) return out;
    auto delayOf = [](const AlignParams& p) { return static_cast<double>(p.delaySamples) + p.fractionalDelay; };
    const AlignParams* marked = &segments.front().params;
    for (size_t i = 1; i < segments.size(); ++i) {
        const AlignParams& p = segments[i].params;
        // Delays are not compared when this segment is bypassed, so a change between two bypassed
        // segments leaves no mark unless the polarity differs.
        const bool changed = p.bypass != marked->bypass || p.polarity != marked->polarity ||
                             (!p.bypass && std::abs(delayOf(p) - delayOf(*marked)) > minDelayChange);
        if (!changed) continue;
        out.push_back(segments[i].start);
        marked = &p;
    }
    return out;
}

bool OfflineVisual::anyApplied() const {
    return std::any_of(targets.begin(), targets.end(), [](const TargetVisual& t) { return t.applied; });
}

bool OfflineVisual::anyForced() const {
    return std::any_of(targets.begin(), targets.end(), [](const TargetVisual& t) { return t.forced; });
}

std::shared_ptr<OfflineVisual> makeVisual(const AudioSet& set, const AnalysisResult& result, bool force) {
    auto visual = std::make_shared<OfflineVisual>();
    visual->sampleRate = set.sampleRate;
    visual->result = result;
    // Without tracks there is no reference, so the visual carries only the sample rate and the
    // result.
    if (set.tracks.empty()) return visual;

    std::vector<float> ref = pre::analysisMono(set.tracks.front().audio, nullptr);
    visual->length = static_cast<std::int64_t>(ref.size());

    for (size_t k = 1; k < set.tracks.size(); ++k) {
        const Track& track = set.tracks[k];
        TargetVisual tv;
        tv.trackId = track.id;
        const long long index = findTrackResult(result, track.id);

        std::vector<float> tgt = pre::analysisMono(track.audio, nullptr);
        // The length shrinks to the shortest track, so it covers only what they have in common.
        visual->length = std::min(visual->length, static_cast<std::int64_t>(tgt.size()));

        if (index >= 0) {
            const TrackResult& t = result.tracks[static_cast<size_t>(index)];
            if (t.status == ResultStatus::Ready) {
                tv.applied = true;
            } else if (force && t.status == ResultStatus::LowConfidence && !t.outOfRange && !t.params.bypass) {
                // Force lifts only a low-confidence result that is in range and not bypassed. The
                // separate flag lets a display tell it from a Ready one.
                tv.applied = true;
                tv.forced = true;
            }
        }

        // Measured over the same span and band as the figure after alignment, so the two can be
        // compared.
        tv.sumBefore = summationLoss(ref, tgt, set.sampleRate, 0, -1, kSumLoHz, kSumHiHz);
        if (tv.applied) {
            std::vector<float> al =
                alignedCopy(tgt, result, static_cast<size_t>(index), tv.forced, force, set.sampleRate);
            tv.sumAfter = summationLoss(ref, al, set.sampleRate, 0, -1, kSumLoHz, kSumHiHz);
            tv.aligned.build(std::move(al));
        } else {
            // With nothing applied the figures match, and the aligned waveform shows the raw
            // signal.
            tv.sumAfter = tv.sumBefore;
            tv.aligned.build(tgt);
        }
        // Moves `tgt` away, so this must follow the measurements and the aligned copy that read
        // it.
        tv.raw.build(std::move(tgt));
        visual->targets.push_back(std::move(tv));
    }
    // Left until after the loop, because each target is measured against `ref` and this call
    // empties it.
    visual->reference.build(std::move(ref));
    return visual;
}

}  // namespace vt
