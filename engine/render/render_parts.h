// The pieces both channel renderers (whole-buffer and streamed) share, so that the two
// form every weight, edge and run the same way, bit for bit. Internal to engine/render.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "model/alignment_model.h"
#include "render/track_render.h"

namespace vt::render_parts {

constexpr double kWholeTolerance = 1e-6;  // shifts this close to an integer skip interpolation
constexpr long long kMinFadeLength = 32;  // mirror fade: at least 32 samples ...
constexpr double kFadeSeconds = 0.004;    // ... or 4 ms
// Longest cross-fade or margin honoured (one minute): keeps the ms-to-samples rounding
// defined for absurd option values.
constexpr double kMaxOptionMs = 60000.0;
// Shifts beyond 2^53 samples cannot be told apart from one another (nor reach any source).
constexpr double kMaxShift = 9007199254740992.0;

inline long long msToSamples(double ms, double sampleRate) {
    const double v = std::clamp(ms, 0.0, kMaxOptionMs) * sampleRate / 1000.0;
    return std::isfinite(v) && v > 0.0 ? std::llround(v) : 0;
}

inline long long satSub(long long a, long long b) { return a < LLONG_MIN + b ? LLONG_MIN : a - b; }
inline long long satAdd(long long a, long long b) { return a > LLONG_MAX - b ? LLONG_MAX : a + b; }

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

inline Setup makeSetup(long long sourceLength, long long first, long long end, double sampleRate,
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

// 0 before the boundary b, 1 after it, linear over G samples centred on it.
inline double rampAt(long long p, long long b, const Setup& s) {
    const double v = (static_cast<double>(s.half) + static_cast<double>(p - b) + 0.5) / static_cast<double>(s.ramp);
    return std::clamp(v, 0.0, 1.0);
}

// Weight of a stretch [start, end) at p: the fade-in ramp at its start minus the fade-in
// ramp of whatever follows its end. Neighbouring weights telescope, so they sum to 1 at
// every position even where a stretch is shorter than the cross-fade.
inline double stretchWeight(long long p, long long start, long long end, bool fadeIn, bool fadeOut, const Setup& s) {
    const double in = fadeIn ? rampAt(p, start, s) : 1.0;
    const double out = fadeOut ? rampAt(p, end, s) : 0.0;
    return in - out;
}

// A stretch's own extent, clamped so far outside [first, end) that the weights inside
// are unchanged while no later arithmetic can overflow.
struct Stretch {
    long long start;
    long long end;
};

inline Stretch clampStretch(long long start, long long end, long long first, long long last, const Setup& s) {
    const long long lo = satSub(first, 2 * s.ramp), hi = satAdd(last, 2 * s.ramp);
    return {std::clamp(start, lo, hi), std::clamp(end, lo, hi)};
}

// One segment's share of a render of [first, end): its clamped stretch, and the span it is
// rendered over, reaching half a fade into its neighbours.
struct SegmentPiece {
    const Segment* segment;
    Stretch stretch;
    long long spanStart;
    long long spanEnd;
    bool fadeIn;
    bool fadeOut;
};

// The pieces of `segments` in order. Stretches of no length carry no weight; leaving them
// out keeps the first and last real segments free of a fade towards nothing. Pieces whose
// span is empty are dropped.
inline std::vector<SegmentPiece> segmentPieces(const std::vector<Segment>& segments, long long first, long long end,
                                               const Setup& s) {
    std::vector<const Segment*> live;
    for (const Segment& seg : segments)
        if (seg.end > seg.start) live.push_back(&seg);
    std::vector<SegmentPiece> pieces;
    const size_t m = live.size();
    for (size_t i = 0; i < m; ++i) {
        const Stretch st = clampStretch(live[i]->start, live[i]->end, first, end, s);
        const long long spanStart = std::max(first, st.start - (i > 0 ? s.half : 0));
        const long long spanEnd = std::min(end, st.end + (i + 1 < m ? s.half : 0));
        if (spanEnd > spanStart) pieces.push_back({live[i], st, spanStart, spanEnd, i > 0, i + 1 < m});
    }
    return pieces;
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

inline std::vector<CurveRun> buildRuns(const std::vector<DelayPoint>& curve, int polarity, long long first,
                                       long long end) {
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

inline long long countOutOfRange(const AlignParams& params, long long from, long long to, const Setup& s) {
    const double bulk = compensatorShift(params.phase);
    const double shift = std::round(static_cast<double>(params.delaySamples) + params.fractionalDelay) + bulk;
    long long n = 0;
    for (long long p = from; p < to; ++p) {
        const double pos = static_cast<double>(p) + shift;
        if (!(pos >= static_cast<double>(s.usableFirst) && pos < static_cast<double>(s.usableEnd))) ++n;
    }
    return n;
}

// What renderTracks does with target `index`: whether its alignment is applied, how, and
// the notes it gives before rendering it.
struct TargetDecision {
    bool apply = false;
    bool curveMode = false;         // rendered along the dynamic delay curve
    std::vector<Segment> segments;  // otherwise, with these
    RenderOptions channelOptions;   // bypass set when it is not applied
    std::vector<std::string> notes;
};
TargetDecision decideTarget(const AnalysisResult& result, size_t index, const RenderOptions& options);
// The note of a target rendered with its alignment applied.
std::string appliedNote(const TrackResult& t, const TargetDecision& d, long long outOfRangeSamples);
// The notes every render opens with.
std::vector<std::string> leadingNotes(const RenderOptions& options);
// Why a result may not be rendered from audio with fingerprint `inputVersion`; empty when it may.
std::string refusal(const std::string& inputVersion, const AnalysisResult& result);

}  // namespace vt::render_parts
