// zeroPhaseBandpass() for signals too long to hold filtered whole. The states of all
// four passes (each section forwards, then backwards) at every block boundary are
// found once, in a few sweeps over the signal; after that any run of blocks is
// filtered on its own, sample for sample what the whole-signal filter gives.
#pragma once

#include <functional>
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
    // a pool it is called from its threads during construction. The pool only shares out
    // the recomputation of the earlier sections: the states are the same for any pool.
    BlockBandpass(Source source, long long length, double sampleRate, double loHz, double hiHz,
                  long long blockLength = kDefaultBlockLength, WorkerPool* pool = nullptr);

    long long length() const { return length_; }
    long long blockLength() const { return block_; }

    // Filtered samples [first, first + count) to `out`. Both ends must be block
    // boundaries or the signal's end. Thread-safe: nothing is cached.
    void filter(long long first, long long count, float* out) const;

private:
    // The signal's mean, summed in order; with a pool the reads run ahead on its threads.
    double meanOf(WorkerPool* pool) const;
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
    void sweep(std::size_t s, WorkerPool* pool);
    // Groups [k, kEnd) of blocks as section s's input (after run()), `forward` with this
    // section's forward pass too; `groups` groups at a time side by side on the pool,
    // then handed to `chain` one group at a time, in order (backwards when `reverse`).
    void groupsOf(std::size_t s, bool forward, bool reverse, WorkerPool* pool,
                  const std::function<void(long long k, long long kEnd, float* x)>& chain) const;

    Source source_;
    long long length_ = 0;
    long long block_ = 0;
    long long blocks_ = 0;
    bool identity_ = false;  // too short to filter, or no sample rate: samples pass unchanged
    double mean_ = 0.0;
    std::vector<Biquad> sections_;
    // Per section, at every boundary: the forward pass's state before it and the
    // backward pass's state after it (that is, having seen everything to its right).
    std::vector<std::vector<Biquad::State>> forward_, backward_;
};

}  // namespace vt::pre
