#include "dsp/block_bandpass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"
#include "support/test_signals.h"

namespace vt::pre {
namespace {

BlockBandpass::Source from(const std::vector<float>& x) {
    return [&x](long long first, long long count, float* out) { std::copy_n(x.begin() + first, count, out); };
}

// Every single block, every run of blocks from a few starting points, and the whole
// signal must equal the whole-signal filter sample for sample: the analysis swaps one
// for the other on long material and its results must not move.
void expectSameAsWhole(const std::vector<float>& x, double rate, double lo, double hi, long long block,
                       WorkerPool* pool = nullptr, long long chunks = 0, long long warmUp = -1,
                       long long* reruns = nullptr) {
    const auto n = static_cast<long long>(x.size());
    const std::vector<float> whole = zeroPhaseBandpass(x, rate, lo, hi);
    const BlockBandpass blocks(from(x), n, rate, lo, hi, block, pool, chunks, warmUp);
    if (reruns != nullptr) *reruns = blocks.rerunChunks();
    const long long count = (n + block - 1) / block;
    auto boundary = [&](long long k) { return std::min(k * block, n); };
    std::vector<float> out;
    for (long long first : {0LL, 1LL, count / 2, count - 1}) {
        for (long long last : {first + 1, first + 3, count}) {
            if (first < 0 || last > count || first >= last) continue;
            const long long a = boundary(first), b = boundary(last);
            out.assign(static_cast<size_t>(b - a), 0.0f);
            blocks.filter(a, b - a, out.data());
            ASSERT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + a))
                << "n " << n << ", block " << block << ", lo " << lo << ", hi " << hi << ", blocks " << first << "-"
                << last;
        }
    }
}

TEST(BlockBandpass, EqualsTheWholeSignalFilterBitForBit) {
    struct Case {
        long long length;
        long long block;
        double lo, hi;
    };
    const Case cases[] = {
        {20011, 1024, 120.0, 6000.0},   // the analysis band, a short last block
        {20011, 48, 120.0, 6000.0},     // many groups of blocks, and runs of several lanes
        {12288, 4096, 120.0, 6000.0},   // whole blocks only
        {20011, 333, 0.0, 480.0},       // low-pass only
        {20011, 500, 120.0, 0.0},       // high-pass only
        {20011, 777, 0.0, 0.0},         // no section: the mean alone
        {20011, 20011, 120.0, 6000.0},  // one block
        {150, 16, 120.0, 6000.0},       // padding reaches across several blocks at both ends
        {40, 8, 120.0, 6000.0},         // shorter than the usual padding
        {9, 4, 120.0, 6000.0},
    };
    for (const Case& c : cases) {
        auto x =
            testing::mixed(testing::whiteNoise(c.length, 17), std::vector<float>(static_cast<size_t>(c.length), 0.2f));
        expectSameAsWhole(x, 48000.0, c.lo, c.hi, c.block);
    }
}

// With a pool the states are found with the earlier sections recomputed on its threads,
// a batch ahead of the pass that chains them, and the mean summed while the next reads
// run: the filter must not change by a bit.
TEST(BlockBandpass, FindsTheSameStatesOnAPool) {
    WorkerPool pool(3);
    struct Case {
        long long length, block;
    };
    const Case cases[] = {
        {20011, 48},
        {3LL * 64 * 48 + 5, 48},
        {150, 48},
        {5 * BlockBandpass::kMeanPart + 77, 4096},  // the mean read in several stretches
    };
    for (const Case& c : cases) {
        auto x =
            testing::mixed(testing::whiteNoise(c.length, 23), std::vector<float>(static_cast<size_t>(c.length), 0.1f));
        expectSameAsWhole(x, 48000.0, 120.0, 6000.0, c.block, &pool);
    }
}

