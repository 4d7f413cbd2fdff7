#include "dsp/block_bandpass.h"

#include <algorithm>
#include <cassert>

#include "parallel/worker_pool.h"

namespace vt::pre {

BlockBandpass::BlockBandpass(Source source, long long length, double sampleRate, double loHz, double hiHz,
                             long long blockLength, WorkerPool* pool)
    : source_(std::move(source)), length_(std::max(length, 0LL)), block_(std::max(blockLength, 1LL)) {
    blocks_ = (length_ + block_ - 1) / block_;
    identity_ = !(sampleRate > 0.0) || length_ < 8;
    if (identity_) return;

    mean_ = meanOf(pool);

    sections_ = bandpassSections(sampleRate, loHz, hiHz);
    forward_.assign(sections_.size(), std::vector<Biquad::State>(static_cast<std::size_t>(blocks_ + 1)));
    backward_ = forward_;
    for (std::size_t s = 0; s < sections_.size(); ++s) sweep(s, pool);
}

double BlockBandpass::meanOf(WorkerPool* pool) const {
    // The mean in the same order of summation as the whole-signal filter's.
    double sum = 0.0;
    const auto add = [&sum](const float* x, long long count) {
        for (long long i = 0; i < count; ++i) sum += x[i];
    };
    if (pool == nullptr || pool->threads() < 2) {
        std::vector<float> work(static_cast<std::size_t>(std::min(block_, length_)));
        for (long long k = 0; k < blocks_; ++k) {
            const long long a = boundary(k), b = boundary(k + 1);
            source_(a, b - a, work.data());
            add(work.data(), b - a);
        }
        return sum / static_cast<double>(length_);
    }
    // The sum is one chain through every sample; the reads of the next stretch run on the
    // other threads meanwhile, a part each.
    const long long part = kMeanPart;
    const long long parts = pool->threads() - 1;
    const long long stretch = part * parts;
    std::vector<float> work[2];
    long long summed = 0, read = 0;  // [summed, read) is ready to be summed
    for (int parity = 0; summed < length_; parity ^= 1) {
        const float* ready = work[parity ^ 1].data();
        const long long readyFrom = summed, readyEnd = read;
        const long long next = std::min(stretch, length_ - read);
        std::vector<float>& into = work[parity];
        into.resize(static_cast<std::size_t>(std::max(next, 0LL)));
        const long long nextParts = (next + part - 1) / part;
        forEachItem(pool, static_cast<std::size_t>(1 + nextParts), [&](std::size_t item) {
            if (item == 0) {
                add(ready, readyEnd - readyFrom);
                return;
            }
            const long long from = static_cast<long long>(item - 1) * part;
            source_(read + from, std::min(part, next - from), into.data() + from);
        });
        summed = readyEnd;
        read += next;
    }
    return sum / static_cast<double>(length_);
}

long long BlockBandpass::boundary(long long k) const { return std::min(k * block_, length_); }

long long BlockBandpass::boundaryIndex(long long pos) const {
    assert(pos == length_ || pos % block_ == 0);
    return pos >= length_ ? blocks_ : pos / block_;
}

void BlockBandpass::pass(std::size_t s, bool backwards, long long k0, long long k1, float* x) const {
    const Biquad& q = sections_[s];
    const auto blockLength = static_cast<std::size_t>(block_);
    const long long lastLength = boundary(k1) - boundary(k1 - 1);
    const long long full = k1 - k0 - (lastLength < block_ ? 1 : 0);
    Biquad::State states[Biquad::kMaxLanes];
    for (long long g = 0; g < full; g += static_cast<long long>(Biquad::kMaxLanes)) {
        const auto lanes = static_cast<std::size_t>(std::min<long long>(Biquad::kMaxLanes, full - g));
        for (std::size_t j = 0; j < lanes; ++j) {
            const auto k = static_cast<std::size_t>(k0 + g) + j;
            states[j] = backwards ? backward_[s][k + 1] : forward_[s][k];
        }
        float* at = x + static_cast<std::size_t>(g) * blockLength;
        if (backwards) q.backwardLanes(at, blockLength, lanes, states);
        else q.forwardLanes(at, blockLength, lanes, states);
    }
    if (full < k1 - k0) {
        const auto k = static_cast<std::size_t>(k1 - 1);
        Biquad::State state = backwards ? backward_[s][k + 1] : forward_[s][k];
        float* at = x + static_cast<std::size_t>(full) * blockLength;
        if (backwards) q.backward(at, static_cast<std::size_t>(lastLength), state);
        else q.forward(at, static_cast<std::size_t>(lastLength), state);
    }
}

void BlockBandpass::run(std::size_t sections, long long first, long long end, float* out) const {
    const long long count = end - first;
    if (count <= 0) return;
    source_(first, count, out);
    for (long long i = 0; i < count; ++i) out[i] = static_cast<float>(static_cast<double>(out[i]) - mean_);
    const long long k0 = boundaryIndex(first), k1 = boundaryIndex(end);
    for (std::size_t s = 0; s < sections; ++s) {
        pass(s, false, k0, k1, out);
        pass(s, true, k0, k1, out);
    }
}

long long BlockBandpass::inputOf(std::size_t s, long long first, long long end, std::vector<float>& work) const {
    const long long a = first / block_ * block_;
    const long long b = boundary((end + block_ - 1) / block_);
    work.resize(static_cast<std::size_t>(b - a));
    run(s, a, b, work.data());
    return first - a;
}

void BlockBandpass::groupsOf(std::size_t s, bool forward, bool reverse, WorkerPool* pool,
                             const std::function<void(long long k, long long kEnd, float* x)>& chain) const {
    const long long groups = (blocks_ + kGroup - 1) / kGroup;
    // A few groups per thread at a time: the earlier sections of the next batch run side
    // by side while the chain, which alone depends on what came before, takes the last
    // batch in order.
    const long long batch = pool != nullptr ? std::max<long long>(1, 2LL * pool->threads()) : 1;
    std::vector<std::vector<float>> work[2];
    const auto groupAt = [&](long long g) { return reverse ? groups - 1 - g : g; };
    long long chained = 0, made = 0;  // groups handed to the chain, and made ready for it
    // The chain waits for the first batch alone: it starts at one group, and each batch
    // at most doubles the last, so that the next is ready about when the chain needs it.
    long long size = 1;
    for (int parity = 0; chained < groups; parity ^= 1) {
        const long long count = std::min(size, groups - made);
        size = std::min(batch, 2 * size);
        std::vector<float>* ready = work[parity ^ 1].data();
        const long long first = chained, last = made;
        std::vector<std::vector<float>>& next = work[parity];
        next.resize(static_cast<std::size_t>(std::max(count, 0LL)));
        const long long chainItems = last > first ? 1 : 0;
        forEachItem(pool, static_cast<std::size_t>(chainItems + count), [&](std::size_t item) {
            if (chainItems > 0 && item == 0) {
                for (long long g = first; g < last; ++g) {
                    const long long k = groupAt(g) * kGroup;
                    chain(k, std::min(k + kGroup, blocks_), ready[g - first].data());
                }
                return;
            }
            const auto j = static_cast<long long>(item) - chainItems;
            const long long k = groupAt(made + j) * kGroup;
            const long long kEnd = std::min(k + kGroup, blocks_);
            std::vector<float>& x = next[static_cast<std::size_t>(j)];
            x.resize(static_cast<std::size_t>(boundary(kEnd) - boundary(k)));
            run(s, boundary(k), boundary(kEnd), x.data());
            if (forward) pass(s, false, k, kEnd, x.data());
        });
        chained = last;
        made += count;
    }
}

void BlockBandpass::sweep(std::size_t s, WorkerPool* pool) {
    const Biquad& q = sections_[s];
    const long long n = length_;
    const auto pad = static_cast<long long>(zeroPhasePadding(static_cast<std::size_t>(n)));
    std::vector<float> work, edge(static_cast<std::size_t>(pad));

    // The leading padding runs forwards first: this section's input at pad, pad - 1, ..., 1.
    long long off = inputOf(s, 0, pad + 1, work);
    for (long long j = 0; j < pad; ++j)
        edge[static_cast<std::size_t>(j)] = work[static_cast<std::size_t>(off + pad - j)];
    Biquad::State state;
    q.forward(edge.data(), edge.size(), state);
    forward_[s][0] = state;

    // The earlier sections are recomputed a group of blocks at a time (interleaved);
    // this section's own pass runs through the group block by block, keeping its states.
    groupsOf(s, false, false, pool, [&](long long k, long long kEnd, float* x) {
        for (long long j = k; j < kEnd; ++j) {
            float* at = x + (boundary(j) - boundary(k));
            q.forward(at, static_cast<std::size_t>(boundary(j + 1) - boundary(j)), state);
            forward_[s][static_cast<std::size_t>(j + 1)] = state;
        }
    });

    // The trailing padding (input at n - 2, ..., n - 1 - pad) continues the forward pass,
    // and the backward pass starts from rest at its far end.
    const long long tailFrom = n - 1 - pad;
    off = inputOf(s, tailFrom, n, work);
    for (long long k = 1; k <= pad; ++k)
        edge[static_cast<std::size_t>(k - 1)] = work[static_cast<std::size_t>(off + (n - 1 - k) - tailFrom)];
    q.forward(edge.data(), edge.size(), state);
    state = {};
    q.backward(edge.data(), edge.size(), state);
    backward_[s][static_cast<std::size_t>(blocks_)] = state;

    groupsOf(s, true, true, pool, [&](long long k, long long kEnd, float* x) {
        for (long long j = kEnd; j-- > k;) {
            float* at = x + (boundary(j) - boundary(k));
            q.backward(at, static_cast<std::size_t>(boundary(j + 1) - boundary(j)), state);
            backward_[s][static_cast<std::size_t>(j)] = state;
        }
    });
}

void BlockBandpass::filter(long long first, long long count, float* out) const {
    if (count <= 0) return;
    if (identity_) {
        source_(first, count, out);
        return;
    }
    run(sections_.size(), first, first + count, out);
}

}  // namespace vt::pre
