// Static analysis of a 30 s, 48 kHz boom/lav pair with default options, beside the
// bare transform work it needs, measured in the same run: per correlation window two
// forward and one inverse real FFT of the estimator's size, and for the band summary
// two forward FFTs per half-overlapping frame of the cross-spectrum estimate.
#include <benchmark/benchmark.h>

#include <cmath>

#include "analysis/analyze.h"
#include "analysis/windows/window_planning.h"
#include "dsp/real_fft.h"
#include "phase/spectral_estimate.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000;
constexpr double kSeconds = 30;

const vt::AudioSet& pair() {
    static const vt::AudioSet set = [] {
        auto boom = vt::testing::speech(kRate, kSeconds);
        if (boom.empty()) boom = vt::testing::whiteNoise(static_cast<long long>(kRate * kSeconds), 1);
        auto lav = vt::testing::mixed(vt::testing::scaled(vt::testing::delayed(boom, 73.4), -0.7f),
                                      vt::testing::whiteNoise(static_cast<long long>(boom.size()), 2, 0.002f));
        vt::AudioSet s;
        s.sampleRate = kRate;
        s.tracks = {{"boom", {{boom}}}, {"lav", {{lav}}}};
        return s;
    }();
    return set;
}

vt::AnalysisOptions options() {
    vt::AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    return o;
}

struct FftWork {
    int size;
    size_t windows;
    int spectrumSize;
    long long spectrumFrames;
};

// Sizes and counts come from the same options and signal that BM_StaticAnalyze uses, so a changed
// default moves both benchmarks together.
FftWork fftWork() {
    const vt::AnalysisOptions o = options();
    const auto n = static_cast<long long>(pair().tracks[0].audio.channels[0].size());
    const auto plan = vt::analysis::planWindows(0, n, kRate, o.staticWindowMs, o.staticHopMs);
    const long long maxLag = std::llround(o.maxDelayMs * kRate / 1000.0);
    const int frame = vt::phaseFftSize(kRate);
    // Frames start every half frame and must fit whole. With n = 1440000 and a frame of 8192,
    // (1440000 - 8192) / 4096 + 1 gives 350. The guard matters because division truncates toward
    // zero: a signal slightly shorter than one frame would otherwise count as one.
    const long long frames = n >= frame ? (n - frame) / (frame / 2) + 1 : 0;
    return {vt::RealFft::nextPow2(2 * maxLag + plan.windowLength), plan.starts.size(), frame, frames};
}

void BM_StaticAnalyze(benchmark::State& state) {
    const auto& set = pair();
    const auto o = options();
    for (auto _ : state) {
        auto r = vt::Analyze(set, o, nullptr);
        benchmark::DoNotOptimize(r);
        if (r.status != vt::ResultStatus::Ready) state.SkipWithError("analysis not ready");
    }
    // The rate multiplies the 30 s by the iterations and divides by the measured time, so 0.5 s
    // per analysis reads as 60.
    state.counters["xRealtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BareFftWork(benchmark::State& state) {
    const FftWork work = fftWork();
    vt::RealFft fft(work.size);
    std::vector<float> time(static_cast<size_t>(work.size), 0.0f), re(work.size / 2 + 1), im(work.size / 2 + 1);
    const auto noise = vt::testing::whiteNoise(work.size, 3);
    // The small transform reuses the noise and the spectrum arrays of the large one, so
    // spectrumSize must not exceed size.
    vt::RealFft small(work.spectrumSize);
    for (auto _ : state) {
        for (size_t w = 0; w < work.windows; ++w) {
            fft.forward(noise.data(), re.data(), im.data());
            fft.forward(noise.data(), re.data(), im.data());
            fft.inverse(re.data(), im.data(), time.data());
            benchmark::DoNotOptimize(time.data());
        }
        for (long long f = 0; f < work.spectrumFrames; ++f) {
            small.forward(noise.data(), re.data(), im.data());
            small.forward(noise.data(), re.data(), im.data());
            benchmark::DoNotOptimize(re.data());
        }
    }
    state.counters["windows"] = static_cast<double>(work.windows);
    state.counters["fftSize"] = work.size;
    state.counters["spectrumFrames"] = static_cast<double>(work.spectrumFrames);
}

BENCHMARK(BM_StaticAnalyze)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareFftWork)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
