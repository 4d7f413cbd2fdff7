/*
 * Delays a multichannel stream by a fixed latency and, within that latency, applies a shift, a
 * polarity and an optional cascade of all-pass sections. process() copies the input into
 * per-channel rings and hands out finished chunks; whenever the output position reaches a chunk's
 * end, renderChunk() makes the next one from the rings. Plain and bypassed records are rendered
 * from scratch by renderInto(), phase records through lanes whose forward filters carry state from
 * chunk to chunk. prepare() sizes every buffer and must come first, and setParams() turns away
 * records that need more reach than was reserved.
 */
#include "realtime/realtime_aligner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/fractional_delay.h"
#include "phase/allpass.h"

namespace vt {

namespace {

constexpr double kWholeTolerance = 1e-6;  // the interpolator's own whole-sample threshold
// Applied to delays in samples, pole radii and pole angles alike: a change smaller than this
// starts no cross-fade.
constexpr double kParamTolerance = 1e-6;
// Beyond this a delay cannot be a real alignment (and would overflow llround).
constexpr double kAbsurdShift = 4.0e15;

// The total shift a record reads the target with.
double totalDelay(const RtParams& p) {
    // With delay 10, fraction 0.25 and bulk shift 3 the result is 13.25 with phase enabled and
    // 10.25 without.
    return static_cast<double>(p.delaySamples) + p.fractionalDelay +
           (p.phaseEnabled ? static_cast<double>(p.bulkShift) : 0.0);
}

// Works for either sign: 2.9999999 lies 1e-7 from 3 and counts as whole, so callers can use
// llround() and skip the interpolator.
bool isWhole(double d) { return std::fabs(d - std::round(d)) < kWholeTolerance; }

// Smallest power of two not below n, so 1000 gives 1024 and anything up to 1 gives 1. The ring
// depends on this form, because positions are wrapped with a bit mask.
std::int64_t nextPowerOfTwo(std::int64_t n) {
    std::int64_t size = 1;
    while (size < n) size <<= 1;
    return size;
}

// Equal in every field a phase rendering reads, bit for bit: a running lane may only
// continue the exact record it was started with.
bool sameRendering(const RtParams& a, const RtParams& b) {
    if (a.delaySamples != b.delaySamples || a.fractionalDelay != b.fractionalDelay || a.polarity != b.polarity ||
        a.bulkShift != b.bulkShift || a.sectionCount != b.sectionCount)
        return false;
    // The count is clamped before it indexes the fixed arrays, so a record with an odd count
    // cannot read past them.
    const int n = std::clamp(a.sectionCount, 0, RtParams::kMaxSections);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        if (a.sectionR[i] != b.sectionR[i] || a.sectionTheta[i] != b.sectionTheta[i] ||
            a.sectionDirection[i] != b.sectionDirection[i])
            return false;
    return true;
}

using Section = std::array<double, 2>;  // r^2, -2 r cos(theta)

// The sections of a cascade in one pass per sample (the same recurrence as
// allpass::processSection, in double throughout): the sections' recurrences are
// independent chains, so the processor overlaps them.
template <int N>
void cascadeForward(const Section* sec, double* st, const float* in, double* out, std::int64_t count) {
    // The state is worked on in local copies and written back at the end. The size falls back to 1
    // because N = 0, which merely copies the input, would otherwise declare an empty array.
    double s1[N > 0 ? N : 1], s2[N > 0 ? N : 1];
    for (int k = 0; k < N; ++k) {
        s1[k] = st[2 * k];
        s2[k] = st[2 * k + 1];
    }
    for (std::int64_t i = 0; i < count; ++i) {
        double v = static_cast<double>(in[i]);
        for (int k = 0; k < N; ++k) {
            // Transposed second-order all-pass: the numerator is the denominator's coefficients
            // reversed, so only two are stored. With r^2 = 0.25 and a middle coefficient of 0, an
            // impulse of 1 gives 0.25, 0, 0.9375 and so on. s1 must be updated before s2, since it
            // needs the old s2.
            const double y = sec[k][0] * v + s1[k];
            s1[k] = sec[k][1] * v - sec[k][1] * y + s2[k];
            s2[k] = v - sec[k][0] * y;
            v = y;
        }
        out[i] = v;
    }
    for (int k = 0; k < N; ++k) {
        // Handing the state back lets the next call continue as if both runs had been one, which
        // the lanes rely on.
        st[2 * k] = s1[k];
        st[2 * k + 1] = s2[k];
    }
}

// Backward sections from rest over in[0 .. count), last sample first; out[0 .. kept).
template <int N>
void cascadeBackward(const Section* sec, const double* in, float* out, std::int64_t count, std::int64_t kept) {
    // Nothing is carried between calls here: the filter runs against time, so its starting point
    // lies in the future and moves with each chunk.
    double s1[N > 0 ? N : 1] = {}, s2[N > 0 ? N : 1] = {};
    for (std::int64_t i = count - 1; i >= 0; --i) {
        double v = in[i];
        for (int k = 0; k < N; ++k) {
            const double y = sec[k][0] * v + s1[k];
            s1[k] = sec[k][1] * v - sec[k][1] * y + s2[k];
            s2[k] = v - sec[k][0] * y;
            v = y;
        }
        // Samples from `kept` on only bring the states up to level before the wanted part is
        // reached, and their output is dropped.
        if (i < kept) out[i] = static_cast<float>(v);
    }
}

// States that have decayed to nothing are set to zero, so that a silent input never
// leaves the carried filters running on subnormal numbers (slow on many processors).
void flushTiny(std::array<double, 2 * RtParams::kMaxSections>& state) {
    for (double& v : state)
        if (std::fabs(v) < 1e-200) v = 0.0;
}

// Turns the run-time section count into a template argument by trying N, N + 1 and so on; callers
// start at 0. A count outside 0..kMaxSections matches nothing and leaves `out` untouched, so
// counts must be clamped beforehand.
template <int N>
void dispatchForward(int n, const Section* sec, double* st, const float* in, double* out, std::int64_t count) {
    if constexpr (N <= RtParams::kMaxSections) {
        if (n == N) return cascadeForward<N>(sec, st, in, out, count);
        dispatchForward<N + 1>(n, sec, st, in, out, count);
    }
}

template <int N>
void dispatchBackward(int n, const Section* sec, const double* in, float* out, std::int64_t count, std::int64_t kept) {
    if constexpr (N <= RtParams::kMaxSections) {
        if (n == N) return cascadeBackward<N>(sec, in, out, count, kept);
        dispatchBackward<N + 1>(n, sec, in, out, count, kept);
    }
}

}  // namespace

// Converts the model's parameters into a record of fixed size. Pole angles are computed for
// `sampleRate`, so a record must be built again when the rate changes. Sections beyond
// kMaxSections are dropped.
RtParams RtParams::from(const AlignParams& p, double sampleRate) {
    RtParams r;
    r.bypass = p.bypass;
    r.delaySamples = p.delaySamples;
    r.fractionalDelay = p.fractionalDelay;
    r.polarity = p.polarity < 0 ? -1 : 1;
    r.phaseEnabled = hasChain(p.phase);
    r.bulkShift = p.phase.enabled ? p.phase.bulkShift : 0;  // added only with a chain (totalDelay)
    r.sectionCount = static_cast<std::int32_t>(std::min<std::size_t>(p.phase.sections.size(), kMaxSections));
    for (int i = 0; i < r.sectionCount; ++i) {
        const AllpassSection& s = p.phase.sections[static_cast<std::size_t>(i)];
        r.sectionR[static_cast<std::size_t>(i)] = s.r;
        r.sectionTheta[static_cast<std::size_t>(i)] = allpass::poleAngle(s.fcHz, sampleRate);
        r.sectionDirection[static_cast<std::size_t>(i)] = s.direction;
    }
    return r;
}

// Decides whether a change is worth a cross-fade, so fields that have no effect are ignored: two
// bypassed records are equal whatever else they hold, and bulk shift and sections count only with
// phase enabled. Unlike sameRendering(), it allows a small tolerance.
bool RtParams::operator==(const RtParams& o) const {
    if (bypass != o.bypass) return false;
    if (bypass) return true;
    if (delaySamples != o.delaySamples || std::fabs(fractionalDelay - o.fractionalDelay) > kParamTolerance ||
        polarity != o.polarity)
        return false;
    if (phaseEnabled != o.phaseEnabled) return false;
    if (!phaseEnabled) return true;
    if (bulkShift != o.bulkShift || sectionCount != o.sectionCount) return false;
    const int n = std::clamp(sectionCount, 0, kMaxSections);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (std::fabs(sectionR[i] - o.sectionR[i]) > kParamTolerance ||
            std::fabs(sectionTheta[i] - o.sectionTheta[i]) > kParamTolerance ||
            sectionDirection[i] != o.sectionDirection[i])
            return false;
    }
    return true;
}

