// The analysis band-pass of 10 minutes of 48 kHz audio, held whole (the whole-signal
// filter) beside the block-by-block filter long material uses: finding its states at
// the block boundaries, and one sweep over the signal in the parts the analysis makes
// (an analysis sweeps each prepared signal about five times).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "analysis/windows/analysis_context.h"
#include "analysis/windows/correlation_band.h"
#include "analysis/windows/window_planning.h"
#include "dsp/block_bandpass.h"
#include "dsp/signal_conditioning.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000;
constexpr long long kLength = 600 * 48000;

const std::vector<float>& signal() {
    static const std::vector<float> x = vt::testing::whiteNoise(kLength, 3);
    return x;
}

vt::pre::BlockBandpass blocks() {
    const std::vector<float>& x = signal();
    return vt::pre::BlockBandpass(
        [&x](long long first, long long count, float* out) { std::copy_n(x.begin() + first, count, out); }, kLength,
        kRate, vt::analysis::kConditionLoHz, vt::analysis::correlationHiHz(kRate));
}

void BM_WholeBandpass(benchmark::State& state) {
    for (auto _ : state) {
        auto y = vt::pre::zeroPhaseBandpass(signal(), kRate, vt::analysis::kConditionLoHz,
                                            vt::analysis::correlationHiHz(kRate));
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_BlockBandpassStates(benchmark::State& state) {
    signal();
    for (auto _ : state) {
        auto b = blocks();
        benchmark::DoNotOptimize(&b);
    }
}

void BM_BlockBandpassSweep(benchmark::State& state) {
    const auto b = blocks();
    std::vector<float> chunk(static_cast<size_t>(vt::analysis::kStreamChunk));
    for (auto _ : state) {
        for (long long first = 0; first < kLength; first += vt::analysis::kStreamChunk) {
            const long long count = std::min(vt::analysis::kStreamChunk, kLength - first);
            b.filter(first, count, chunk.data());
        }
        benchmark::DoNotOptimize(chunk.data());
    }
}

}  // namespace

BENCHMARK(BM_WholeBandpass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BlockBandpassStates)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BlockBandpassSweep)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
