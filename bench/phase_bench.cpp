// Phase matching on a 30 s, 48 kHz boom/lav pair whose lav turns the phase through two
// all-pass sections: the whole static analysis with and without phase alignment, the
// static fit alone at the worst case of its search (4 sections, misfit >= 0.08, so 16
// direction patterns x 21 shifts), and the pieces the phase step is made of.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "analysis/analyze.h"
#include "phase/allpass.h"
#include "phase/phase_decision.h"
#include "phase/phase_fit.h"
#include "phase/spectral_estimate.h"
#include "render/track_render.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000;
constexpr double kSeconds = 30;
constexpr double kDelay = 73.0;

struct Material {
    vt::AudioSet set;
    std::vector<float> boom, lav;
};

const Material& material() {
    static const Material m = [] {
        Material out;
        out.boom = vt::testing::speech(kRate, kSeconds);
        if (out.boom.empty()) out.boom = vt::testing::whiteNoise(static_cast<long long>(kRate * kSeconds), 1);
        std::vector<float> turned = out.boom;
        vt::PhaseParams capsule;
        capsule.enabled = true;
        capsule.sections = {{0.75, 250.0, 1}, {0.6, 1800.0, 1}};
        vt::allpass::processChain(turned, capsule, kRate);
        out.lav = vt::testing::mixed(vt::testing::delayed(turned, kDelay),
                                     vt::testing::whiteNoise(static_cast<long long>(turned.size()), 2, 0.002f));
        out.set.sampleRate = kRate;
        out.set.tracks = {{"boom", {{out.boom}}}, {"lav", {{out.lav}}}};
        return out;
    }();
    return m;
}

vt::AnalysisOptions options(vt::AlignMode mode) {
    vt::AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.alignMode = mode;
    return o;
}

long long length() { return static_cast<long long>(material().boom.size()); }

// The estimate of the pair read three samples short of its delay: a large misfit that
// makes the fit scan and search its widest shift range.
const vt::SpectralEstimate& worstCaseEstimate() {
    static const vt::SpectralEstimate est = vt::estimateSpectrumShifted(
        material().boom, material().lav, kDelay - 3, 1, {0, length(), kRate}, options(vt::AlignMode::Phase), {});
    return est;
}

void BM_StaticAnalyze(benchmark::State& state) {
    const auto mode = state.range(0) ? vt::AlignMode::Phase : vt::AlignMode::Time;
    const auto o = options(mode);
    const auto& set = material().set;
    vt::AnalysisResult r;
    for (auto _ : state) {
        r = vt::Analyze(set, o, nullptr);
        benchmark::DoNotOptimize(r);
    }
    if (r.status != vt::ResultStatus::Ready) state.SkipWithError("analysis not ready");
    state.SetLabel(mode == vt::AlignMode::Phase ? "phase" : "time");
    state.counters["xRealtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    if (!r.tracks.empty()) {
        state.counters["applied"] = r.tracks[0].phaseReport.applied;
        state.counters["sections"] = static_cast<double>(r.tracks[0].params.phase.sections.size());
    }
}

void BM_EstimateShifted(benchmark::State& state) {
    const auto o = options(vt::AlignMode::Phase);
    vt::SpectralEstimate est;
    for (auto _ : state) {
        est = vt::estimateSpectrumShifted(material().boom, material().lav, kDelay, 1, {0, length(), kRate}, o, {});
        benchmark::DoNotOptimize(est);
    }
    state.counters["frames"] = est.frames;
    state.counters["bins"] = static_cast<double>(est.freqHz.size());
}

void BM_FitPhaseStaticWorstCase(benchmark::State& state) {
    const auto& est = worstCaseEstimate();
    vt::PhaseFit fit;
    for (auto _ : state) {
        fit = vt::fitPhaseStatic(est, 4);
        benchmark::DoNotOptimize(fit);
    }
    if (fit.errorBefore < 0.08) state.SkipWithError("not the worst case: misfit below 0.08");
    state.counters["e0"] = fit.errorBefore;
    state.counters["e1"] = fit.errorAfter;
    state.counters["bulkShift"] = fit.params.bulkShift;
}