// Makes all the allocations, so that the rendering methods need none. It ends in reset(), which
// needs the latency worked out here.
void RealtimeAligner::prepare(double sampleRate, int numChannels, std::int64_t maxShift, bool reservePhase) {
    (void)FractionalDelay::shared();  // build the kernel table here, not on the audio thread

    sampleRate_ = sampleRate;
    numChannels_ = std::max(numChannels, 1);
    maxShift_ = std::max<std::int64_t>(maxShift, 0);
    phaseLookahead_ = reservePhase ? kPhaseLookahead : 0;
    // A chunk starting at writePos_ - latency_ needs input up to shift + lookahead + kChunk
    // samples past its start, and a fractional read needs the interpolator's reach on top. Without
    // phase that reach is added here; with phase, requiredShift() charges a margin against the
    // capacity instead.
    latency_ = maxShift_ + phaseLookahead_ + kChunk + (reservePhase ? 0 : kInterpReach);

    // The ring must span from the oldest read, a full shift and lookahead before the chunk, to the
    // newest input, which is latency_ past the chunk's start.
    const std::int64_t ring = nextPowerOfTwo(maxShift_ + phaseLookahead_ + latency_ + 1040);
    mask_ = ring - 1;
    history_.assign(static_cast<std::size_t>(numChannels_), std::vector<float>(static_cast<std::size_t>(ring), 0.0f));
    outputChunk_.assign(static_cast<std::size_t>(numChannels_), std::vector<float>(kChunk, 0.0f));
    const std::int64_t roll = std::max<std::int64_t>(phaseLookahead_, kInterpReach);
    work_.assign(static_cast<std::size_t>(2 * roll + kChunk), 0.0f);
    fadeBuffer_.assign(kChunk, 0.0f);
    // Sized for the longest fractional read, a chunk with its roll on both sides plus the
    // interpolator's reach at each end. This and work_ are scratch shared by all channels, so
    // renderings must run one after another.
    interpBuffer_.assign(static_cast<std::size_t>(2 * phaseLookahead_ + kChunk + 2 * kInterpReach), 0.0f);
    // Two lanes per channel, because a cross-fade between two phase records needs both running in
    // the same chunk.
    lanes_.assign(reservePhase ? static_cast<std::size_t>(numChannels_) : 0, {});
    for (auto& pair : lanes_)
        for (PhaseLane& lane : pair) lane.ahead.assign(static_cast<std::size_t>(phaseLookahead_ + kChunk), 0.0);
    // Takes the output of a new lane's settling run, which laneFor() throws away.
    backward_.assign(reservePhase ? static_cast<std::size_t>(2 * phaseLookahead_ + kChunk) : 0, 0.0);

    reset();
}