// The sweeps run in chunks, each from rest a warm-up ahead of its start and checked against
// the state the chunk before it reached: any count of chunks gives the same states, also
// where a warm-up falls short (too short on purpose, or never meeting the true state) and
// the chunk must be run again.
TEST(BlockBandpass, AnyCountOfChunksFindsTheSameStates) {
    WorkerPool pool(4);
    constexpr long long kLength = 440000;
    const auto noise =
        testing::mixed(testing::whiteNoise(kLength, 29), std::vector<float>(static_cast<size_t>(kLength), 0.2f));
    // Noise in 16-bit steps around digital silence, with an exactly zero mean: there the
    // high-pass's true state lingers in subnormals, never reached from rest.
    std::vector<float> silence(static_cast<size_t>(kLength), 0.0f);
    const auto burst = testing::whiteNoise(20000, 31);
    for (size_t i = 0; i < burst.size(); ++i) {
        silence[i] = std::round(burst[i] * 32768.0f) / 32768.0f;
        silence[silence.size() - 1 - i] = -silence[i];
    }
    struct Case {
        const std::vector<float>* x;
        long long block, chunks, warmUp;
        bool rerun;  // some chunk must be run again
    };
    const Case cases[] = {
        {&noise, 4096, 1, -1, false},   {&noise, 4096, 3, -1, false},
        {&noise, 4096, 16, -1, false},   // chunks shorter than the high-pass's warm-up
        {&noise, 4096, 108, -1, false},  // a block each
        {&noise, 1000, 7, 100, true},    // warm-ups far too short: every chunk is run again
        {&noise, 1000, 440, 0, true},   {&silence, 4096, 4, -1, true},
        {&silence, 1000, 16, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chunks << " chunks, warm-up " << c.warmUp);
        long long reruns = 0;
        expectSameAsWhole(*c.x, 48000.0, 120.0, 6000.0, c.block, &pool, c.chunks, c.warmUp, &reruns);
        if (c.rerun) {
            EXPECT_GT(reruns, 0);
        }
    }
    // Without a pool the chunks run one after another, to the same states.
    long long reruns = 0;
    expectSameAsWhole(noise, 48000.0, 120.0, 6000.0, 1000, nullptr, 9, 50, &reruns);
    EXPECT_GT(reruns, 0);
}

// On a pool, samples on a grid of 2^-q (as folds of 16-bit audio are) are summed for the
// mean in fixed point, part by part on the threads: it must be the sum in order, bit for
// bit, and a part off the grid must fall back to that sum.
TEST(BlockBandpass, SumsTheMeanOnAPoolAsInOrder) {
    WorkerPool pool(4);
    const long long n = 5 * BlockBandpass::kMeanPart + 99;
    auto grid = testing::whiteNoise(n, 37);
    for (size_t i = 0; i < grid.size(); ++i) {
        // 16-bit steps; a stretch in coarser steps, another all even, and a DC offset.
        const float step = i < 70000 ? 1.0f / 4096.0f : 1.0f / 32768.0f;
        grid[i] = std::round(grid[i] / step) * step + (i % 2 == 0 && i > 200000 ? 0.0f : 0.125f);
    }
    // Off the grid in a late part; without the offset, so that the sum in order is still exact.
    auto offGrid = grid;
    for (float& v : offGrid) v -= 0.125f;
    offGrid[static_cast<size_t>(4 * BlockBandpass::kMeanPart + 5)] += 0x1p-40f;
    for (const auto* x : {&grid, &offGrid}) expectSameAsWhole(*x, 48000.0, 120.0, 6000.0, 4096, &pool);
}

TEST(BlockBandpass, PassesWhatTheWholeSignalFilterPasses) {
    // Too short, or no sample rate: the samples come back unchanged, mean included.
    const std::vector<float> seven = {0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
    std::vector<float> out(7);
    BlockBandpass(from(seven), 7, 48000.0, 120.0, 6000.0, 4).filter(0, 7, out.data());
    EXPECT_EQ(out, seven);
    const auto noise = testing::whiteNoise(300, 4);
    out.assign(300, 0.0f);
    BlockBandpass(from(noise), 300, 0.0, 120.0, 6000.0, 64).filter(0, 300, out.data());
    EXPECT_EQ(out, noise);
}

TEST(SoftenedRange, MatchesSofteningTheWholeSignal) {
    std::vector<float> x = testing::whiteNoise(200, 8);
    for (size_t c : {0u, 5u, 6u, 50u, 120u, 199u}) x[c] = c % 2 ? -1.0f : 0.9995f;
    for (int radius : {-1, 0, 3, 8}) {
        std::vector<float> whole = x;
        softenClippedSamples(whole, radius);
        for (auto [first, count] :
             {std::pair{0LL, 200LL}, {0LL, 1LL}, {45LL, 10LL}, {58LL, 1LL}, {125LL, 75LL}, {191LL, 9LL}}) {
            std::vector<float> out(static_cast<size_t>(count));
            softenedRange(x, radius, first, count, out.data());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + first))
                << "radius " << radius << ", from " << first << ", " << count << " samples";
        }
    }
}

}  // namespace
}  // namespace vt::pre
