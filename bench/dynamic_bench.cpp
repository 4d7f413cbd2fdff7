// Dynamic analysis of a 48 kHz boom/lav pair whose delay drifts (120 +- 60 samples,
// one cycle every 40 s), with default options. BM_DynamicAnalyze times the whole
// analysis of 30 s and 10 min and reports it per second of audio; BM_DynamicStages
// times the stages on their own (window evaluation, trajectory search with its
// refinement and decisions, the polarity stage) as shares of one full analysis, with
// the size of the correlation curves kept (beyond the curve budget later windows go to
// a temporary file, spilledCurvesMB, and are read back by the search, readBackPerWindow;
// remeasuredPerWindow counts curves measured again where that file failed);
// BM_DynamicMemory runs one analysis of 10 min and of an hour and reports how far
// the resident memory rose above what was resident before it (the pair itself is
// audioMB). peakRssMB is the process's peak so far, material and earlier runs included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <string>

#include "analysis/analyze.h"
#include "analysis/dynamic_track_analysis.h"
#include "analysis/trajectory/trajectory.h"
#include "analysis/trajectory/trajectory_polarity.h"
#include "analysis/trajectory/window_curves.h"
#include "analysis/windows/analysis_context.h"
#include "analysis/windows/correlation_band.h"
#include "analysis/windows/window_planning.h"
#include "dsp/fractional_delay.h"
#include "dsp/signal_conditioning.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000;

struct Material {
    vt::AudioSet set;
    std::vector<float> refBand, tgtBand;  // made for BM_DynamicStages only
};

std::vector<float> boomAndLav(long long seconds, std::vector<float>& lav) {
    const auto n = static_cast<long long>(kRate) * seconds;
    auto boom = vt::testing::speech(kRate, static_cast<double>(seconds));
    if (boom.empty()) boom = vt::testing::whiteNoise(n, 1);
    // The engine's interpolator is plenty for a benchmark's drifting copy.
    const auto& reader = *vt::FractionalDelay::shared();
    lav.assign(boom.size(), 0.0f);
    const auto noise = vt::testing::whiteNoise(n, 2, 0.002f);
    for (long long i = 0; i < n; ++i) {
        const double d = 120.0 + 60.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / (40.0 * kRate));
        lav[static_cast<size_t>(i)] = -0.7f * reader.read(boom.data(), 0, n, static_cast<double>(i) - d, false, 0) +
                                      noise[static_cast<size_t>(i)];
    }
    return boom;
}

Material& material(long long seconds) {
    static std::map<long long, Material> cache;
    if (auto it = cache.find(seconds); it != cache.end()) return it->second;
    Material& m = cache[seconds];
    std::vector<float> lav;
    auto boom = boomAndLav(seconds, lav);
    m.set.sampleRate = kRate;
    m.set.tracks = {{"boom", {{std::move(boom)}}}, {"lav", {{std::move(lav)}}}};
    return m;
}

void withBands(Material& m) {
    if (!m.refBand.empty()) return;
    const auto hi = vt::analysis::correlationHiHz(kRate);
    m.refBand = vt::pre::zeroPhaseBandpass(m.set.tracks[0].audio.channels[0], kRate, vt::analysis::kConditionLoHz, hi);
    m.tgtBand = vt::pre::zeroPhaseBandpass(m.set.tracks[1].audio.channels[0], kRate, vt::analysis::kConditionLoHz, hi);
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

// Resident and peak resident memory of this process (kB) from /proc; -1 where unknown.
long statusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, len, key) == 0) return std::stol(line.substr(len));
    return -1;
}