void RealtimeAligner::reset() {
    for (auto& h : history_) std::fill(h.begin(), h.end(), 0.0f);
    for (auto& o : outputChunk_) std::fill(o.begin(), o.end(), 0.0f);
    for (auto& pair : lanes_)
        for (PhaseLane& lane : pair) lane.valid = false;
    writePos_ = 0;
    // Places the output position exactly at the end of a chunk that was never rendered, so the
    // first process() renders at once. With a latency of 1000 and chunks of 256 this is -1256, and
    // the first output position is -1000.
    chunkStart_ = -latency_ - kChunk;
    // Adopting the pending record here keeps the first chunk after a reset from fading out of an
    // old one.
    currentParams_ = nextParams_;
}

std::int64_t RealtimeAligner::requiredShift(const RtParams& p, bool fractionalMargin) {
    if (p.bypass) return 0;
    const double d = totalDelay(p);
    // A corrupt record (NaN, absurd shift) needs more than any capacity.
    if (!std::isfinite(d) || std::fabs(d) > kAbsurdShift) return std::numeric_limits<std::int64_t>::max();
    // The size counts, not the sign: -3.25 needs 4 samples, plus the margin where one is asked
    // for. The test above must come first, since converting a huge or non-finite double to an
    // integer is undefined.
    auto shift = static_cast<std::int64_t>(std::ceil(std::fabs(d)));
    if (fractionalMargin && !isWhole(d)) shift += kFractionalMargin;
    return shift;
}

