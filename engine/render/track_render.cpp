/*
 * Turns an analysis result and its source audio into rendered channels covering the result's
 * region. Render() and RenderReleasing() first refuse a result that no longer matches its audio or
 * options; renderTracks() goes straight to rendering. For each target, decideTarget() settles
 * whether it is processed and whether along a delay curve or by segments. Either channel renderer
 * then reads each stretch, shifted, into a block of its own, runs the all-pass chain over it if
 * there is one, and adds it with weights into a zeroed output, so neighbours cross-fade.
 * writeRendered() copies finished channels back into a set.
 */
#include "render/track_render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

#include "dsp/fractional_delay.h"
#include "model/fingerprint.h"
#include "phase/allpass.h"
#include "render/render_parts.h"

namespace vt {

namespace {

using namespace render_parts;

// Positions may be negative or past the end; both read as silence, so callers need no bounds check
// of their own.
float sourceAt(const std::vector<float>& source, long long n) {
    return n >= 0 && n < static_cast<long long>(source.size()) ? source[static_cast<size_t>(n)] : 0.0f;
}

// The raw copy: the full source whatever the edge mode, zero beyond it.
void rawCopy(const std::vector<float>& source, long long first, std::vector<float>& out) {
    // Output index 0 stands for position `first`. With first = -2, the first two samples are zero
    // and out[2] is source[0].
    for (size_t i = 0; i < out.size(); ++i) out[i] = sourceAt(source, first + static_cast<long long>(i));
}

// Source over [from, to), zero outside the usable range.
std::vector<float> passThrough(const std::vector<float>& source, const Setup& s, long long from, long long to) {
    // The copy indexes the source without a check of its own, so it relies on the usable range
    // lying inside the source. When [from, to) misses that range, lo >= hi and the block stays
    // silent.
    std::vector<float> block(static_cast<size_t>(to - from), 0.0f);
    const long long lo = std::max(from, s.usableFirst), hi = std::min(to, s.usableEnd);
    for (long long p = lo; p < hi; ++p) block[static_cast<size_t>(p - from)] = source[static_cast<size_t>(p)];
    return block;
}

// Adds `block` (covering [spanStart, spanEnd)) into `out`, weighted for the stretch
// [start, end) with its fades.
void addWeighted(const std::vector<float>& block, long long spanStart, long long spanEnd, long long start,
                 long long end, bool fadeIn, bool fadeOut, long long first, const Setup& s, std::vector<float>& out) {
    // Block and output have different origins: p - spanStart indexes the block, p - first the
    // output. The span must therefore lie inside the output's region. Samples are added, not
    // assigned, because the fade tails of neighbouring stretches land on the same positions.
    for (long long p = spanStart; p < spanEnd; ++p) {
        const double w = stretchWeight(p, start, end, fadeIn, fadeOut, s);
        if (w <= 0.0) continue;
        out[static_cast<size_t>(p - first)] += static_cast<float>(w * block[static_cast<size_t>(p - spanStart)]);
    }
}

// block[i] = sign * (source read at blockStart + i + shift). A constant shift has the same
// sub-sample offset at every position, so where all 16 taps lie inside the usable range
// the interpolated kernel is formed once and run as a plain FIR; the edges (zero or
// mirrored taps, the fade) go through the reader itself.
void fractionalBlock(const std::vector<float>& source, const Setup& s, double shift, float sign, long long blockStart,
                     std::vector<float>& block) {
    const FractionalDelay* fd = FractionalDelay::shared();
    const long long blockEnd = blockStart + static_cast<long long>(block.size());
    // Floor, not truncation, keeps the sub-sample part in [0, 1) for negative shifts too: -2.5
    // gives whole = -3 and a remainder of 0.5.
    const long long whole = static_cast<long long>(std::floor(shift));
    const bool nearWhole = std::fabs(shift - std::round(shift)) < kWholeTolerance;

    // With both bounds at blockEnd the interior is empty and the first loop reads the whole block
    // through the reader. That is how a shift within kWholeTolerance of an integer is handled.
    long long lo = blockEnd, hi = blockEnd;
    if (!nearWhole) {
        // k + whole - 7 >= usableFirst and k + whole + 8 < usableEnd.
        lo = std::clamp(s.usableFirst - whole + FractionalDelay::kCentreTap, blockStart, blockEnd);
        // Clamping hi from lo upwards keeps blockStart <= lo <= hi <= blockEnd even when the
        // usable range is shorter than the kernel, so the three steps below fill each position
        // exactly once. For the lower bound, usableFirst = 0 and shift = 2.5 give whole = 2 and lo
        // = 5, whose earliest tap is 5 + 2 - 7 = 0.
        hi = std::clamp(s.usableEnd - whole - (FractionalDelay::kTaps - FractionalDelay::kCentreTap), lo, blockEnd);
    }
    // The position is absolute, not relative to the block, so a sample does not depend on where
    // its block begins.
    auto readAt = [&](long long k) {
        block[static_cast<size_t>(k - blockStart)] =
            sign *
            fd->read(source.data(), s.usableFirst, s.usableEnd, static_cast<double>(k) + shift, s.mirror, s.fadeLength);
    };
    for (long long k = blockStart; k < lo; ++k) readAt(k);
    fd->readInterior(source.data(), lo, hi, shift, sign, block.data() + (lo - blockStart));
    for (long long k = hi; k < blockEnd; ++k) readAt(k);
}

// One aligned segment over [from, to): shifted read, polarity, all-pass chain.
std::vector<float> alignedBlock(const std::vector<float>& source, const AlignParams& params, double sampleRate,
                                const Setup& s, long long from, long long to) {
    // With a chain, the block is rendered `margin` samples wider on both sides. The all-pass
    // sections then start up on real signal outside the wanted range, and that part is cut off at
    // the end.
    const bool chain = hasChain(params.phase);
    const long long ext = chain ? s.margin : 0;
    const long long blockStart = from - ext, blockEnd = to + ext;
    std::vector<float> block(static_cast<size_t>(blockEnd - blockStart), 0.0f);

    // The chain's bulk shift is folded into the read position, so the source is interpolated once
    // for the delay and the compensation together.
    const double bulk = compensatorShift(params.phase);
    const double shift = static_cast<double>(params.delaySamples) + params.fractionalDelay + bulk;
    const float sign = params.polarity < 0 ? -1.0f : 1.0f;

    // A shift of kMaxShift or more leaves the block silent. The comparison is also false for NaN,
    // which keeps such a value away from the integer conversions below.
    if (std::fabs(shift) < kMaxShift) {
        const double whole = std::round(shift);
        // A whole shift needs no interpolation, so samples are copied directly. Mirroring rules
        // this out, since positions outside the usable range then need reflected samples instead
        // of zeros.
        if (!s.mirror && std::fabs(shift - whole) < kWholeTolerance) {
            const long long sh = static_cast<long long>(whole);
            // k reads k + sh; keep k where that lands in the usable range.
            const long long lo = std::max(blockStart, s.usableFirst - sh);
            // For a usable range [0, 100) and sh = 3, k runs up to 96, which reads sample 99;
            // later positions keep their zeros.
            const long long hi = std::min(blockEnd, s.usableEnd - sh);
            for (long long k = lo; k < hi; ++k)
                block[static_cast<size_t>(k - blockStart)] = sign * source[static_cast<size_t>(k + sh)];
        } else {
            fractionalBlock(source, s, shift, sign, blockStart, block);
        }
    }

    // The chain must run before the margins are trimmed: it needs them as context, and the caller
    // expects exactly to - from samples.
    if (chain) allpass::processChain(block, params.phase, sampleRate);
    if (ext > 0) block = std::vector<float>(block.begin() + ext, block.end() - ext);
    return block;
}

// Stands for "leave this target alone": with bypass set, renderChannel() takes the pass-through
// path and counts no out-of-range samples.
AlignParams bypassedParams() {
    AlignParams p;
    p.bypass = true;
    return p;
}

// One segment over the full region has no neighbour, hence no cross-fade inside it.
std::vector<Segment> wholeRegion(const AnalysisResult& result, const AlignParams& params) {
    return {Segment{result.regionStart, result.regionEnd, params}};
}

// Forcing only lifts the low-confidence barrier. A result that is out of range, bypassed or of
// another non-ready status stays unapplied whatever the option says.
bool forcible(const TrackResult& t, bool force) {
    return force && t.status == ResultStatus::LowConfidence && !t.outOfRange && !t.params.bypass;
}

}  // namespace

// Renders [span.first, span.end) by overlap-add: segmentPieces() gives each segment's span, each
// piece is built on its own, and addWeighted() sums them. An inverted or empty span gives an empty
// vector. `stats` may be null and is added to, not reset, so the caller starts it from zero.
std::vector<float> renderChannel(const std::vector<float>& source, const std::vector<Segment>& segments,
                                 const ChannelSpan& span, const RenderOptions& options, ChannelRenderStats* stats) {
    const long long first = span.first, end = span.end;
    const double sampleRate = span.sampleRate;
    std::vector<float> out(static_cast<size_t>(std::max(0LL, end - first)), 0.0f);
    if (out.empty()) return out;
    // This exit comes before the setup, so a bypassed channel ignores the edge mode and keeps
    // source audio that a bypassed segment, limited to the usable range, would drop.
    if (options.bypass || segments.empty()) {
        rawCopy(source, first, out);
        return out;
    }
    const Setup s = makeSetup(static_cast<long long>(source.size()), first, end, sampleRate, options);

    for (const SegmentPiece& pc : segmentPieces(segments, first, end, s)) {
        const AlignParams& params = pc.segment->params;
        const std::vector<float> block = params.bypass
                                             ? passThrough(source, s, pc.spanStart, pc.spanEnd)
                                             : alignedBlock(source, params, sampleRate, s, pc.spanStart, pc.spanEnd);
        addWeighted(block, pc.spanStart, pc.spanEnd, pc.stretch.start, pc.stretch.end, pc.fadeIn, pc.fadeOut, first, s,
                    out);

        // Counting covers the stretch itself, clipped to the region, not the wider span with its
        // fade tails; otherwise positions in a cross-fade would be counted for both neighbours.
        if (stats && !params.bypass)
            stats->outOfRangeSamples +=
                countOutOfRange(params, std::max(pc.stretch.start, first), std::min(pc.stretch.end, end), s);
    }
    return out;
}

// The curve counterpart of renderChannel(): buildRuns() splits the curve into runs, and within a
// run the delay follows the nodes instead of staying constant. Polarity comes from the run, while
// a single phase setting serves the whole channel.
std::vector<float> renderChannelCurve(const std::vector<float>& source, const std::vector<DelayPoint>& curve,
                                      int polarity, const PhaseParams& phase, const ChannelSpan& span,
                                      const RenderOptions& options, ChannelRenderStats* stats) {
    const long long first = span.first, end = span.end;
    const double sampleRate = span.sampleRate;
    std::vector<float> out(static_cast<size_t>(std::max(0LL, end - first)), 0.0f);
    if (out.empty()) return out;
    if (options.bypass || curve.empty()) {
        rawCopy(source, first, out);
        return out;
    }
    const std::vector<CurveRun> runs = buildRuns(curve, polarity, first, end);
    // A curve can have nodes and still yield no run for this region; the source is then copied as
    // in bypass.
    if (runs.empty()) {
        rawCopy(source, first, out);
        return out;
    }
    const Setup s = makeSetup(static_cast<long long>(source.size()), first, end, sampleRate, options);
    const bool chain = hasChain(phase);
    const double bulk = compensatorShift(phase);
    const long long ext = chain ? s.margin : 0;
    const FractionalDelay* fd = FractionalDelay::shared();

    const size_t m = runs.size();
    for (size_t k = 0; k < m; ++k) {
        const CurveRun& run = runs[k];
        // A run is widened by `half` only towards a neighbour, then clipped to the region. With
        // half = 100, runs [0, 1000) and [1000, 2000) span [0, 1100) and [900, 2000), so both
        // supply the 200 samples around the joint.
        const long long spanStart = std::max(first, run.start - (k > 0 ? s.half : 0));
        const long long spanEnd = std::min(end, run.end + (k + 1 < m ? s.half : 0));
        if (spanEnd <= spanStart) continue;

        std::vector<float> block;
        if (run.bypassed || run.positions.empty()) {
            block = passThrough(source, s, spanStart, spanEnd);
        } else {
            // The nodes are copied because the bulk shift is added to each delay; the run's own
            // values stay as built.
            std::vector<double> delays = run.delays;
            for (double& d : delays) d += bulk;
            const long long blockStart = spanStart - ext, blockEnd = spanEnd + ext;
            // Only reads for the run's own positions count: margins and cross-fade tails
            // are discarded or counted by the neighbour.
            std::vector<float> before, core, after;
            long long missed = 0;
            // The three calls cover adjoining ranges with the same nodes, and only the middle one
            // gets a counter. Their outputs must be joined in this order, since the chain and the
            // trimming below treat the block as one continuous stretch from blockStart.
            fd->renderCurve(source, s.usableFirst, s.usableEnd, blockStart, run.start, run.positions, delays,
                            run.polarity, s.mirror, s.fadeLength, before, nullptr);
            fd->renderCurve(source, s.usableFirst, s.usableEnd, run.start, run.end, run.positions, delays, run.polarity,
                            s.mirror, s.fadeLength, core, &missed);
            fd->renderCurve(source, s.usableFirst, s.usableEnd, run.end, blockEnd, run.positions, delays, run.polarity,
                            s.mirror, s.fadeLength, after, nullptr);
            if (stats) stats->outOfRangeSamples += missed;
            block.reserve(before.size() + core.size() + after.size());
            block.insert(block.end(), before.begin(), before.end());
            block.insert(block.end(), core.begin(), core.end());
            block.insert(block.end(), after.begin(), after.end());
            if (chain) allpass::processChain(block, phase, sampleRate);
            if (ext > 0) block = std::vector<float>(block.begin() + ext, block.end() - ext);
        }
        // The fade flags mirror the widening above: the first run has no fade-in and the last no
        // fade-out, so the region's outer edges are not attenuated by a cross-fade.
        addWeighted(block, spanStart, spanEnd, run.start, run.end, k > 0, k + 1 < m, first, s, out);
    }
    return out;
}

namespace {

// renderTracks(); with `release` (the same set, writable), each target channel is freed
// once it is rendered.
RenderResult renderTracksFrom(const AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                              std::atomic<bool>* cancel, AudioSet* release) {
    // `ok` is set only at the very end, so each early return reports failure. A missing track
    // returns with the notes and tracks gathered so far, whereas a cancellation returns a fresh
    // result without them.
    RenderResult out;
    out.regionStart = result.regionStart;
    out.regionEnd = result.regionEnd;
    out.notes = leadingNotes(options);
    for (size_t i = 0; i < result.tracks.size(); ++i) {
        const TrackResult& t = result.tracks[i];
        const Track* track = set.find(t.trackId);
        if (track == nullptr) {
            out.error = "找不到目标轨 " + t.trackId;
            return out;
        }

        // The decision is made once per target and shared by its channels, so they cannot differ
        // in mode or segments.
        const TargetDecision d = decideTarget(result, i, options);
        out.notes.insert(out.notes.end(), d.notes.begin(), d.notes.end());
        const bool curveMode = d.curveMode;
        const std::vector<Segment>& segments = d.segments;
        const RenderOptions& channelOptions = d.channelOptions;
        const bool apply = d.apply;

        RenderedTrack rendered;
        rendered.trackId = t.trackId;
        Track* releasing = release != nullptr ? release->find(t.trackId) : nullptr;
        for (std::size_t c = 0; c < track->audio.channels.size(); ++c) {
            const std::vector<float>& channel = track->audio.channels[c];
            // Cancellation is polled between channels, so a channel already being rendered runs to
            // its end.
            if (cancel != nullptr && cancel->load()) {
                RenderResult cancelled;
                cancelled.cancelled = true;
                cancelled.error = "渲染已取消";
                return cancelled;
            }
            ChannelRenderStats stats;
            rendered.channels.push_back(
                curveMode
                    ? renderChannelCurve(channel, t.delayCurve, t.params.polarity, t.params.phase,
                                         {result.regionStart, result.regionEnd, set.sampleRate}, channelOptions, &stats)
                    : renderChannel(channel, segments, {result.regionStart, result.regionEnd, set.sampleRate},
                                    channelOptions, &stats));
            // The figure kept is that of the worst channel, not the sum: counts of 40 and 55 give
            // 55, matching the per-channel wording of the note.
            rendered.outOfRangeSamples = std::max(rendered.outOfRangeSamples, stats.outOfRangeSamples);
            // `channel` refers to this same vector, so it may be freed only after its render has
            // returned. Swapping with a temporary gives the memory back, which clear() need not
            // do; the channel entry remains, with length zero.
            if (releasing != nullptr) std::vector<float>().swap(releasing->audio.channels[c]);
        }

        // Unapplied targets are still pushed with their copied channels; this flag is what tells
        // them apart.
        rendered.applied = !options.bypass && apply;
        if (rendered.applied) out.notes.push_back(appliedNote(t, d, rendered.outOfRangeSamples));
        out.tracks.push_back(std::move(rendered));
    }
    out.ok = true;
    return out;
}

}  // namespace

namespace render_parts {

// An empty string means the render may go ahead. A low-confidence overall status is not refused
// here, as decideTarget() handles confidence per target.
std::string refusal(const std::string& inputVersion, const AnalysisResult& result) {
    if (result.status == ResultStatus::Failed || result.status == ResultStatus::Cancelled)
        return std::string("没有可渲染的分析结果（") +
               (result.status == ResultStatus::Cancelled ? "已取消" : "分析失败") + "）";
    if (inputVersion != result.inputVersion) return "输入音频已变化，分析结果已过期，请重新分析";
    if (computeOptionsDigest(result.options) != result.optionsDigest) return "分析结果与其选项摘要不一致，请重新分析";
    return {};
}

// These notes depend on the options alone and come before those of any target.
std::vector<std::string> leadingNotes(const RenderOptions& options) {
    std::vector<std::string> notes;
    notes.push_back(std::string("边界策略：") + (options.edgeMode != EdgeMode::UseHandles
                                                     ? "区域外一律补零（ZeroPad）"
                                                     : "使用区域外源音频（UseHandles），无源音频处平滑保护/补零"));
    if (options.bypass) notes.emplace_back("旁通：输出为原始目标音频");
    return notes;
}

// Needs no samples, only the result and options. The index must be valid, as it is used unchecked.
TargetDecision decideTarget(const AnalysisResult& result, size_t i, const RenderOptions& options) {
    const TrackResult& t = result.tracks[i];
    const bool force = options.forceLowConfidence;
    TargetDecision d;
    const bool usable = targetUsable(result, i, force);
    const bool dynamicCurve = !t.delayCurve.empty() && result.options.processMode == ProcessMode::Dynamic;
    // A curve whose every node is bypassed (no window was trusted) changes nothing even
    // when forced: it is reported as not applied, with why, instead of as processed.
    const bool nothingTrusted =
        usable && dynamicCurve &&
        std::all_of(t.delayCurve.begin(), t.delayCurve.end(), [](const DelayPoint& p) { return p.bypassed; });
    d.apply = usable && !nothingTrusted;
    d.channelOptions = options;
    // Setting bypass on the target's own copy of the options makes renderChannel() return the raw
    // source, without touching the other targets. It also makes the segments chosen below
    // irrelevant when a ready target has no trusted node.
    if (!d.apply) d.channelOptions.bypass = true;
    if (!usable) d.notes.push_back(t.trackId + "：结果为" + toString(t.status) + "，未应用，保留原音频");
    if (nothingTrusted)
        d.notes.push_back(t.trackId + "：动态延迟轨迹的所有节点均已旁通（没有可信窗口），未应用，保留原音频");
    // Global bypass turns curve mode off too, though `apply` may stay true; the caller combines
    // both before it reports a target as applied.
    d.curveMode = d.apply && !options.bypass && dynamicCurve;
    if (!d.curveMode) {
        // A forced result is rendered with its measured alignment over the whole region:
        // its stored segments pass the audio through.
        d.segments = d.apply && t.status != ResultStatus::Ready ? wholeRegion(result, t.params)
                                                                : effectiveSegments(result, i, force);
    }
    return d;
}

// The count given is of curve nodes or of segments, according to the mode that was rendered, so
// `d` must be the decision used for this same target.
std::string appliedNote(const TrackResult& t, const TargetDecision& d, long long outOfRangeSamples) {
    const std::string how = d.curveMode ? "连续分数延迟轨迹（" + std::to_string(t.delayCurve.size()) + " 节点）"
                                        : std::to_string(d.segments.size()) + " 个参数区块";
    return t.trackId + "：已处理，" + how + "，边界补零/保护 " + std::to_string(outOfRangeSamples) + " 样本/声道";
}

}  // namespace render_parts

// Performs no staleness check and leaves the set untouched; callers wanting the refusals use
// Render().
RenderResult renderTracks(const AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                          std::atomic<bool>* cancel) {
    return renderTracksFrom(set, result, options, cancel, nullptr);
}

RenderResult RenderReleasing(AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                             std::atomic<bool>* cancel) {
    // The fingerprint is taken from the full set before the call, since rendering empties channels
    // as it proceeds.
    return RenderReleasing(set, result, options, cancel, computeInputVersion(set));
}

// Takes a fingerprint computed earlier, which must describe the set as it is now. The set is
// consumed: rendered channels are left with length zero, and after a cancellation those already
// freed are in neither the set nor the result. A refusal, or a target named twice, leaves the
// samples in place.
RenderResult RenderReleasing(AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                             std::atomic<bool>* cancel, const std::string& inputVersion) {
    RenderResult refused;
    refused.error = refusal(inputVersion, result);
    if (!refused.error.empty()) return refused;
    // A hand-made result naming a target twice renders it twice: nothing is freed then.
    for (std::size_t i = 0; i < result.tracks.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (result.tracks[i].trackId == result.tracks[j].trackId) return renderTracks(set, result, options, cancel);
    // Tracks the result does not render (the reference) are read no more.
    for (Track& track : set.tracks)
        if (result.find(track.id) == nullptr) std::vector<std::vector<float>>().swap(track.audio.channels);
    return renderTracksFrom(set, result, options, cancel, &set);
}

// Makes the same checks in the same order as refusal(), with its own copy of the messages, so a
// change to one has to be repeated in the other to keep the entry points alike. The status comes
// first, which spares fingerprinting the audio for a failed analysis.
RenderResult Render(const AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                    std::atomic<bool>* cancel) {
    RenderResult refused;
    if (result.status == ResultStatus::Failed || result.status == ResultStatus::Cancelled) {
        refused.error = std::string("没有可渲染的分析结果（") +
                        (result.status == ResultStatus::Cancelled ? "已取消" : "分析失败") + "）";
        return refused;
    }
    if (computeInputVersion(set) != result.inputVersion) {
        refused.error = "输入音频已变化，分析结果已过期，请重新分析";
        return refused;
    }
    if (computeOptionsDigest(result.options) != result.optionsDigest) {
        refused.error = "分析结果与其选项摘要不一致，请重新分析";
        return refused;
    }
    return renderTracks(set, result, options, cancel);
}

// An index past the end counts as not usable, so callers may probe without checking the size.
bool targetUsable(const AnalysisResult& result, size_t index, bool force) {
    if (index >= result.tracks.size()) return false;
    const TrackResult& t = result.tracks[index];
    return t.status == ResultStatus::Ready || forcible(t, force);
}

// Ready targets give their stored segments, and anything unusable gives one bypassed segment over
// the region. A forced target gives its stored segments in dynamic mode and its measured
// parameters over the whole region otherwise.
std::vector<Segment> effectiveSegments(const AnalysisResult& result, size_t index, bool force) {
    if (index >= result.tracks.size()) return wholeRegion(result, bypassedParams());
    const TrackResult& t = result.tracks[index];
    if (t.status == ResultStatus::Ready) return t.segments;
    if (forcible(t, force))
        return result.options.processMode == ProcessMode::Dynamic ? t.segments : wholeRegion(result, t.params);
    return wholeRegion(result, bypassedParams());
}

// Overwrites only the rendered region, without resizing; the rest of each channel stays as it was.
// An unknown track makes the return value false, but the other tracks are still written. The set
// must still hold its samples, since a zero-length channel receives nothing.
bool writeRendered(const RenderResult& rendered, AudioSet& set) {
    bool all = true;
    for (const RenderedTrack& r : rendered.tracks) {
        Track* track = set.find(r.trackId);
        if (track == nullptr) {
            all = false;
            continue;
        }
        const size_t channels = std::min(track->audio.channels.size(), r.channels.size());
        for (size_t c = 0; c < channels; ++c) {
            std::vector<float>& dst = track->audio.channels[c];
            const std::vector<float>& src = r.channels[c];
            const long long size = static_cast<long long>(dst.size());
            // The region may reach past a shorter channel, or start before 0 in a hand-made result.
            const long long lo = std::max(0LL, rendered.regionStart);
            // With regionStart = 100, a channel of 1000 samples and 950 rendered ones, hi is
            // min(1000, 1050) = 1000 and the last 50 are dropped. With regionStart = -10, writing
            // starts at position 0 from src[10].
            const long long hi = std::min(size, rendered.regionStart + static_cast<long long>(src.size()));
            for (long long p = lo; p < hi; ++p)
                dst[static_cast<size_t>(p)] = src[static_cast<size_t>(p - rendered.regionStart)];
        }
    }
    return all;
}

}  // namespace vt
