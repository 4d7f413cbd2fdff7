// Cost of the real-time aligner per channel at 48 kHz, as a fraction of one core's real
// time (the "core_fraction" counter: seconds of CPU per second of audio). Beside it, a
// plain 16-tap FIR over the same stream, the least any fractional delay can cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "model/alignment_model.h"
#include "realtime/realtime_aligner.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr std::int64_t kMaxShift = 2432;  // "±50 ms" at 48 kHz

// Sections alternate in direction, or (allBackward) all run backwards: the backward ones
// are filtered over each chunk and its look-ahead, the forward ones once per sample.
vt::AlignParams alignment(bool fractional, int sections, bool allBackward = false) {
    vt::AlignParams p;
    p.delaySamples = 417;
    p.fractionalDelay = fractional ? 0.37 : 0.0;
    p.polarity = -1;
    if (sections > 0) {
        p.phase.enabled = true;
        p.phase.bulkShift = -3;
        for (int i = 0; i < sections; ++i)
            p.phase.sections.push_back({0.6 + 0.04 * i, 80.0 * (i + 1) * (i + 1), allBackward || i % 2 ? -1 : 1});
    }
    return p;
}

void reportCost(benchmark::State& state, int channels) {
    const double audioSeconds = static_cast<double>(state.iterations()) * kBlock / kRate;
    // Per channel: seconds of CPU per second of one channel's audio.
    state.counters["core_fraction"] =
        benchmark::Counter(audioSeconds * channels, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runAligner(benchmark::State& state, bool bypass, bool fractional, int sections, bool allBackward = false) {
    const int channels = static_cast<int>(state.range(0));
    vt::RealtimeAligner aligner;
    aligner.prepare(kRate, channels, kMaxShift, sections > 0);
    vt::RtParams p =
        bypass ? vt::RtParams::identity() : vt::RtParams::from(alignment(fractional, sections, allBackward), kRate);
    if (!aligner.setParams(p)) state.SkipWithError("parameters refused");
    aligner.reset();

    std::vector<std::vector<float>> buffers;
    std::vector<float*> io;
    for (int c = 0; c < channels; ++c) buffers.push_back(vt::testing::whiteNoise(kBlock, 100 + c));
    for (auto& b : buffers) io.push_back(b.data());
    for (auto _ : state) {
        aligner.process(io.data(), channels, kBlock);
        benchmark::DoNotOptimize(io[0][0]);
    }
    reportCost(state, channels);
}

void BM_AlignerBypass(benchmark::State& s) { runAligner(s, true, false, 0); }
void BM_AlignerWholeDelay(benchmark::State& s) { runAligner(s, false, false, 0); }
void BM_AlignerFractionalDelay(benchmark::State& s) { runAligner(s, false, true, 0); }
void BM_AlignerFractionalDelay8Allpass(benchmark::State& s) { runAligner(s, false, true, 8); }
void BM_AlignerFractionalDelay8AllpassBackward(benchmark::State& s) { runAligner(s, false, true, 8, true); }

// Reference: a direct 16-tap FIR over a 512-sample block, per channel.
void BM_ReferenceFir16(benchmark::State& state) {
    const std::vector<float> x = vt::testing::whiteNoise(kBlock + 16, 7);
    std::vector<float> y(kBlock);
    float taps[16];
    for (int j = 0; j < 16; ++j) taps[j] = 1.0f / 16.0f;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            double acc = 0.0;
            for (int j = 0; j < 16; ++j) acc += static_cast<double>(taps[j]) * x[static_cast<std::size_t>(i + j)];
            y[static_cast<std::size_t>(i)] = static_cast<float>(acc);
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    reportCost(state, 1);
}

}  // namespace

BENCHMARK(BM_AlignerBypass)->Arg(1)->Arg(2);
BENCHMARK(BM_AlignerWholeDelay)->Arg(1)->Arg(2);
BENCHMARK(BM_AlignerFractionalDelay)->Arg(1)->Arg(2);
BENCHMARK(BM_AlignerFractionalDelay8Allpass)->Arg(1)->Arg(2);
BENCHMARK(BM_AlignerFractionalDelay8AllpassBackward)->Arg(1)->Arg(2);
BENCHMARK(BM_ReferenceFir16);

BENCHMARK_MAIN();