bool RealtimeAligner::canAccept(const RtParams& p, std::int64_t capacity, bool phaseReserved) {
    if (p.bypass) return true;
    if (p.phaseEnabled && !phaseReserved) return false;
    return requiredShift(p, phaseReserved) <= capacity;
}

// A refused record leaves the pending one in place. An accepted one is heard from the next
// rendered chunk on, and of several set before that chunk only the last counts.
bool RealtimeAligner::setParams(const RtParams& p) {
    if (!canAccept(p, maxShift_, phaseLookahead_ > 0)) return false;
    nextParams_ = p;
    return true;
}

// Positions before the stream began, not yet written or already overwritten in the ring read as
// silence.
float RealtimeAligner::hist(int channel, std::int64_t pos) const {
    if (channel < 0 || channel >= static_cast<int>(history_.size())) return 0.0f;
    if (pos < 0 || pos >= writePos_ || pos < writePos_ - ringSize()) return 0.0f;
    return history_[static_cast<std::size_t>(channel)][static_cast<std::size_t>(pos & mask_)];
}

// Bulk form of hist() with the limits worked out once: zeros, then ring samples, then zeros. With
// 100 samples written, start -3 and count 8 give three zeros followed by samples 0 to 4. The
// channel is not checked.
void RealtimeAligner::gather(int channel, std::int64_t start, std::int64_t count, float* dst) const noexcept {
    const float* h = history_[static_cast<std::size_t>(channel)].data();
    const std::int64_t lo = std::max<std::int64_t>(0, writePos_ - ringSize());
    const std::int64_t hi = writePos_;
    const std::int64_t i0 = std::clamp<std::int64_t>(lo - start, 0, count);
    const std::int64_t i1 = std::clamp<std::int64_t>(hi - start, i0, count);
    std::fill(dst, dst + i0, 0.0f);
    for (std::int64_t i = i0; i < i1; ++i) dst[i] = h[(start + i) & mask_];
    std::fill(dst + i1, dst + count, 0.0f);
}

void RealtimeAligner::renderInto(const RtParams& p, int channel, float* dst) noexcept {
    if (p.bypass) {
        // Bypass reads at the chunk's own position, so it keeps the same latency as processed
        // sound and switching does not move the signal in time.
        gather(channel, chunkStart_, kChunk, dst);
        return;
    }
    const std::int64_t a = p.phaseEnabled ? phaseLookahead_ : 0;
    const std::int64_t n = 2 * a + kChunk;
    const double d = totalDelay(p);
    const float s = static_cast<float>(p.polarity);
    float* work = work_.data();

    if (!std::isfinite(d) || std::fabs(d) > kAbsurdShift) {
        std::fill(dst, dst + kChunk, 0.0f);  // never accepted; silence rather than undefined reads
        return;
    }
    if (isWhole(d)) {
        const std::int64_t k = std::llround(d);
        gather(channel, chunkStart_ + k - a, n, work);
        for (std::int64_t i = 0; i < n; ++i) work[i] *= s;
    } else {
        // The 8 samples gathered on either side are the interpolator's reach.
        const double f = std::floor(d);
        // Rounding down keeps the fraction in 0..1 for negative shifts too: -2.25 becomes whole -3
        // and fraction 0.75.
        const auto whole = static_cast<std::int64_t>(f);
        const std::int64_t len = n + 2 * kInterpReach;
        float* interp = interpBuffer_.data();
        gather(channel, chunkStart_ + whole - a - kInterpReach, len, interp);
        // Every tap of the reads at kInterpReach + frac ... lies inside the gathered run.
        FractionalDelay::shared()->readInterior(interp, kInterpReach, n + kInterpReach, d - f, s, work);
    }

    if (p.phaseEnabled) {
        // Each chunk starts the filters from rest; the pre- and post-roll of `a` samples
        // let causal sections settle and backward sections see their future.
        const int sections = std::clamp(p.sectionCount, 0, RtParams::kMaxSections);
        for (std::size_t i = 0; i < static_cast<std::size_t>(sections); ++i)
            allpass::processSection(work, static_cast<std::size_t>(n), p.sectionR[i], p.sectionTheta[i],
                                    p.sectionDirection[i]);
    }
    std::memcpy(dst, work + a, sizeof(float) * kChunk);
}

