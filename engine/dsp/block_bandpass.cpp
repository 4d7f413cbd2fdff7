#include "dsp/block_bandpass.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "parallel/worker_pool.h"

namespace vt::pre {

namespace {

// One block of a chain; kept out of line so that its state stays in registers (inlined
// into the chunk's loop, the state went through memory, which doubled each step's latency).
[[gnu::noinline]] void chainBlock(const Biquad& q, bool backwards, float* x, std::size_t n, Biquad::State& state) {
    if (backwards) q.backward(x, n, state);
    else q.forward(x, n, state);
}

}  // namespace

BlockBandpass::BlockBandpass(Source source, long long length, double sampleRate, double loHz, double hiHz,
                             long long blockLength, WorkerPool* pool, long long chunks, long long warmUp)
    : source_(std::move(source)),
      length_(std::max(length, 0LL)),
      block_(std::max(blockLength, 1LL)),
      warmUp_(std::max(warmUp, -1LL)) {
    blocks_ = (length_ + block_ - 1) / block_;
    identity_ = !(sampleRate > 0.0) || length_ < 8;
    const long long explicitChunks = std::max(chunks, 0LL);
    if (identity_) return;

    mean_ = meanOf(pool);

    sections_ = bandpassSections(sampleRate, loHz, hiHz);
    forward_.assign(sections_.size(), std::vector<Biquad::State>(static_cast<std::size_t>(blocks_ + 1)));
    backward_ = forward_;
    // Two chunks per thread, so that the reference's and a target's sweeps share the pool evenly.
    if (chunks <= 0) chunks = pool != nullptr && pool->threads() > 1 ? 2LL * pool->threads() : 1;
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        // Chosen by the pool, a chunk is long beside its warm-up, which it runs in vain.
        long long c = chunks;
        if (explicitChunks == 0) {
            const long long warmBlocks = (warmUpOf(s) + block_ - 1) / block_;
            c = std::min(c, std::max(1LL, blocks_ / std::max(1LL, 4 * warmBlocks)));
        }
        sweep(s, pool, c);
    }
}

namespace {

// A part of the signal as a sum in fixed point: every sample a multiple of 2^-q, `sum`
// in those units. Not `exact` when a sample is not finite or the part might not fit.
struct FixedPart {
    bool exact = true;
    int q = 0;
    float peak = 0.0f;  // the largest |x|
    long long sum = 0;
};

FixedPart fixedPartOf(const float* x, long long n) {
    FixedPart p;
    for (long long i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(x[i]);
        const std::uint32_t e = (bits >> 23) & 0xFFu, m = bits & 0x7FFFFFu;
        if (e == 0xFFu) return {false};
        if (e == 0 && m == 0) continue;
        // |x| = mantissa * 2^(exponent - 150): its lowest set bit is its finest unit.
        const std::uint32_t mantissa = e != 0 ? (m | 0x800000u) : m;
        const int unit = static_cast<int>(e != 0 ? e : 1) - 150 + std::countr_zero(mantissa);
        p.q = std::max(p.q, -unit);
        p.peak = std::max(p.peak, std::fabs(x[i]));
    }
    // Each term is then an integer below 2^62 / n, and so is their sum.
    if (p.q > 120 || std::ldexp(static_cast<double>(p.peak) * static_cast<double>(n), p.q) >= 0x1p62) return {false};
    const double scale = std::ldexp(1.0, p.q);
    for (long long i = 0; i < n; ++i) p.sum += static_cast<long long>(static_cast<double>(x[i]) * scale);
    return p;
}

}  // namespace

