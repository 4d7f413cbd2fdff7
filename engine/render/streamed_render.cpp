/*
 * Renders one output channel in successive blocks, fetching only the source audio that each block
 * reaches. fromSegments and fromCurve cut the output range into pieces that overlap by a
 * cross-fade; render takes values from each piece touching the block and adds them by weight. A
 * piece with an all-pass chain pulls its values through a stack of stages, each asking the one
 * below for adjoining ranges, so filter states, pending input and the curve cursor hold only while
 * blocks run forward without gaps. planStreamedRender makes the same decisions without reading
 * audio, to give notes, errors and out-of-range counts.
 */
#include "render/streamed_render.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/fractional_delay.h"
#include "phase/allpass.h"
#include "render/render_parts.h"

namespace vt {

using namespace render_parts;

namespace {

// A backward section started from rest this many time constants past a block has rung
// down by e^-139 (about 2^-200, ample for four sections' polynomial growth) at the block.
constexpr double kBackwardDecay = 139.0;
constexpr long long kMinLookahead = 64;
// Read positions are clamped here before they become integers; the usable range is far inside.
constexpr double kPositionLimit = 4611686018427387904.0;  // 2^62

// Converting a double outside the integer's range is undefined, so infinities and huge values are
// clamped first. NaN has no place in that order and gets its own exit.
long long clampedFloor(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<long long>(std::floor(std::clamp(v, -kPositionLimit, kPositionLimit)));
}

// How far past a block a backward pass must start for its sections to have rung down.
long long backwardLookahead(const allpass::ChainPass& pass) {
    // b0 is the squared pole radius. The section with the largest radius decays slowest, so it
    // sets the length for the whole pass.
    double r = 0.0;
    for (int k = 0; k < pass.count; ++k) r = std::max(r, std::sqrt(pass.sections[static_cast<size_t>(k)].b0));
    // The needed length grows without bound as r approaches 1, so the cap bounds the look-ahead
    // too.
    r = std::min(r, allpass::kMaxRadius);
    // No sections, or only zero radii, leave nothing to ring; leaving here also avoids the
    // logarithm of zero.
    if (!(r > 0.0)) return kMinLookahead;
    // Solves r^n = e^-139 for n. A capped radius of 0.9 gives 139 / 0.10536 = 1319.3, rounded up
    // to 1320, plus 64 = 1384 samples.
    return static_cast<long long>(std::ceil(kBackwardDecay / -std::log(r))) + kMinLookahead;
}

}  // namespace

// One stretch of the output: a segment or curve run with its cross-fade reach.
struct Piece {
    // Pass copies the source unshifted, Shifted reads it at one constant shift, and Curve works
    // out a delay for every sample.
    enum class Kind { Pass, Shifted, Curve };
    Kind kind = Kind::Pass;
    // The span exceeds the extent by half a cross-fade on each side that fades, clipped to the
    // output range. With half = 96, an inner stretch [1000, 2000) is rendered over [904, 2096).
    long long spanStart = 0, spanEnd = 0;  // where it carries weight
    long long start = 0, end = 0;          // its own extent, for the weights
    bool fadeIn = false, fadeOut = false;
    // Shifted
    double shift = 0.0;
    float sign = 1.0f;
    bool silent = false;  // a shift no source reaches
    bool direct = false;  // a whole shift read without interpolation
    long long wholeShift = 0;
    // Curve
    std::vector<long long> positions;
    std::vector<double> delays;  // bulk shift included
    int polarity = 1;
    std::size_t node = 0;  // the curve's node scan, carried between blocks
    // All-pass chain (none: empty)
    std::vector<allpass::ChainPass> passes;
    struct Stage {
        // Memory of a forward pass between blocks. A backward pass starts from rest for every
        // block and leaves this untouched.
        allpass::PassState state;
        long long lookahead = 0;     // backward passes only
        std::vector<float> pending;  // backward: its input from pendingFirst on
        long long pendingFirst = 0;
    };
    std::vector<Stage> stages;
    long long chainFirst = 0, chainEnd = 0;  // the chain's block
    // Set when the chain's lead-in is run; from then on each request must begin where the previous
    // one ended.
    bool primed = false;
};

// What the out-of-range count of one stretch needs.
struct MissCount {
    AlignParams params;                // a segment's
    std::vector<long long> positions;  // or a curve run's nodes, bulk shift in the delays
    std::vector<double> delays;
    // The stretch's own extent without its fade reach, so that adjoining stretches do not both
    // count the samples of their overlap.
    long long from = 0, to = 0;
};

// Pieces are discarded as the output passes them, but misses, setup and sourceLength stay, so the
// out-of-range count can be asked for before, during or after rendering.
struct StreamedChannel::State {
    long long first = 0, end = 0, next = 0;
    long long sourceLength = 0;
    bool raw = false;  // a plain copy of the source
    Setup setup;
    std::vector<Piece> pieces;
    std::vector<MissCount> misses;
    long long outOfRange = -1;  // counted on first request
    std::vector<float> values, scratch;
    std::vector<double> positions;  // a curve block's read positions