// Shifted, polarity-corrected input for the lanes, from stream position `start`. The shift is not
// checked for range here; streamed() has to have accepted the record. `work` must not be
// interpBuffer_, which fractional reads use as scratch.
void RealtimeAligner::readShifted(const RtParams& p, int channel, std::int64_t start, std::int64_t count,
                                  float* work) noexcept {
    const double d = totalDelay(p);
    const float s = static_cast<float>(p.polarity);
    if (isWhole(d)) {
        gather(channel, start + std::llround(d), count, work);
        for (std::int64_t i = 0; i < count; ++i) work[i] *= s;
        return;
    }
    const double f = std::floor(d);
    const auto whole = static_cast<std::int64_t>(f);
    float* interp = interpBuffer_.data();
    gather(channel, start + whole - kInterpReach, count + 2 * kInterpReach, interp);
    FractionalDelay::shared()->readInterior(interp, kInterpReach, count + kInterpReach, d - f, s, work);
}

// Finds the lane that already runs this record, either at this chunk or exactly one behind, which
// renderPhase() then slides forward. A lane further behind has missed input and cannot continue,
// so one is rebuilt. `keep` marks the lane still needed for the fade.
RealtimeAligner::PhaseLane& RealtimeAligner::laneFor(int channel, const RtParams& p, const PhaseLane* keep) noexcept {
    auto& pair = lanes_[static_cast<std::size_t>(channel)];
    for (PhaseLane& lane : pair)
        if (lane.valid && (lane.next == chunkStart_ || lane.next + kChunk == chunkStart_) &&
            sameRendering(lane.params, p))
            return lane;

    // Rebuild the lane that is not kept, preferring one that has fallen behind.
    const auto age = [](const PhaseLane& l) { return l.valid ? l.next : std::numeric_limits<std::int64_t>::min(); };
    // An invalid lane counts as the oldest and is therefore taken first.
    PhaseLane* victim = age(pair[1]) < age(pair[0]) ? &pair[1] : &pair[0];
    if (victim == keep) victim = victim == &pair[0] ? &pair[1] : &pair[0];
    PhaseLane& lane = *victim;
    lane.params = p;
    lane.valid = true;
    lane.forwardCount = lane.backwardCount = 0;
    const int sections = std::clamp(p.sectionCount, 0, RtParams::kMaxSections);
    for (std::size_t i = 0; i < static_cast<std::size_t>(sections); ++i) {
        // As allpass::processSection: a non-finite angle passes the signal unchanged.
        const double theta = p.sectionTheta[i];
        if (!std::isfinite(theta)) continue;
        double r = p.sectionR[i];
        // Written as a negated test so that a NaN radius also becomes 0.
        if (!(r > 0.0)) r = 0.0;
        if (r > allpass::kMaxRadius) r = allpass::kMaxRadius;
        const std::array<double, 2> c = {r * r, -2.0 * r * std::cos(theta)};
        // Causal and backward sections go to separate cascades, as only the causal ones can carry
        // state from chunk to chunk.
        if (p.sectionDirection[i] < 0) lane.backward[static_cast<std::size_t>(lane.backwardCount++)] = c;
        else lane.forward[static_cast<std::size_t>(lane.forwardCount++)] = c;
    }

    // The forward sections start from rest `a` samples before the chunk, as a chunk
    // filtered on its own does; from then on their state carries over.
    const std::int64_t a = phaseLookahead_;
    float* work = work_.data();
    readShifted(p, channel, chunkStart_ - a, 2 * a + kChunk, work);
    lane.state.fill(0.0);
    dispatchForward<0>(lane.forwardCount, lane.forward.data(), lane.state.data(), work, backward_.data(), a);
    // Continues from the settled state and fills `ahead` from the chunk's start to `a` samples
    // past its end. The state then stands exactly where the next chunk's new samples begin.
    dispatchForward<0>(lane.forwardCount, lane.forward.data(), lane.state.data(), work + a, lane.ahead.data(),
                       a + kChunk);
    lane.next = chunkStart_;
    return lane;
}