// Starts a new peak: the kernel resets the peak resident size to the current one.
bool resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.close();
    return static_cast<bool>(f);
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
    Material& m = material(seconds);
    withBands(m);
    const auto o = options();
    const std::vector<float>& refMono = m.set.tracks[0].audio.channels[0];
    const std::vector<float>& tgtMono = m.set.tracks[1].audio.channels[0];
    const long long n = static_cast<long long>(refMono.size());
    const int maxLag = static_cast<int>(std::llround(o.maxDelayMs * kRate / 1000.0));

    vt::analysis::Ctx ctx;
    ctx.set = &m.set;
    ctx.options = &o;
    const vt::analysis::AnalysisSignal refPlain(refMono), refSignal(m.refBand), tgtPlain(tgtMono), tgtSignal(m.tgtBand);
    ctx.refMono = &refMono;
    ctx.refPlain = &refPlain;
    ctx.refConditioned = &refSignal;
    ctx.reference = &m.set.tracks[0];
    ctx.regionStart = 0;
    ctx.regionEnd = n;
    ctx.sampleRate = kRate;
    // The shortened windows of the band-pass correlator (400 ms every 100 ms).
    const auto plan = vt::analysis::planWindows(0, n, kRate, 400.0, 100.0);

    double total = 0, eval = 0, trajectory = 0, polarity = 0;
    size_t nodes = 0, remeasured = 0, kept = 0, spilled = 0, readBack = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto full = vt::Analyze(m.set, o, nullptr);
        total += since(t);
        benchmark::DoNotOptimize(full);

        std::vector<vt::TrajectoryWindowInput> records;
        // As the analysis does: rho kept within the budget, later windows spilled to a file.
        vt::WindowCurves curves(vt::analysis::windowCorrelator(ctx, tgtSignal, tgtPlain), plan.windowLength, maxLag,
                                vt::analysis::kKeptCurveBytes, vt::WindowCurves::kDefaultCacheBytes, nullptr,
                                vt::WindowCurves::Overflow::Spill);
        t = Clock::now();
        vt::analysis::evalWindows(ctx, tgtSignal, tgtPlain, plan, maxLag, records, curves.sink());
        eval += since(t);

        t = Clock::now();
        auto result = vt::optimizeTrajectory(m.refBand, m.tgtBand, records, curves,
                                             {m.set.clipBoundaries, 0, n, kRate, o, 1.0, false},
                                             vt::analysis::kSearchBudgetBytes);
        trajectory += since(t);
        remeasured = curves.remeasured();
        kept = curves.keptWindows();
        spilled = curves.spilledWindows();
        readBack = curves.readBack();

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
    state.counters["keptCurvesMB"] = static_cast<double>(kept * vt::WindowCurves::rhoBytes(maxLag)) / (1 << 20);
    state.counters["spilledCurvesMB"] = static_cast<double>(spilled * vt::WindowCurves::rhoBytes(maxLag)) / (1 << 20);
    const auto perWindow = [&](size_t count) {
        return nodes > 0 ? static_cast<double>(count) / static_cast<double>(nodes) : 0.0;
    };
    state.counters["remeasuredPerWindow"] = perWindow(remeasured);
    state.counters["readBackPerWindow"] = perWindow(readBack);
    state.counters["peakRssMB"] = peakRssMb();
}

void BM_DynamicMemory(benchmark::State& state) {
    const long long seconds = state.range(0);
    vt::AudioSet set;  // the pair alone, made for this run and freed after it
    {
        std::vector<float> lav;
        auto boom = boomAndLav(seconds, lav);
        set.sampleRate = kRate;
        set.tracks = {{"boom", {{std::move(boom)}}}, {"lav", {{std::move(lav)}}}};
    }
    const auto o = options();
    double wall = 0, risenKb = 0;
    for (auto _ : state) {
        const long rss = statusKb("VmRSS:");
        if (!resetPeak() || rss < 0) state.SkipWithError("no /proc peak memory");
        const auto t = Clock::now();
        auto r = vt::Analyze(set, o, nullptr);
        wall += since(t);
        risenKb = static_cast<double>(statusKb("VmHWM:") - rss);
        if (r.status != vt::ResultStatus::Ready) state.SkipWithError("analysis not ready");
        benchmark::DoNotOptimize(r);
    }
    const double audioBytes = 2.0 * static_cast<double>(set.tracks[0].audio.channels[0].size()) * sizeof(float);
    state.counters["audioMB"] = audioBytes / (1 << 20);
    state.counters["analysisPeakMB"] = risenKb / 1024.0;
    state.counters["msPerAudioSecond"] =
        1000.0 * wall / static_cast<double>(state.iterations()) / static_cast<double>(seconds);
}

}  // namespace

BENCHMARK(BM_DynamicAnalyze)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DynamicAnalyze)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DynamicStages)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DynamicStages)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DynamicMemory)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