    // Positions of the source reads at [a + low, b - 1 + high) may touch, the mirror's reflections included.
    bool window(ChannelSource& source, long long a, long long b, double low, double high, SignalSpan& span,
                bool& empty) const {
        // A whole tap length is added on both sides, which covers the interpolator wherever its
        // centre lies; the extra 1 makes up for the floor.
        long long lo = clampedFloor(static_cast<double>(a) + low) - FractionalDelay::kTaps;
        long long hi = clampedFloor(static_cast<double>(b) + high) + FractionalDelay::kTaps + 1;
        const long long uF = setup.usableFirst, uE = std::min(setup.usableEnd, sourceLength);
        // Reads farther outside than the mirror's fade (or the taps' reach) are zeros.
        const long long reach = (setup.mirror ? setup.fadeLength : 0) + FractionalDelay::kTaps + 1;
        // Limits the request when a shift lies far outside the source; without it the mirror step
        // below would widen the fetch for reads that are zero anyway.
        lo = std::max(lo, uF - reach);
        hi = std::min(hi, uE + reach);
        if (setup.mirror && uE > uF && hi > lo) {
            // A read at distance d before the usable start reflects to about d after it, so the
            // far bound must reach that deep. With usable [0, 1000) and lo = -20, hi becomes at
            // least 20. The next line does the same at the other end.
            if (lo < uF) hi = std::max(hi, uF + std::min(uF - lo, uE - uF));
            if (hi > uE) lo = std::min(lo, uE - std::min(hi - uE, uE - uF));
        }
        // Both bounds end inside the usable range. A request wholly outside collapses to lo == hi,
        // and the inner max keeps the clamp valid when the usable range is empty.
        lo = std::clamp(lo, uF, std::max(uF, uE));
        hi = std::clamp(hi, lo, std::max(uF, uE));
        empty = hi <= lo;
        // Nothing to fetch counts as success. The span stays unset, so callers must test empty
        // before reading it.
        if (empty) return true;
        return source.fetch(lo, hi, span);
    }