double BlockBandpass::meanOf(WorkerPool* pool) const {
    // One sum in order. The whole-signal filter sums four interleaved parts instead; the two
    // agree whenever the sum is exact (folds of PCM audio), and may differ by a rounding of
    // the mean otherwise. Which one runs depends only on the length, never on the threads.
    if (pool != nullptr && pool->threads() > 1) {
        if (const std::optional<double> sum = exactSum(pool)) return *sum / static_cast<double>(length_);
    }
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

std::optional<double> BlockBandpass::exactSum(WorkerPool* pool) const {
    // The sum in order equals the exact sum when every partial sum is exactly a double:
    // so it is when all samples are multiples of 2^-q and the sum of their sizes stays
    // below 2^53 units (as with folds of 16- or 24-bit samples). Then the parts are summed
    // exactly on their own, in fixed point, and added up in any order.
    const long long part = kMeanPart;
    const auto parts = static_cast<std::size_t>((length_ + part - 1) / part);
    const auto stretch = static_cast<std::size_t>(pool->threads());
    std::vector<std::vector<float>> work(stretch);
    std::vector<FixedPart> found(stretch);
    __int128 total = 0;
    int q = 0;
    float peak = 0.0f;
    constexpr __int128 kLimit = __int128{1} << 62;
    for (std::size_t first = 0; first < parts; first += stretch) {
        const std::size_t count = std::min(stretch, parts - first);
        forEachItem(pool, count, [&](std::size_t i) {
            const long long from = static_cast<long long>(first + i) * part;
            const long long n = std::min(part, length_ - from);
            work[i].resize(static_cast<std::size_t>(n));
            source_(from, n, work[i].data());
            found[i] = fixedPartOf(work[i].data(), n);
        });
        for (std::size_t i = 0; i < count; ++i) {
            const FixedPart& p = found[i];
            if (!p.exact) return std::nullopt;
            if (p.q > q) {
                if (p.q - q > 60) return std::nullopt;
                total *= __int128{1} << (p.q - q);
                q = p.q;
            }
            if (q - p.q > 60) return std::nullopt;
            total += static_cast<__int128>(p.sum) * (__int128{1} << (q - p.q));
            if (total >= kLimit || total <= -kLimit) return std::nullopt;
            peak = std::max(peak, p.peak);
        }
    }
    if (!(std::ldexp(static_cast<double>(peak) * static_cast<double>(length_), q) < 0x1p52)) return std::nullopt;
    return std::ldexp(static_cast<double>(static_cast<long long>(total)), -q);
}

long long BlockBandpass::boundary(long long k) const { return std::min(k * block_, length_); }

long long BlockBandpass::boundaryIndex(long long pos) const {
    assert(pos == length_ || pos % block_ == 0);
    // The end needs its own case because division rounds down: with length 10000 and blocks of
    // 4096, position 10000 would give 2 instead of 3.
    return pos >= length_ ? blocks_ : pos / block_;
}

void BlockBandpass::pass(std::size_t s, bool backwards, long long k0, long long k1, float* x) const {
    const Biquad& q = sections_[s];
    const auto blockLength = static_cast<std::size_t>(block_);
    const long long lastLength = boundary(k1) - boundary(k1 - 1);
    const long long full = k1 - k0 - (lastLength < block_ ? 1 : 0);
    // The whole blocks side by side, a few vectors' worth at a time.
    constexpr long long kAtOnce = 16;
    float* at[kAtOnce];
    Biquad::State states[kAtOnce];
    for (long long g = 0; g < full; g += kAtOnce) {
        const auto lanes = static_cast<std::size_t>(std::min(kAtOnce, full - g));
        for (std::size_t j = 0; j < lanes; ++j) {
            const auto k = static_cast<std::size_t>(k0 + g) + j;
            states[j] = backwards ? backward_[s][k + 1] : forward_[s][k];
            float* first = x + (static_cast<std::size_t>(g) + j) * blockLength;
            at[j] = backwards ? first + blockLength - 1 : first;
        }
        q.runLanes(at, backwards, blockLength, lanes, states);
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
        // Both passes work in place, so the backward one reads the forward one's output.
        pass(s, false, k0, k1, out);
        pass(s, true, k0, k1, out);
    }
}

long long BlockBandpass::inputOf(std::size_t s, long long first, long long end, std::vector<float>& work) const {
    // Rounds outwards to boundaries, where states exist. With blocks of 4096 and length 10000, the
    // range 9900 to 10000 becomes 8192 to 10000 and the returned offset is 1708.
    const long long a = first / block_ * block_;
    const long long b = boundary((end + block_ - 1) / block_);
    work.resize(static_cast<std::size_t>(b - a));
    run(s, a, b, work.data());
    return first - a;
}

void BlockBandpass::chunkRun(std::size_t s, bool backwards, long long from, long long k0, long long k1,
                             Biquad::State start, Biquad::State* startOut, bool untilSame) {
    const Biquad& q = sections_[s];
    Biquad::State state = start;
    std::vector<float> x;
    const auto length = [&](long long j) { return static_cast<std::size_t>(boundary(j + 1) - boundary(j)); };
    if (!backwards) {
        for (long long g = from; g < k1; g += kGroup) {
            const long long gEnd = std::min(g + kGroup, k1);
            x.resize(static_cast<std::size_t>(boundary(gEnd) - boundary(g)));
            run(s, boundary(g), boundary(gEnd), x.data());
            for (long long j = g; j < gEnd; ++j) {
                if (j == k0 && startOut != nullptr) *startOut = state;
                chainBlock(q, false, x.data() + (boundary(j) - boundary(g)), length(j), state);
                if (j < k0) continue;
                Biquad::State& slot = forward_[s][static_cast<std::size_t>(j + 1)];
                if (untilSame && slot.sameBits(state)) return;
                slot = state;
            }
        }
        return;
    }
    for (long long gEnd = from; gEnd > k0; gEnd -= kGroup) {
        const long long g = std::max(gEnd - kGroup, k0);
        x.resize(static_cast<std::size_t>(boundary(gEnd) - boundary(g)));
        run(s, boundary(g), boundary(gEnd), x.data());
        pass(s, false, g, gEnd, x.data());
        for (long long j = gEnd; j-- > g;) {
            if (j + 1 == k1 && startOut != nullptr) *startOut = state;
            chainBlock(q, true, x.data() + (boundary(j) - boundary(g)), length(j), state);
            if (j >= k1) continue;
            Biquad::State& slot = backward_[s][static_cast<std::size_t>(j)];
            if (untilSame && slot.sameBits(state)) return;
            slot = state;
        }
    }
}

void BlockBandpass::chainPass(std::size_t s, bool backwards, WorkerPool* pool, long long chunks) {
    const long long warm = warmUpOf(s);
    const long long warmBlocks = (warm + block_ - 1) / block_;
    if (warmUp_ < 0 && warm <= 0) chunks = 1;  // no decay: the runs would never meet
    chunks = std::clamp(chunks, 1LL, blocks_);
    std::vector<long long> at(static_cast<std::size_t>(chunks + 1));
    for (long long c = 0; c <= chunks; ++c) at[static_cast<std::size_t>(c)] = blocks_ * c / chunks;
    // Each chunk starts from rest a warm-up ahead, or from the known state at the pass's
    // start where its warm-up would reach it.
    std::vector<Biquad::State> start(static_cast<std::size_t>(chunks));
    std::vector<char> exact(static_cast<std::size_t>(chunks), 0);
    forEachItem(pool, static_cast<std::size_t>(chunks), [&](std::size_t c) {
        const long long k0 = at[c], k1 = at[c + 1];
        if (!backwards) {
            const long long from = k0 - warmBlocks;
            exact[c] = from <= 0 ? 1 : 0;
            chunkRun(s, false, std::max(from, 0LL), k0, k1, exact[c] != 0 ? forward_[s][0] : Biquad::State{}, &start[c],
                     false);
        } else {
            const long long from = k1 + warmBlocks;
            exact[c] = from >= blocks_ ? 1 : 0;
            chunkRun(s, true, std::min(from, blocks_), k0, k1,
                     exact[c] != 0 ? backward_[s][static_cast<std::size_t>(blocks_)] : Biquad::State{}, &start[c],
                     false);
        }
    });
    // In the pass's order, each chunk's start is checked against the state the (checked)
    // chunk before it reached there; one that differs is run again from that state, until
    // it meets what its first run recorded.
    for (long long i = 1; i < chunks; ++i) {
        const auto c = static_cast<std::size_t>(backwards ? chunks - 1 - i : i);
        const long long k0 = at[c], k1 = at[c + 1];
        const Biquad::State truth =
            backwards ? backward_[s][static_cast<std::size_t>(k1)] : forward_[s][static_cast<std::size_t>(k0)];
        if (exact[c] != 0 || start[c].sameBits(truth)) continue;
        ++reruns_;
        chunkRun(s, backwards, backwards ? k1 : k0, k0, k1, truth, nullptr, true);
    }
}

void BlockBandpass::sweep(std::size_t s, WorkerPool* pool, long long chunks) {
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

    chainPass(s, false, pool, chunks);

    // The trailing padding (input at n - 2, ..., n - 1 - pad) continues the forward pass,
    // and the backward pass starts from rest at its far end.
    state = forward_[s][static_cast<std::size_t>(blocks_)];
    const long long tailFrom = n - 1 - pad;
    off = inputOf(s, tailFrom, n, work);
    for (long long k = 1; k <= pad; ++k)
        edge[static_cast<std::size_t>(k - 1)] = work[static_cast<std::size_t>(off + (n - 1 - k) - tailFrom)];
    q.forward(edge.data(), edge.size(), state);
    state = {};
    q.backward(edge.data(), edge.size(), state);
    backward_[s][static_cast<std::size_t>(blocks_)] = state;

    chainPass(s, true, pool, chunks);
}

void BlockBandpass::filter(long long first, long long count, float* out) const {
    if (count <= 0) return;
    // Unfiltered samples need no stored states, so this path does not check for block boundaries.
    if (identity_) {
        source_(first, count, out);
        return;
    }
    run(sections_.size(), first, first + count, out);
}

}  // namespace vt::pre