// `ahead` holds the forward-filtered signal for the chunk and its lookahead. For a lane just built
// it is already in place; a lane one chunk behind only needs kChunk new samples filtered.
void RealtimeAligner::renderPhase(PhaseLane& lane, int channel, float* dst) noexcept {
    const std::int64_t a = phaseLookahead_;
    double* ahead = lane.ahead.data();
    if (lane.next + kChunk == chunkStart_) {
        // Slide by one chunk and run the forward sections over the newly readable samples.
        std::memmove(ahead, ahead + kChunk, sizeof(double) * static_cast<std::size_t>(a));
        float* work = work_.data();
        readShifted(lane.params, channel, chunkStart_ + a, kChunk, work);
        dispatchForward<0>(lane.forwardCount, lane.forward.data(), lane.state.data(), work, ahead + a, kChunk);
        flushTiny(lane.state);
        lane.next = chunkStart_;
    }
    // Backward sections see the chunk's `a` samples of future and start from rest there.
    dispatchBackward<0>(lane.backwardCount, lane.backward.data(), ahead, dst, a + kChunk, kChunk);
}

// Uses the same shift limit as renderInto(), so a record beyond it goes there and comes out as
// silence.
bool RealtimeAligner::streamed(const RtParams& p) const noexcept {
    return !lanes_.empty() && !p.bypass && p.phaseEnabled && std::isfinite(totalDelay(p)) &&
           std::fabs(totalDelay(p)) <= kAbsurdShift;
}

void RealtimeAligner::renderChunk() noexcept {
    // A change of parameters cross-fades this one chunk from the old rendering to the new.
    const bool fading = nextParams_ != currentParams_;
    const RtParams previous = currentParams_;
    // The comparison and the copy above must come before this, or the old record would be lost and
    // no fade would happen.
    currentParams_ = nextParams_;
    const bool streamCurrent = streamed(currentParams_);
    const bool streamPrevious = fading && streamed(previous);
    float* fade = fadeBuffer_.data();
    for (int c = 0; c < static_cast<int>(outputChunk_.size()); ++c) {
        float* out = outputChunk_[static_cast<std::size_t>(c)].data();
        // The old record's lane is claimed before the new one's, so that building the new lane
        // cannot evict it.
        PhaseLane* kept = streamPrevious ? &laneFor(c, previous, nullptr) : nullptr;
        if (streamCurrent) renderPhase(laneFor(c, currentParams_, kept), c, out);
        else renderInto(currentParams_, c, out);
        if (fading) {
            if (kept != nullptr) renderPhase(*kept, c, fade);
            else renderInto(previous, c, fade);
            for (int j = 0; j < kChunk; ++j) {
                // Weights are taken at sample centres and never reach 0 or 1: a chunk of 4 would
                // get 0.125, 0.375, 0.625 and 0.875.
                const float w = (static_cast<float>(j) + 0.5f) / static_cast<float>(kChunk);
                out[j] = (1.0f - w) * fade[j] + w * out[j];
            }
        }
    }
}

// Works in place on blocks of any length. Without buffers, time still advances and chunks are
// still rendered.
void RealtimeAligner::process(float* const* io, int numChannels, int numSamples) noexcept {
    if (numSamples <= 0 || !prepared()) return;
    const int m = io == nullptr ? 0 : std::min(numChannels_, numChannels);

    int offset = 0;
    while (offset < numSamples) {
        const std::int64_t p = writePos_ - latency_;
        if (p == chunkStart_ + kChunk) {
            chunkStart_ = p;
            renderChunk();
        }
        // Stopping at the chunk's end ensures that the test above meets it exactly. With chunks of
        // 256, a first call of 600 samples runs as 256, 256 and 88, and the next call resumes 88
        // samples into the chunk.
        const std::int64_t len = std::min<std::int64_t>(chunkStart_ + kChunk - p, numSamples - offset);
        const std::int64_t inChunk = p - chunkStart_;
        for (int c = 0; c < m; ++c) {
            float* x = io[c];
            if (x == nullptr) continue;
            x += offset;
            float* h = history_[static_cast<std::size_t>(c)].data();
            const float* o = outputChunk_[static_cast<std::size_t>(c)].data() + inChunk;
            for (std::int64_t j = 0; j < len; ++j) {
                // The input must be saved before the next line overwrites it, as both share one
                // buffer.
                h[(writePos_ + j) & mask_] = x[j];
                x[j] = o[j];
            }
        }
        // Advanced only after the channel loop, because every channel writes at the same position.
        writePos_ += len;
        offset += static_cast<int>(len);
    }
}

}  // namespace vt