    // Writes the piece's values before any all-pass filtering. With a chain, [a, b) may extend
    // beyond the span by the margin. False means a fetch failed. A curve piece moves its node
    // cursor here, so its ranges must go forward.
    bool generate(Piece& pc, ChannelSource& source, long long a, long long b, float* dst) {
        const long long n = b - a;
        // Zeroing first lets the early returns below stand for silence.
        std::fill(dst, dst + n, 0.0f);
        if (n <= 0) return true;
        const Setup& s = setup;
        SignalSpan span;
        bool empty = false;
        switch (pc.kind) {
            case Piece::Kind::Pass: {
                const long long lo = std::max(a, s.usableFirst), hi = std::min(b, s.usableEnd);
                if (hi <= lo) return true;
                if (!source.fetch(lo, hi, span)) return false;
                for (long long p = lo; p < hi; ++p) dst[p - a] = span[p];
                return true;
            }
            case Piece::Kind::Shifted: {
                if (pc.silent) return true;
                if (pc.direct) {
                    const long long sh = pc.wholeShift;
                    // Output k reads source k + sh, so the usable range is moved back by sh. With
                    // usable [0, 1000) and sh = 5, k runs from -5 up to but not including 995, and
                    // the rest stays zero.
                    const long long lo = std::max(a, s.usableFirst - sh), hi = std::min(b, s.usableEnd - sh);
                    if (hi <= lo) return true;
                    if (!source.fetch(lo + sh, hi + sh, span)) return false;
                    for (long long k = lo; k < hi; ++k) dst[k - a] = pc.sign * span[k + sh];
                    return true;
                }
                if (!window(source, a, b, pc.shift, pc.shift, span, empty)) return false;
                const FractionalDelay* fd = FractionalDelay::shared();
                const double shift = pc.shift;
                const long long whole = static_cast<long long>(std::floor(shift));
                const bool nearWhole = std::fabs(shift - std::round(shift)) < kWholeTolerance;
                // Starting with lo = hi = b sends every sample through readAt. That holds for
                // near-whole shifts, which arrive here only when mirroring is on.
                long long lo = b, hi = b;
                if (!nearWhole) {
                    // From lo to hi all taps fall inside the usable range, so the bulk read needs
                    // no edge handling. The clamps keep a <= lo <= hi <= b even when the block
                    // lies wholly at an edge or the source is shorter than the taps.
                    lo = std::clamp(s.usableFirst - whole + FractionalDelay::kCentreTap, a, b);
                    hi =
                        std::clamp(s.usableEnd - whole - (FractionalDelay::kTaps - FractionalDelay::kCentreTap), lo, b);
                }
                const auto readAt = [&](long long k) {
                    dst[k - a] = pc.sign * (empty ? 0.0f
                                                  : fd->read(span, s.usableFirst, s.usableEnd,
                                                             static_cast<double>(k) + shift, s.mirror, s.fadeLength));
                };
                for (long long k = a; k < lo; ++k) readAt(k);
                // Only the samples before lo and from hi on pay for the per-sample edge logic.
                if (hi > lo) fd->readInterior(span, lo, hi, shift, pc.sign, dst + (lo - a));
                for (long long k = hi; k < b; ++k) readAt(k);
                return true;
            }
            case Piece::Kind::Curve: {
                if (sourceLength <= 0 || pc.positions.empty()) return true;
                const std::vector<long long>& pos = pc.positions;
                const std::vector<double>& del = pc.delays;
                // The read positions first, so that only the source they reach is fetched.
                positions.resize(static_cast<size_t>(n));
                // These bound absolute read positions rather than shifts, so window is given the
                // one-sample range [0, 1) and adds them to that.
                double low = 0.0, high = 0.0;
                bool any = false;
                for (long long k = a; k < b; ++k) {
                    // pc.node resumes the node scan where the last block left it, so the curve is
                    // not searched from its start for every sample.
                    const double at = static_cast<double>(k) + curveDelayAt(pos, del, k, pc.node);
                    positions[static_cast<size_t>(k - a)] = at;
                    // One NaN or infinity would spoil the bounds for the whole block.
                    if (!std::isfinite(at)) continue;
                    low = any ? std::min(low, at) : at;
                    high = any ? std::max(high, at) : at;
                    any = true;
                }
                // Non-finite positions read zeros, touching no sample.
                if (any && !window(source, 0, 1, low, high, span, empty)) return false;
                // With no finite position nothing was fetched, so the loop below must not touch
                // the span.
                if (!any) empty = true;
                const FractionalDelay* fd = FractionalDelay::shared();
                const long long first = std::max(s.usableFirst, 0LL), end = std::min(s.usableEnd, sourceLength);
                for (long long k = a; k < b; ++k) {
                    const double at = positions[static_cast<size_t>(k - a)];
                    const float v = empty ? 0.0f : fd->read(span, first, end, at, s.mirror, s.fadeLength);
                    dst[k - a] = pc.polarity < 0 ? -v : v;
                }
                return true;
            }
        }
        return true;
    }