// The decision as the analysis runs it on the pair read at its whole-sample delay: the
// static fit for the lav as it is and for the lav inverted.
void BM_BothPolarities(benchmark::State& state) {
    const auto o = options(vt::AlignMode::Phase);
    const vt::SpectralEstimate est =
        vt::estimateSpectrumShifted(material().boom, material().lav, kDelay, 1, {0, length(), kRate}, o, {});
    vt::PhaseReport report;
    for (auto _ : state) {
        report = vt::PhaseReport{};
        bool flipped = false;
        benchmark::DoNotOptimize(vt::matchPhaseBothPolarities(est, o, report, flipped));
    }
    state.counters["applied"] = report.applied;
    state.counters["e0"] = report.errorBefore;
}

// The two halves of that search at their full budget (the fit itself gives up most runs
// early): every direction pattern and shift fitted on the grouped rows, then the ten best
// refitted on every weighted bin.
struct Candidate {
    double cost;
    std::vector<double> x;
    std::vector<int> directions;
    int shift;
};

std::vector<Candidate> coarseSearch(vt::phasefit::Problem& coarse, const vt::SpectralEstimate& est) {
    const double e0 = vt::weightedError(est, vt::PhaseParams{});
    const int centre = vt::phasefit::bulkShiftCentre(est, e0);
    std::vector<Candidate> all;
    for (unsigned t = 0; t < 16; ++t) {
        for (int k = 0; k < 4; ++k) coarse.directions[static_cast<size_t>(k)] = (t >> k) & 1u ? -1 : 1;
        for (int s = std::max(-20, centre - 10); s <= std::min(20, centre + 10); ++s) {
            coarse.bulkShift = s;
            std::vector<double> x(8, 0.0);
            for (int i = 0; i < 4; ++i) {
                x[static_cast<size_t>(2 * i)] = std::log(25.0 / 24.0);
                const double p = (i + 0.5) / 4;
                x[static_cast<size_t>(2 * i + 1)] = std::log(p / (1 - p));
            }
            const double cost = vt::phasefit::levenbergMarquardt(coarse, x, 32);
            all.push_back({cost, x, coarse.directions, s});
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.cost < b.cost; });
    all.resize(std::min<size_t>(all.size(), 10));
    return all;
}

void BM_CoarseSearch(benchmark::State& state) {
    const auto& est = worstCaseEstimate();
    vt::phasefit::Problem coarse = vt::phasefit::buildProblem(est, 4, 112);
    for (auto _ : state) benchmark::DoNotOptimize(coarseSearch(coarse, est));
    state.counters["rows"] = static_cast<double>(coarse.rows.size());
    state.counters["fits"] = 16 * 21;
}

void BM_FineRefinement(benchmark::State& state) {
    const auto& est = worstCaseEstimate();
    vt::phasefit::Problem coarse = vt::phasefit::buildProblem(est, 4, 112);
    const auto best = coarseSearch(coarse, est);
    vt::phasefit::Problem fine = vt::phasefit::buildProblem(est, 4, 0);
    for (auto _ : state) {
        for (const auto& c : best) {
            fine.directions = c.directions;
            fine.bulkShift = c.shift;
            std::vector<double> x = c.x;
            benchmark::DoNotOptimize(vt::phasefit::levenbergMarquardt(fine, x, 180));
        }
    }
    state.counters["rows"] = static_cast<double>(fine.rows.size());
    state.counters["fits"] = static_cast<double>(best.size());
}

// What the summation gate adds once a fit is applied: the time-aligned render, the chain
// and two summation measurements.
void BM_SummationGate(benchmark::State& state) {
    const long long n = length();
    vt::AlignParams timeOnly;
    timeOnly.delaySamples = static_cast<long long>(kDelay);
    vt::RenderOptions ro;
    ro.protectEdges = false;
    const vt::PhaseFit fit =
        vt::fitPhaseStatic(vt::estimateSpectrumShifted(material().boom, material().lav, kDelay, 1, {0, n, kRate},
                                                       options(vt::AlignMode::Phase), {}),
                           4);
    for (auto _ : state) {
        const auto aligned =
            vt::renderChannel(material().lav, {vt::Segment{0, n, timeOnly}}, {0, n, kRate}, ro, nullptr);
        vt::PhaseReport report;
        benchmark::DoNotOptimize(
            vt::verifyPhaseSummationGate(material().boom, aligned, fit.params, 0, n, kRate, report));
    }
}

}  // namespace

BENCHMARK(BM_StaticAnalyze)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EstimateShifted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitPhaseStaticWorstCase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BothPolarities)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CoarseSearch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FineRefinement)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SummationGate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
