// zeroPhaseBandpass() for signals too long to hold filtered whole. The states of all
// four passes (each section forwards, then backwards) at every block boundary are
// found once, in a few sweeps over the signal; after that any run of blocks is
// filtered on its own, sample for sample what the whole-signal filter gives from the same mean.
// Each sweep is split into chunks that run side by side, each started from rest a
// warm-up ahead of its start (Biquad::warmUp()): a chunk whose state there is not
// bit for bit the one the chunk before it reaches is run again from that state.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "dsp/biquad.h"

namespace vt {
class WorkerPool;
}  // namespace vt

namespace vt::pre {

class BlockBandpass {
public:
    // Writes samples [first, first + count) of the signal to be filtered to `out`.
    using Source = std::function<void(long long first, long long count, float* out)>;
    static constexpr long long kDefaultBlockLength = 4096;
    // Samples each thread reads at a time for the mean, beside its summation.
    static constexpr long long kMeanPart = 1LL << 16;

    // `source` is called during construction and by filter(), and must outlive this; with
    // a pool it is called from its threads during construction. `chunks` splits each sweep
    // (0: by the pool's threads, one chunk without a pool); `warmUp` samples (-1: each
    // section's own) start each chunk, where a short one serves tests: chunks then start off
    // the true state and are run again. The states are the same for any pool, any count
    // of chunks and any warm-up.
    BlockBandpass(Source source, long long length, double sampleRate, double loHz, double hiHz,
                  long long blockLength = kDefaultBlockLength, WorkerPool* pool = nullptr, long long chunks = 0,
                  long long warmUp = -1);

    long long length() const { return length_; }
    long long blockLength() const { return block_; }

    // Filtered samples [first, first + count) to `out`. Both ends must be block
    // boundaries or the signal's end. Thread-safe: nothing is cached.
    void filter(long long first, long long count, float* out) const;

    // Chunks whose warm-up had not reached the true state, so that they were run again.
    long long rerunChunks() const { return reruns_; }

private:
    // The signal's mean, summed in order; with a pool the reads run ahead on its threads.
    double meanOf(WorkerPool* pool) const;
    // The sum in order found on the pool's threads, where it is provably the exact sum.
    std::optional<double> exactSum(WorkerPool* pool) const;
    // Boundary k lies at min(k * block, length).
    long long boundary(long long k) const;
    long long boundaryIndex(long long pos) const;
    // Blocks whose earlier sections the state sweeps recompute at once.
    static constexpr long long kGroup = 64;

    // One pass of section s over the blocks [k0, k1) laid out from x, each block from
    // its own state: forward_[s][k] forwards, backward_[s][k + 1] backwards.
    void pass(std::size_t s, bool backwards, long long k0, long long k1, float* x) const;
    // Samples [first, end) after the mean removal and the first `sections` sections.
    void run(std::size_t sections, long long first, long long end, float* out) const;
    // Samples [first, end) as the input of section s, extended to whole blocks in `work`;
    // returns the offset of `first` in it.
    long long inputOf(std::size_t s, long long first, long long end, std::vector<float>& work) const;
    long long warmUpOf(std::size_t s) const { return warmUp_ >= 0 ? warmUp_ : sections_[s].warmUp(); }
    void sweep(std::size_t s, WorkerPool* pool, long long chunks);
    // The states of one pass of section s at every block boundary (forward_[s][1..] or
    // backward_[s][..blocks - 1]), its start state being known; the chunks run side by side.
    void chainPass(std::size_t s, bool backwards, WorkerPool* pool, long long chunks);
    // Section s's pass over the chunk of blocks [k0, k1), started from `state` at boundary
    // `from` (at or before k0; backwards, at or after k1) so that the blocks between are its
    // warm-up, recording the states past the chunk's boundaries; `startOut` gets the state
    // reached at the chunk's start. With `untilSame`, stops at the first boundary whose
    // recorded state it meets: the states after it were found from the same one.
    void chunkRun(std::size_t s, bool backwards, long long from, long long k0, long long k1, Biquad::State state,
                  Biquad::State* startOut, bool untilSame);

    Source source_;
    long long length_ = 0;
    long long block_ = 0;
    long long blocks_ = 0;
    bool identity_ = false;  // too short to filter, or no sample rate: samples pass unchanged
    double mean_ = 0.0;
    long long warmUp_ = -1;
    long long reruns_ = 0;
    std::vector<Biquad> sections_;
    // Per section, at every boundary: the forward pass's state before it and the
    // backward pass's state after it (that is, having seen everything to its right).
    std::vector<std::vector<Biquad::State>> forward_, backward_;
};

}  // namespace vt::pre