    // Output of stage `k` of the piece's chain (0: the shifted read, k: after pass k - 1) over
    // [a, b); calls for one stage come in order and adjoin.
    bool stage(Piece& pc, ChannelSource& source, size_t k, long long a, long long b, float* dst) {
        if (k == 0) return generate(pc, source, a, b, dst);
        const allpass::ChainPass& pass = pc.passes[k - 1];
        Piece::Stage& st = pc.stages[k - 1];
        if (!pass.backwards) {
            // The lower stage writes its output to dst and the filter then runs in place. st.state
            // continues from the previous call, which is why a gap or a repeated range would
            // corrupt the output.
            if (!stage(pc, source, k - 1, a, b, dst)) return false;
            allpass::runPass(pass, st.state, dst, static_cast<size_t>(b - a));
            return true;
        }
        // The input it needs reaches the lookahead past b, or the block's true end.
        const long long e = std::min(pc.chainEnd, std::max(b, b + st.lookahead));
        // End of the input already held; the stage below has produced everything up to here.
        const long long have = st.pendingFirst + static_cast<long long>(st.pending.size());
        if (e > have) {
            // Only the missing tail is requested, which keeps the lower stage's calls adjoining.
            // With a look-ahead of 1384 and chainFirst = 0, block [0, 512) pulls input up to 1896,
            // and block [512, 1024) then pulls just [1896, 2408), unless chainEnd comes first.
            st.pending.resize(static_cast<size_t>(e - st.pendingFirst));
            if (!stage(pc, source, k - 1, have, e, st.pending.data() + (have - st.pendingFirst))) return false;
        }
        // The filter overwrites its buffer, while pending must stay unfiltered: the samples past b
        // are filtered again for the next block.
        std::vector<float> work(st.pending.begin() + (a - st.pendingFirst), st.pending.begin() + (e - st.pendingFirst));
        // Each block starts the backward filter from rest at e. The start-up error has decayed by
        // the time it reaches b, and at chainEnd rest is the chain's real starting state.
        allpass::PassState rest;
        allpass::runPass(pass, rest, work.data(), work.size());
        std::copy(work.begin(), work.begin() + (b - a), dst);
        // Later blocks start at b, so earlier input is dropped and the buffer stays near one
        // look-ahead plus one block.
        st.pending.erase(st.pending.begin(), st.pending.begin() + (b - st.pendingFirst));
        st.pendingFirst = b;
        return true;
    }

