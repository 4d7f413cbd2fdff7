// Applies one static alignment (delay, polarity, optional bulk shift plus up to eight
// all-pass sections) to a live multichannel stream at a fixed latency, so that the
// target can be read "ahead" by up to the prepared capacity in either direction.
//
// Units: delays and positions in samples (int64 positions count input samples since
// the last prepare/reset); section angles in radians per sample. Output sample t is
// the rendering of input position t - latency(). Work is done in 512-sample chunks;
// a parameter change is taken over at the next chunk boundary with a one-chunk
// linear cross-fade. An all-pass chain runs its forward sections once per sample with
// state carried between chunks, and its backward sections over each chunk plus the
// look-ahead, from rest.
//
// Threading: not thread-safe. process, setParams, renderChunk and renderInto run on
// the audio thread; prepare and reset only while the audio thread is not processing.
// Allocation: prepare is the only function that allocates; everything else is
// allocation-free and lock-free.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/alignment_model.h"

namespace vt {

// The flat, fixed-size form of an AlignParams that the audio thread copies and compares.
struct RtParams {
    static constexpr int kMaxSections = 8;

    bool bypass = true;
    std::int64_t delaySamples = 0;
    double fractionalDelay = 0.0;
    std::int32_t polarity = 1;
    bool phaseEnabled = false;
    std::int32_t bulkShift = 0;
    std::int32_t sectionCount = 0;
    std::array<double, kMaxSections> sectionR{};
    std::array<double, kMaxSections> sectionTheta{};  // 2 pi fcHz / sampleRate
    std::array<std::int32_t, kMaxSections> sectionDirection{};

    // Default construction gives this record: bypass, polarity +1, everything else 0.
    static RtParams identity() { return RtParams{}; }

    // Sections beyond the eighth are dropped.
    static RtParams from(const AlignParams& p, double sampleRate);

    // Equal within 1e-6 on the real-valued fields; fields that do not take part in the
    // rendering (anything of a bypassed record, sections with phase off) are ignored.
    bool operator==(const RtParams& o) const;
    bool operator!=(const RtParams& o) const { return !(*this == o); }
};

class RealtimeAligner {
public:
    static constexpr int kChunk = 512;
    static constexpr std::int64_t kPhaseLookahead = 2048;  // pre/post-roll for the all-pass chain
    // Half-reach of the 16-tap interpolator, plus one for rounding up a fractional delay.
    static constexpr std::int64_t kInterpReach = 8;
    static constexpr std::int64_t kFractionalMargin = 9;

    RealtimeAligner() = default;

    // [not audio thread] Allocates and zeroes every buffer; latency() =
    // maxShift + lookahead + 512 (+ 8 without phase reserve). Parameters survive.
    void prepare(double sampleRate, int numChannels, std::int64_t maxShift, bool reservePhase);

    // [not audio thread] Restarts from silence without allocating; the next chunk uses
    // the accepted parameters without a cross-fade.
    void reset();

    // The largest |total delay| (rounded up) that a record needs, with 9 extra samples of
    // interpolator reach for a fractional delay when `fractionalMargin` is set.
    static std::int64_t requiredShift(const RtParams& p, bool fractionalMargin);
    static bool canAccept(const RtParams& p, std::int64_t capacity, bool phaseReserved);

    // [audio thread] Accepts `p` for the next chunk if it fits; otherwise returns false
    // and keeps the previously accepted parameters.
    bool setParams(const RtParams& p);

    // [audio thread] In place. Channels at index >= the prepared count are left untouched.
    void process(float* const* io, int numChannels, int numSamples) noexcept;

    // Input sample at absolute position `pos`; 0 when not written yet or overwritten.
    float hist(int channel, std::int64_t pos) const;

    // Renders the 512 samples of the chunk at chunkStart() for one channel with `p`,
    // filtering an all-pass chain over the chunk and its pre- and post-roll from rest.
    void renderInto(const RtParams& p, int channel, float* dst) noexcept;
    // Takes over a parameter change and renders every channel of the next chunk.
    void renderChunk() noexcept;

    double sampleRate() const { return sampleRate_; }
    int numChannels() const { return numChannels_; }
    std::int64_t maxShift() const { return maxShift_; }
    std::int64_t phaseLookahead() const { return phaseLookahead_; }
    std::int64_t latency() const { return latency_; }
    std::int64_t writePos() const { return writePos_; }
    std::int64_t chunkStart() const { return chunkStart_; }
    std::int64_t ringSize() const { return mask_ + 1; }
    const RtParams& currentParams() const { return currentParams_; }
    const RtParams& nextParams() const { return nextParams_; }
    bool prepared() const { return !history_.empty(); }

private:
    // One channel's running all-pass chain for one exact record: `ahead` holds the
    // forward sections' output over [next, next + 512 + look-ahead).
    struct PhaseLane {
        RtParams params;
        bool valid = false;
        std::int64_t next = 0;
        int forwardCount = 0, backwardCount = 0;
        // Per section r^2 (b0 and a2) and -2 r cos(theta) (b1 and a1), in list order.
        std::array<std::array<double, 2>, RtParams::kMaxSections> forward{}, backward{};
        std::array<double, 2 * RtParams::kMaxSections> state{};
        std::vector<double> ahead;
    };

    bool streamed(const RtParams& p) const noexcept;  // rendered by a running lane
    // The lane of `channel` that continues `p` at chunkStart(), rebuilt from rest when
    // none does (never evicting `keep`).
    PhaseLane& laneFor(int channel, const RtParams& p, const PhaseLane* keep) noexcept;
    void renderPhase(PhaseLane& lane, int channel, float* dst) noexcept;
    // work[0 .. count) = polarity * the target read with p's total delay from `start` on.
    void readShifted(const RtParams& p, int channel, std::int64_t start, std::int64_t count, float* work) noexcept;

    // Fills dst[0 .. count) with hist(channel, start + i), copying whole runs.
    void gather(int channel, std::int64_t start, std::int64_t count, float* dst) const noexcept;

    double sampleRate_ = 48000.0;
    int numChannels_ = 1;
    std::int64_t maxShift_ = 0;
    std::int64_t phaseLookahead_ = 0;
    std::int64_t latency_ = 0;
    std::int64_t writePos_ = 0;
    std::int64_t chunkStart_ = 0;
    std::int64_t mask_ = 0;
    std::vector<std::vector<float>> history_;
    std::vector<std::vector<float>> outputChunk_;
    std::vector<float> work_;
    std::vector<float> fadeBuffer_;
    std::vector<float> interpBuffer_;
    std::vector<std::array<PhaseLane, 2>> lanes_;
    std::vector<double> backward_;
    RtParams currentParams_;
    RtParams nextParams_;
};

}  // namespace vt
