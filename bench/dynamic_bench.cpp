// Dynamic analysis of a 48 kHz boom/lav pair whose delay drifts (120 +- 60 samples,
// one cycle every 40 s), 30 s and 10 min long, with default options. BM_DynamicAnalyze
// times the whole analysis and reports it per second of audio; BM_DynamicStages times
// the stages on their own (window evaluation, trajectory search with its refinement
// and decisions, the polarity stage) as shares of one full analysis, with the size of
// the correlation curves the window evaluation keeps and the peak memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <map>
#include <numbers>

#include "analysis/analysis_context.h"
#include "analysis/analyze.h"
#include "analysis/window_planning.h"
#include "dsp/fractional_delay.h"
#include "dsp/signal_conditioning.h"
#include "dynamic/trajectory.h"
#include "dynamic/trajectory_polarity.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000;

struct Material {
    vt::AudioSet set;
    std::vector<float> refMono, refBand, tgtMono, tgtBand;
};

const Material& material(long long seconds) {
    static std::map<long long, Material> cache;
    if (auto it = cache.find(seconds); it != cache.end()) return it->second;
    Material& m = cache[seconds];
    auto boom = vt::testing::speech(kRate, static_cast<double>(seconds));
    if (boom.empty()) boom = vt::testing::whiteNoise(static_cast<long long>(kRate * seconds), 1);
    // The engine's interpolator is plenty for a benchmark's drifting copy.
    const auto& reader = *vt::FractionalDelay::shared();
    const auto n = static_cast<long long>(boom.size());
    std::vector<float> lav(boom.size());
    for (long long i = 0; i < n; ++i) {
        const double d = 120.0 + 60.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / (40.0 * kRate));
        lav[static_cast<size_t>(i)] = -0.7f * reader.read(boom.data(), 0, n, static_cast<double>(i) - d, false, 0);
    }
    lav = vt::testing::mixed(lav, vt::testing::whiteNoise(n, 2, 0.002f));
    m.set.sampleRate = kRate;
    m.set.tracks = {{"boom", {{boom}}}, {"lav", {{lav}}}};
    const auto hi = vt::analysis::correlationHiHz(kRate);
    m.refMono = boom;
    m.refBand = vt::pre::zeroPhaseBandpass(boom, kRate, vt::analysis::kConditionLoHz, hi);
    m.tgtMono = lav;
    m.tgtBand = vt::pre::zeroPhaseBandpass(lav, kRate, vt::analysis::kConditionLoHz, hi);
    return m;
}

vt::AnalysisOptions options() {
    vt::AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.processMode = vt::ProcessMode::Dynamic;
    return o;
}

double peakRssMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_DynamicAnalyze(benchmark::State& state) {
    const long long seconds = state.range(0);
    const Material& m = material(seconds);
    const auto o = options();
    double wall = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        auto r = vt::Analyze(m.set, o, nullptr);
        wall += since(t);
        benchmark::DoNotOptimize(r);
        if (r.status != vt::ResultStatus::Ready) state.SkipWithError("analysis not ready");
    }
    // Wall milliseconds per second of audio, and how many times faster than real time.
    const double perAudioSecond = wall / static_cast<double>(state.iterations()) / static_cast<double>(seconds);
    state.counters["msPerAudioSecond"] = 1000.0 * perAudioSecond;
    state.counters["xRealtime"] = 1.0 / perAudioSecond;
    state.counters["peakRssMB"] = peakRssMb();
}

void BM_DynamicStages(benchmark::State& state) {
    const long long seconds = state.range(0);
    const Material& m = material(seconds);
    const auto o = options();
    const long long n = static_cast<long long>(m.refMono.size());
    const int maxLag = static_cast<int>(std::llround(o.maxDelayMs * kRate / 1000.0));

    vt::analysis::Ctx ctx;
    ctx.set = &m.set;
    ctx.options = &o;
    ctx.refMono = &m.refMono;
    ctx.refConditioned = &m.refBand;
    ctx.reference = &m.set.tracks[0];
    ctx.regionStart = 0;
    ctx.regionEnd = n;
    ctx.sampleRate = kRate;
    // The shortened windows of the band-pass correlator (400 ms every 100 ms).
    const auto plan = vt::analysis::planWindows(0, n, kRate, 400.0, 100.0);

    double total = 0, eval = 0, trajectory = 0, polarity = 0;
    size_t nodes = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto full = vt::Analyze(m.set, o, nullptr);
        total += since(t);
        benchmark::DoNotOptimize(full);

        std::vector<vt::TrajectoryWindowInput> records;
        t = Clock::now();
        vt::analysis::evalWindows(ctx, m.tgtBand, m.tgtMono, plan, maxLag, records);
        eval += since(t);

        t = Clock::now();
        auto result = vt::optimizeTrajectory(m.refBand, m.tgtBand, records, m.set.clipBoundaries, 0, n, kRate, o,
                                             1.0, false);
        trajectory += since(t);

        // The polarity stage again on its own, on the same curve and windows.
        std::vector<bool> trusted(result.windows.size());
        for (size_t i = 0; i < trusted.size(); ++i) trusted[i] = result.windows[i].trusted;
        std::int32_t nextId = 1 << 20;
        t = Clock::now();
        vt::decideTrajectoryPolarity(m.refBand, m.tgtBand, result.windows, trusted, 0, n,
                                     o.polarityConsistencyThreshold, nextId, result);
        polarity += since(t);
        nodes = result.delayCurve.size();
    }
    const auto iters = static_cast<double>(state.iterations());
    state.counters["windows"] = static_cast<double>(nodes);
    state.counters["analysisMsPerAudioSecond"] = 1000.0 * total / iters / static_cast<double>(seconds);
    state.counters["evalShare"] = eval / total;
    state.counters["searchShare"] = (trajectory - polarity) / total;
    state.counters["polarityShare"] = polarity / total;
    state.counters["otherShare"] = 1.0 - (eval + trajectory) / total;
    state.counters["curvesMB"] = static_cast<double>(nodes) * (2.0 * maxLag + 1) * sizeof(double) / (1 << 20);
    state.counters["peakRssMB"] = peakRssMb();
}

}  // namespace

BENCHMARK(BM_DynamicAnalyze)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DynamicAnalyze)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DynamicStages)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DynamicStages)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