    // The piece's values over [a, b) within its span.
    bool pieceValues(Piece& pc, ChannelSource& source, long long a, long long b, float* dst) {
        if (pc.passes.empty()) return generate(pc, source, a, b, dst);
        const size_t top = pc.passes.size();
        if (!pc.primed) {
            // The chain starts from rest at its block's start, the margin before the span.
            pc.primed = true;
            // All stages begin at the same position, so the first request at each level starts at
            // chainFirst.
            for (auto& st : pc.stages) st.pendingFirst = pc.chainFirst;
            if (a > pc.chainFirst) {
                // The lead-in up to a is computed and thrown away, just to settle the filters. It
                // needs its own buffer because resizing values here could move the memory dst
                // points to.
                scratch.resize(static_cast<size_t>(a - pc.chainFirst));
                if (!stage(pc, source, top, pc.chainFirst, a, scratch.data())) return false;
            }
        }
        return stage(pc, source, top, a, b, dst);
    }
};

StreamedChannel::StreamedChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamedChannel::StreamedChannel(StreamedChannel&&) noexcept = default;
StreamedChannel& StreamedChannel::operator=(StreamedChannel&&) noexcept = default;
// The special members are defined here because unique_ptr needs the complete State type to delete
// it.
StreamedChannel::~StreamedChannel() = default;

long long StreamedChannel::next() const { return state_->next; }
long long StreamedChannel::outOfRangeSamples() const {
    // The method is const, but the state behind the pointer is not, so the result can be cached
    // there.
    State& st = *state_;
    // The count walks every output position of the counted stretches, so it is done once. A raw
    // channel has no misses and gives 0.
    if (st.outOfRange >= 0) return st.outOfRange;
    st.outOfRange = 0;
    const Setup& s = st.setup;
    // Curves count reads outside the usable source as renderCurve does.
    const long long usableFirst = std::max(s.usableFirst, 0LL), usableEnd = std::min(s.usableEnd, st.sourceLength);
    for (const MissCount& m : st.misses) {
        // Empty positions mark a segment, which is counted from its rounded constant shift.
        if (m.positions.empty()) {
            st.outOfRange += countOutOfRange(m.params, m.from, m.to, s);
            continue;
        }
        if (st.sourceLength <= 0) continue;
        const std::vector<long long>& pos = m.positions;
        const std::vector<double>& del = m.delays;
        // A local cursor leaves the rendering piece's own node scan undisturbed.
        size_t cursor = 0;
        for (long long n = m.from; n < m.to; ++n) {
            const double at = static_cast<double>(n) + curveDelayAt(pos, del, n, cursor);
            // A NaN position fails both comparisons and is not counted.
            if (at >= static_cast<double>(usableEnd) || at < static_cast<double>(usableFirst)) ++st.outOfRange;
        }
    }
    return st.outOfRange;
}

namespace {

// Leaves passes empty when the phase has no chain, which pieceValues takes as the direct route.
void attachChain(Piece& pc, const PhaseParams& phase, double sampleRate, long long margin) {
    if (!hasChain(phase)) return;
    pc.passes = allpass::chainPasses(phase, sampleRate);
    pc.stages.resize(pc.passes.size());
    for (size_t k = 0; k < pc.passes.size(); ++k)
        if (pc.passes[k].backwards) pc.stages[k].lookahead = backwardLookahead(pc.passes[k]);
    // The chain runs over the span plus a margin on both sides, so forward passes settle before
    // the span and backward passes after it. These bounds may lie outside the output range.
    pc.chainFirst = pc.spanStart - margin;
    pc.chainEnd = pc.spanEnd + margin;
}

std::unique_ptr<StreamedChannel::State> baseState(const ChannelSpan& span, long long sourceLength) {
    auto st = std::make_unique<StreamedChannel::State>();
    st->first = span.first;
    // A reversed range becomes an empty one, so render gives only zeros.
    st->end = std::max(span.first, span.end);
    st->next = span.first;
    st->sourceLength = std::max(0LL, sourceLength);
    return st;
}

}  // namespace

StreamedChannel StreamedChannel::fromSegments(const std::vector<Segment>& segments, const ChannelSpan& span,
                                              long long sourceLength, const RenderOptions& options) {
    auto st = baseState(span, sourceLength);
    const long long first = st->first, end = st->end;
    // These cases copy the source as it is. Segments that all have zero length do not count as
    // empty here; they yield no pieces and therefore silence.
    if (end <= first || options.bypass || segments.empty()) {
        st->raw = true;
        return StreamedChannel(std::move(st));
    }
    const Setup s = makeSetup(st->sourceLength, first, end, span.sampleRate, options);
    st->setup = s;
    for (const SegmentPiece& piece : segmentPieces(segments, first, end, s)) {
        const Segment& seg = *piece.segment;
        const Stretch stretch = piece.stretch;
        Piece pc;
        pc.spanStart = piece.spanStart;
        pc.spanEnd = piece.spanEnd;
        pc.start = stretch.start;
        pc.end = stretch.end;
        pc.fadeIn = piece.fadeIn;
        pc.fadeOut = piece.fadeOut;
        if (seg.params.bypass) {
            pc.kind = Piece::Kind::Pass;
        } else {
            const AlignParams& params = seg.params;
            pc.kind = Piece::Kind::Shifted;
            pc.shift =
                static_cast<double>(params.delaySamples) + params.fractionalDelay + compensatorShift(params.phase);
            pc.sign = params.polarity < 0 ? -1.0f : 1.0f;
            // The negated comparison also catches NaN. A silent piece keeps its weight but
            // contributes zeros, and the integer conversion below is skipped.
            pc.silent = !(std::fabs(pc.shift) < kMaxShift);
            if (!pc.silent) {
                const double whole = std::round(pc.shift);
                // A shift of 12.0000004 is within 1e-6 of 12 and is copied directly, while 12.25
                // is interpolated. Mirroring rules out the plain copy, since samples past an edge
                // must then be reflected and faded.
                pc.direct = !s.mirror && std::fabs(pc.shift - whole) < kWholeTolerance;
                pc.wholeShift = static_cast<long long>(whole);
            }
            attachChain(pc, params.phase, span.sampleRate, s.margin);
            // Bypassed segments add no entry, so they never count as out of range.
            st->misses.push_back({params, {}, {}, std::max(stretch.start, first), std::min(stretch.end, end)});
        }
        st->pieces.push_back(std::move(pc));
    }
    return StreamedChannel(std::move(st));
}

StreamedChannel StreamedChannel::fromCurve(const std::vector<DelayPoint>& curve, int polarity, const PhaseParams& phase,
                                           const ChannelSpan& span, long long sourceLength,
                                           const RenderOptions& options) {
    auto st = baseState(span, sourceLength);
    const long long first = st->first, end = st->end;
    std::vector<CurveRun> runs;
    if (end > first && !options.bypass && !curve.empty()) runs = buildRuns(curve, polarity, first, end);
    // buildRuns drops nodes without any extent, so even a non-empty curve can end here as a plain
    // copy.
    if (runs.empty()) {
        st->raw = true;
        return StreamedChannel(std::move(st));
    }
    const Setup s = makeSetup(st->sourceLength, first, end, span.sampleRate, options);
    st->setup = s;
    const double bulk = compensatorShift(phase);
    const size_t m = runs.size();
    for (size_t k = 0; k < m; ++k) {
        CurveRun& run = runs[k];
        Piece pc;
        // Interior runs reach half a cross-fade into their neighbours; the first and last run have
        // no fade at the outer ends.
        pc.spanStart = std::max(first, run.start - (k > 0 ? s.half : 0));
        pc.spanEnd = std::min(end, run.end + (k + 1 < m ? s.half : 0));
        if (pc.spanEnd <= pc.spanStart) continue;
        pc.start = run.start;
        pc.end = run.end;
        pc.fadeIn = k > 0;
        pc.fadeOut = k + 1 < m;
        // A bypassed run has no delay nodes and plays the source unshifted.
        if (run.bypassed || run.positions.empty()) {
            pc.kind = Piece::Kind::Pass;
        } else {
            pc.kind = Piece::Kind::Curve;
            pc.positions = std::move(run.positions);
            pc.delays = std::move(run.delays);
            // The bulk shift goes into the nodes once, before they are copied into misses, so
            // rendering and counting read the same positions.
            for (double& d : pc.delays) d += bulk;
            pc.polarity = run.polarity;
            attachChain(pc, phase, span.sampleRate, s.margin);
            st->misses.push_back({{}, pc.positions, pc.delays, run.start, run.end});
        }
        st->pieces.push_back(std::move(pc));
    }
    return StreamedChannel(std::move(st));
}

// Writes the next count samples, with zeros beyond the channel's end. Returns false when a fetch
// fails.
bool StreamedChannel::render(ChannelSource& source, float* out, long long count) {
    State& st = *state_;
    if (count <= 0) return true;
    std::fill(out, out + count, 0.0f);
    const long long b0 = st.next, b1 = st.next + count;
    // The position moves on before any reading, so next() is past this block whatever the outcome.
    st.next = b1;
    const long long hi = std::min(b1, st.end);
    if (hi <= b0) return true;
    if (st.raw) {
        // The full source whatever the edge mode, zero beyond it.
        const long long lo = std::max(b0, 0LL), top = std::min(hi, st.sourceLength);
        if (top <= lo) return true;
        SignalSpan span;
        if (!source.fetch(lo, top, span)) return false;
        for (long long p = lo; p < top; ++p) out[p - b0] = span[p];
        return true;
    }
    for (Piece& pc : st.pieces) {
        // The part of this block in which the piece carries weight. Successive blocks give
        // adjoining parts, as the chain and the curve cursor require.
        const long long a = std::max(b0, pc.spanStart), b = std::min(hi, pc.spanEnd);
        if (b <= a) continue;
        st.values.resize(static_cast<size_t>(b - a));
        if (!st.pieceValues(pc, source, a, b, st.values.data())) return false;
        for (long long p = a; p < b; ++p) {
            // For half = 2 and a boundary at 100, the incoming piece gets 0.125, 0.375, 0.625 and
            // 0.875 at 98 to 101, and the outgoing piece gets the rest up to 1.
            const double w = stretchWeight(p, pc.start, pc.end, pc.fadeIn, pc.fadeOut, st.setup);
            if (w <= 0.0) continue;
            out[p - b0] += static_cast<float>(w * st.values[static_cast<size_t>(p - a)]);
        }
    }
    // Pieces wholly behind the output are done: their buffers go.
    std::erase_if(st.pieces, [hi](const Piece& pc) { return pc.spanEnd <= hi; });
    return true;
}

StreamedChannel streamedChannel(const AnalysisResult& result, std::size_t index, long long sourceLength,
                                double sampleRate, const RenderOptions& options) {
    // The index is not checked; it must be below result.tracks.size().
    const TrackResult& t = result.tracks[index];
    const TargetDecision d = decideTarget(result, index, options);
    const ChannelSpan span{result.regionStart, result.regionEnd, sampleRate};
    // The curve route takes its polarity and phase from the track, the segment route from each
    // segment. Both use channelOptions, which carries the bypass of a target that is not applied.
    if (d.curveMode)
        return StreamedChannel::fromCurve(t.delayCurve, t.params.polarity, t.params.phase, span, sourceLength,
                                          d.channelOptions);
    return StreamedChannel::fromSegments(d.segments, span, sourceLength, d.channelOptions);
}

RenderResult planStreamedRender(const AnalysisResult& result, const RenderOptions& options,
                                const std::string& inputVersion, const std::vector<SourceShape>& sources,
                                std::atomic<bool>* cancel) {
    RenderResult out;
    out.error = refusal(inputVersion, result);
    if (!out.error.empty()) return out;
    out.regionStart = result.regionStart;
    out.regionEnd = result.regionEnd;
    out.notes = leadingNotes(options);
    for (size_t i = 0; i < result.tracks.size(); ++i) {
        const TrackResult& t = result.tracks[i];
        const auto source = std::find_if(sources.begin(), sources.end(),
                                         [&](const SourceShape& shape) { return shape.trackId == t.trackId; });
        // The result is returned with ok still false, keeping the notes and tracks gathered so
        // far.
        if (source == sources.end()) {
            out.error = "找不到目标轨 " + t.trackId;
            return out;
        }
        const TargetDecision d = decideTarget(result, i, options);
        out.notes.insert(out.notes.end(), d.notes.begin(), d.notes.end());
        RenderedTrack rendered;
        rendered.trackId = t.trackId;
        // No real length is -1, so the first channel is always counted. Only the previous length
        // is remembered: 48000, 48000, 47000 takes two counts.
        long long countedLength = -1, counted = 0;
        for (long long length : source->channelLengths) {
            // Checked before each channel, not within a count. A fresh result is returned, so
            // tracks and notes already gathered are dropped.
            if (cancel != nullptr && cancel->load()) {
                RenderResult cancelled;
                cancelled.cancelled = true;
                cancelled.error = "渲染已取消";
                return cancelled;
            }
            // Channels of one length count alike.
            if (length != countedLength)
                counted = streamedChannel(result, i, length, result.sampleRate, options).outOfRangeSamples();
            countedLength = length;
            // The track reports its worst channel, not the sum over channels.
            rendered.outOfRangeSamples = std::max(rendered.outOfRangeSamples, counted);
        }
        rendered.applied = !options.bypass && d.apply;
        if (rendered.applied) out.notes.push_back(appliedNote(t, d, rendered.outOfRangeSamples));
        out.tracks.push_back(std::move(rendered));
    }
    // Reached only when every track found its source and nothing was cancelled.
    out.ok = true;
    return out;
}

}  // namespace vt
