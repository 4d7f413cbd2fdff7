#include "render/track_render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

#include "dsp/fractional_delay.h"
#include "model/fingerprint.h"
#include "phase/allpass.h"

namespace vt {

namespace {

constexpr double kWholeTolerance = 1e-6;  // shifts this close to an integer skip interpolation
constexpr long long kMinFadeLength = 32;  // mirror fade: at least 32 samples ...
constexpr double kFadeSeconds = 0.004;    // ... or 4 ms
// Longest cross-fade or margin honoured (one minute): keeps the ms-to-samples rounding
// defined for absurd option values.
constexpr double kMaxOptionMs = 60000.0;
// Shifts beyond 2^53 samples cannot be told apart from one another (nor reach any source).
constexpr double kMaxShift = 9007199254740992.0;

long long msToSamples(double ms, double sampleRate) {
    const double v = std::clamp(ms, 0.0, kMaxOptionMs) * sampleRate / 1000.0;
    return std::isfinite(v) && v > 0.0 ? std::llround(v) : 0;
}

long long satSub(long long a, long long b) { return a < LLONG_MIN + b ? LLONG_MIN : a - b; }
long long satAdd(long long a, long long b) { return a > LLONG_MAX - b ? LLONG_MAX : a + b; }

// The quantities both channel renderers share.
struct Setup {
    long long usableFirst = 0;  // [usableFirst, usableEnd) of the source may be read
    long long usableEnd = 0;
    bool mirror = false;
    long long fadeLength = kMinFadeLength;
    long long half = 1;    // cross-fade half-length
    long long ramp = 2;    // full cross-fade length G = 2 half
    long long margin = 0;  // all-pass margin, used only with a chain
};

Setup makeSetup(long long sourceLength, long long first, long long end, double sampleRate,
                const RenderOptions& options) {
    Setup s;
    // Any edge mode other than UseHandles reads nothing outside the region.
    const bool zeroPad = options.edgeMode != EdgeMode::UseHandles;
    s.usableFirst = zeroPad ? std::max(0LL, first) : 0;
    s.usableEnd = zeroPad && sourceLength >= end ? end : sourceLength;
    s.mirror = !zeroPad && options.protectEdges;
    const double fadeSamples = kFadeSeconds * sampleRate;
    s.fadeLength =
        std::max(kMinFadeLength,
                 std::isfinite(fadeSamples) && fadeSamples > 0.0 ? std::llround(std::min(fadeSamples, 1e12)) : 0LL);
    long long x = msToSamples(options.crossfadeMs, sampleRate);
    if (x < 3) x = 2;
    s.half = x / 2;
    s.ramp = 2 * s.half;
    s.margin = msToSamples(options.phaseMarginMs, sampleRate);
    return s;
}

float sourceAt(const std::vector<float>& source, long long n) {
    return n >= 0 && n < static_cast<long long>(source.size()) ? source[static_cast<size_t>(n)] : 0.0f;
}

// The raw copy: the full source whatever the edge mode, zero beyond it.
void rawCopy(const std::vector<float>& source, long long first, std::vector<float>& out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = sourceAt(source, first + static_cast<long long>(i));
}

// Source over [from, to), zero outside the usable range.
std::vector<float> passThrough(const std::vector<float>& source, const Setup& s, long long from, long long to) {
    std::vector<float> block(static_cast<size_t>(to - from), 0.0f);
    const long long lo = std::max(from, s.usableFirst), hi = std::min(to, s.usableEnd);
    for (long long p = lo; p < hi; ++p) block[static_cast<size_t>(p - from)] = source[static_cast<size_t>(p)];
    return block;
}

// 0 before the boundary b, 1 after it, linear over G samples centred on it.
double rampAt(long long p, long long b, const Setup& s) {
    const double v = (static_cast<double>(s.half) + static_cast<double>(p - b) + 0.5) / static_cast<double>(s.ramp);
    return std::clamp(v, 0.0, 1.0);
}

// Weight of a stretch [start, end) at p: the fade-in ramp at its start minus the fade-in
// ramp of whatever follows its end. Neighbouring weights telescope, so they sum to 1 at
// every position even where a stretch is shorter than the cross-fade.
double stretchWeight(long long p, long long start, long long end, bool fadeIn, bool fadeOut, const Setup& s) {
    const double in = fadeIn ? rampAt(p, start, s) : 1.0;
    const double out = fadeOut ? rampAt(p, end, s) : 0.0;
    return in - out;
}

// Adds `block` (covering [spanStart, spanEnd)) into `out`, weighted for stretch k of m.
void addWeighted(const std::vector<float>& block, long long spanStart, long long spanEnd, long long start,
                 long long end, size_t k, size_t m, long long first, const Setup& s, std::vector<float>& out) {
    const bool fadeIn = k > 0, fadeOut = k + 1 < m;
    for (long long p = spanStart; p < spanEnd; ++p) {
        const double w = stretchWeight(p, start, end, fadeIn, fadeOut, s);
        if (w <= 0.0) continue;
        out[static_cast<size_t>(p - first)] += static_cast<float>(w * block[static_cast<size_t>(p - spanStart)]);
    }
}

// A stretch's own extent, clamped so far outside [first, end) that the weights inside
// are unchanged while no later arithmetic can overflow.
struct Stretch {
    long long start;
    long long end;
};

Stretch clampStretch(long long start, long long end, long long first, long long last, const Setup& s) {
    const long long lo = satSub(first, 2 * s.ramp), hi = satAdd(last, 2 * s.ramp);
    return {std::clamp(start, lo, hi), std::clamp(end, lo, hi)};
}

// block[i] = sign * (source read at blockStart + i + shift). A constant shift has the same
// sub-sample offset at every position, so where all 16 taps lie inside the usable range
// the interpolated kernel is formed once and run as a plain FIR; the edges (zero or
// mirrored taps, the fade) go through the reader itself.
void fractionalBlock(const std::vector<float>& source, const Setup& s, double shift, float sign, long long blockStart,
                     std::vector<float>& block) {
    const FractionalDelay* fd = FractionalDelay::shared();
    const long long blockEnd = blockStart + static_cast<long long>(block.size());
    const long long whole = static_cast<long long>(std::floor(shift));
    const bool nearWhole = std::fabs(shift - std::round(shift)) < kWholeTolerance;

    long long lo = blockEnd, hi = blockEnd;
    if (!nearWhole) {
        // k + whole - 7 >= usableFirst and k + whole + 8 < usableEnd.
        lo = std::clamp(s.usableFirst - whole + FractionalDelay::kCentreTap, blockStart, blockEnd);
        hi = std::clamp(s.usableEnd - whole - (FractionalDelay::kTaps - FractionalDelay::kCentreTap), lo, blockEnd);
    }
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
    const bool chain = hasChain(params.phase);
    const long long ext = chain ? s.margin : 0;
    const long long blockStart = from - ext, blockEnd = to + ext;
    std::vector<float> block(static_cast<size_t>(blockEnd - blockStart), 0.0f);

    const double bulk = compensatorShift(params.phase);
    const double shift = static_cast<double>(params.delaySamples) + params.fractionalDelay + bulk;
    const float sign = params.polarity < 0 ? -1.0f : 1.0f;

    if (std::fabs(shift) < kMaxShift) {
        const double whole = std::round(shift);
        if (!s.mirror && std::fabs(shift - whole) < kWholeTolerance) {
            const long long sh = static_cast<long long>(whole);
            // k reads k + sh; keep k where that lands in the usable range.
            const long long lo = std::max(blockStart, s.usableFirst - sh);
            const long long hi = std::min(blockEnd, s.usableEnd - sh);
            for (long long k = lo; k < hi; ++k)
                block[static_cast<size_t>(k - blockStart)] = sign * source[static_cast<size_t>(k + sh)];
        } else {
            fractionalBlock(source, s, shift, sign, blockStart, block);
        }
    }

    if (chain) allpass::processChain(block, params.phase, sampleRate);
    if (ext > 0) block = std::vector<float>(block.begin() + ext, block.end() - ext);
    return block;
}

long long countOutOfRange(const AlignParams& params, long long from, long long to, const Setup& s) {
    const double bulk = compensatorShift(params.phase);
    const double shift = std::round(static_cast<double>(params.delaySamples) + params.fractionalDelay) + bulk;
    long long n = 0;
    for (long long p = from; p < to; ++p) {
        const double pos = static_cast<double>(p) + shift;
        if (!(pos >= static_cast<double>(s.usableFirst) && pos < static_cast<double>(s.usableEnd))) ++n;
    }
    return n;
}

struct CurveRun {
    bool bypassed = false;
    int segmentId = 0;
    int polarity = 1;
    long long start = 0;
    long long end = 0;
    std::vector<long long> positions;
    std::vector<double> delays;
};

std::vector<CurveRun> buildRuns(const std::vector<DelayPoint>& curve, int polarity, long long first, long long end) {
    std::vector<CurveRun> runs;
    const size_t n = curve.size();
    for (size_t i = 0; i < n; ++i) {
        const DelayPoint& node = curve[i];
        // Halfway to the neighbours, rounded towards the earlier node; overflow-free.
        long long from = i == 0 ? first : std::midpoint(curve[i - 1].pos, node.pos);
        long long to = i + 1 == n ? end : std::midpoint(node.pos, curve[i + 1].pos);
        from = std::clamp(from, first, end);
        to = std::clamp(to, first, end);
        if (to <= from) continue;
        const int nodePolarity = node.polarity != 0 ? node.polarity : polarity;
        if (!runs.empty()) {
            CurveRun& run = runs.back();
            const bool joins = run.bypassed == node.bypassed &&
                               (node.bypassed || (run.segmentId == node.segmentId && run.polarity == nodePolarity));
            if (joins) {
                run.end = to;
                if (!node.bypassed) {
                    run.positions.push_back(node.pos);
                    run.delays.push_back(node.delaySamples);
                }
                continue;
            }
        }
        CurveRun run;
        run.bypassed = node.bypassed;
        run.segmentId = node.segmentId;
        run.polarity = nodePolarity;
        run.start = from;
        run.end = to;
        if (!node.bypassed) {
            run.positions.push_back(node.pos);
            run.delays.push_back(node.delaySamples);
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

AlignParams bypassedParams() {
    AlignParams p;
    p.bypass = true;
    return p;
}

std::vector<Segment> wholeRegion(const AnalysisResult& result, const AlignParams& params) {
    return {Segment{result.regionStart, result.regionEnd, params}};
}

bool forcible(const TrackResult& t, bool force) {
    return force && t.status == ResultStatus::LowConfidence && !t.outOfRange && !t.params.bypass;
}

}  // namespace

std::vector<float> renderChannel(const std::vector<float>& source, const std::vector<Segment>& segments,
                                 const ChannelSpan& span, const RenderOptions& options, ChannelRenderStats* stats) {
    const long long first = span.first, end = span.end;
    const double sampleRate = span.sampleRate;
    std::vector<float> out(static_cast<size_t>(std::max(0LL, end - first)), 0.0f);
    if (out.empty()) return out;
    if (options.bypass || segments.empty()) {
        rawCopy(source, first, out);
        return out;
    }
    const Setup s = makeSetup(static_cast<long long>(source.size()), first, end, sampleRate, options);

    // Stretches of no length carry no weight; leaving them out keeps the first and last
    // real segments free of a fade towards nothing.
    std::vector<const Segment*> live;
    for (const Segment& seg : segments)
        if (seg.end > seg.start) live.push_back(&seg);

    const size_t m = live.size();
    for (size_t i = 0; i < m; ++i) {
        const Segment& seg = *live[i];
        const Stretch st = clampStretch(seg.start, seg.end, first, end, s);
        const long long spanStart = std::max(first, st.start - (i > 0 ? s.half : 0));
        const long long spanEnd = std::min(end, st.end + (i + 1 < m ? s.half : 0));
        if (spanEnd <= spanStart) continue;

        const std::vector<float> block = seg.params.bypass
                                             ? passThrough(source, s, spanStart, spanEnd)
                                             : alignedBlock(source, seg.params, sampleRate, s, spanStart, spanEnd);
        addWeighted(block, spanStart, spanEnd, st.start, st.end, i, m, first, s, out);

        if (stats && !seg.params.bypass)
            stats->outOfRangeSamples +=
                countOutOfRange(seg.params, std::max(st.start, first), std::min(st.end, end), s);
    }
    return out;
}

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
        const long long spanStart = std::max(first, run.start - (k > 0 ? s.half : 0));
        const long long spanEnd = std::min(end, run.end + (k + 1 < m ? s.half : 0));
        if (spanEnd <= spanStart) continue;

        std::vector<float> block;
        if (run.bypassed || run.positions.empty()) {
            block = passThrough(source, s, spanStart, spanEnd);
        } else {
            std::vector<double> delays = run.delays;
            for (double& d : delays) d += bulk;
            const long long blockStart = spanStart - ext, blockEnd = spanEnd + ext;
            // Only reads for the run's own positions count: margins and cross-fade tails
            // are discarded or counted by the neighbour.
            std::vector<float> before, core, after;
            long long missed = 0;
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
        addWeighted(block, spanStart, spanEnd, run.start, run.end, k, m, first, s, out);
    }
    return out;
}

namespace {

// renderTracks(); with `release` (the same set, writable), each target channel is freed
// once it is rendered.
RenderResult renderTracksFrom(const AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                              std::atomic<bool>* cancel, AudioSet* release) {
    RenderResult out;
    out.regionStart = result.regionStart;
    out.regionEnd = result.regionEnd;
    out.notes.push_back(std::string("边界策略：") + (options.edgeMode != EdgeMode::UseHandles
                                                         ? "区域外一律补零（ZeroPad）"
                                                         : "使用区域外源音频（UseHandles），无源音频处平滑保护/补零"));
    if (options.bypass) out.notes.emplace_back("旁通：输出为原始目标音频");

    const bool force = options.forceLowConfidence;
    for (size_t i = 0; i < result.tracks.size(); ++i) {
        const TrackResult& t = result.tracks[i];
        const Track* track = set.find(t.trackId);
        if (track == nullptr) {
            out.error = "找不到目标轨 " + t.trackId;
            return out;
        }

        const bool usable = targetUsable(result, i, force);
        const bool dynamicCurve = !t.delayCurve.empty() && result.options.processMode == ProcessMode::Dynamic;
        // A curve whose every node is bypassed (no window was trusted) changes nothing even
        // when forced: it is reported as not applied, with why, instead of as processed.
        const bool nothingTrusted =
            usable && dynamicCurve &&
            std::all_of(t.delayCurve.begin(), t.delayCurve.end(), [](const DelayPoint& p) { return p.bypassed; });
        const bool apply = usable && !nothingTrusted;
        RenderOptions channelOptions = options;
        if (!apply) channelOptions.bypass = true;
        if (!usable) out.notes.push_back(t.trackId + "：结果为" + toString(t.status) + "，未应用，保留原音频");
        if (nothingTrusted)
            out.notes.push_back(t.trackId + "：动态延迟轨迹的所有节点均已旁通（没有可信窗口），未应用，保留原音频");
        const bool curveMode = apply && !options.bypass && dynamicCurve;
        std::vector<Segment> segments;
        if (!curveMode) {
            // A forced result is rendered with its measured alignment over the whole region:
            // its stored segments pass the audio through.
            segments = apply && t.status != ResultStatus::Ready ? wholeRegion(result, t.params)
                                                                : effectiveSegments(result, i, force);
        }

        RenderedTrack rendered;
        rendered.trackId = t.trackId;
        Track* releasing = release != nullptr ? release->find(t.trackId) : nullptr;
        for (std::size_t c = 0; c < track->audio.channels.size(); ++c) {
            const std::vector<float>& channel = track->audio.channels[c];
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
            rendered.outOfRangeSamples = std::max(rendered.outOfRangeSamples, stats.outOfRangeSamples);
            if (releasing != nullptr) std::vector<float>().swap(releasing->audio.channels[c]);
        }

        rendered.applied = !options.bypass && apply;
        if (rendered.applied) {
            const std::string how = curveMode ? "连续分数延迟轨迹（" + std::to_string(t.delayCurve.size()) + " 节点）"
                                              : std::to_string(segments.size()) + " 个参数区块";
            out.notes.push_back(t.trackId + "：已处理，" + how + "，边界补零/保护 " +
                                std::to_string(rendered.outOfRangeSamples) + " 样本/声道");
        }
        out.tracks.push_back(std::move(rendered));
    }
    out.ok = true;
    return out;
}

// Why a result may not be rendered from `set`; empty when it may.
std::string refusal(const std::string& inputVersion, const AnalysisResult& result) {
    if (result.status == ResultStatus::Failed || result.status == ResultStatus::Cancelled)
        return std::string("没有可渲染的分析结果（") +
               (result.status == ResultStatus::Cancelled ? "已取消" : "分析失败") + "）";
    if (inputVersion != result.inputVersion) return "输入音频已变化，分析结果已过期，请重新分析";
    if (computeOptionsDigest(result.options) != result.optionsDigest) return "分析结果与其选项摘要不一致，请重新分析";
    return {};
}

}  // namespace

RenderResult renderTracks(const AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                          std::atomic<bool>* cancel) {
    return renderTracksFrom(set, result, options, cancel, nullptr);
}

RenderResult RenderReleasing(AudioSet& set, const AnalysisResult& result, const RenderOptions& options,
                             std::atomic<bool>* cancel) {
    return RenderReleasing(set, result, options, cancel, computeInputVersion(set));
}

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

bool targetUsable(const AnalysisResult& result, size_t index, bool force) {
    if (index >= result.tracks.size()) return false;
    const TrackResult& t = result.tracks[index];
    return t.status == ResultStatus::Ready || forcible(t, force);
}

std::vector<Segment> effectiveSegments(const AnalysisResult& result, size_t index, bool force) {
    if (index >= result.tracks.size()) return wholeRegion(result, bypassedParams());
    const TrackResult& t = result.tracks[index];
    if (t.status == ResultStatus::Ready) return t.segments;
    if (forcible(t, force))
        return result.options.processMode == ProcessMode::Dynamic ? t.segments : wholeRegion(result, t.params);
    return wholeRegion(result, bypassedParams());
}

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
            const long long hi = std::min(size, rendered.regionStart + static_cast<long long>(src.size()));
            for (long long p = lo; p < hi; ++p)
                dst[static_cast<size_t>(p)] = src[static_cast<size_t>(p - rendered.regionStart)];
        }
    }
    return all;
}

}  // namespace vt
