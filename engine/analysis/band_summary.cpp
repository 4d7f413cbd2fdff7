#include "analysis/band_summary.h"

#include <algorithm>
#include <utility>

#include "analysis/analysis_texts.h"
#include "phase/phase_decision.h"
#include "render/track_render.h"

namespace vt::analysis {
namespace {

// A convincing phase fit rescues a weak time estimate only when it explains most of
// the band with a large improvement.
constexpr double kRescueWeightFraction = 0.45;
constexpr double kRescueImprovement = 0.65;

}  // namespace

RenderOptions analysisRenderOptions() {
    RenderOptions o;
    o.bypass = false;
    o.edgeMode = EdgeMode::UseHandles;
    o.protectEdges = false;
    o.forceLowConfidence = false;
    o.crossfadeMs = 20.0;
    o.phaseMarginMs = 250.0;
    return o;
}

bool phaseFitRescues(const PhaseReport& report, double clipWeight, const AnalysisOptions& options) {
    return report.applied && report.validWeightFraction >= kRescueWeightFraction &&
           report.improvement >= kRescueImprovement && clipWeight * report.fitConfidence >= options.confidenceThreshold;
}

void addBandsZeroCopy(const Ctx& ctx, SampleView tgt, double delay, int polarity, TrackResult& result,
                      SpectralEstimate* estimateOut) {
    const std::vector<long long>& boundaries = ctx.clipBoundaries();
    SpectralEstimate est =
        estimateSpectrumShifted(ctx.referenceFold(), tgt, delay, polarity,
                                {ctx.regionStart, ctx.regionEnd, ctx.sampleRate}, *ctx.options, boundaries, ctx.pool);
    result.bands = bandSummaries(est, ctx.options->numBands);
    if (estimateOut != nullptr) *estimateOut = std::move(est);
}

void bandsAndPhaseStatic(const Ctx& ctx, SampleView tgtMono, double clipWeight, bool blocked, bool& usable,
                         TrackResult& result) {
    const AnalysisOptions& options = *ctx.options;
    AlignParams& params = result.params;
    PhaseReport& report = result.phaseReport;
    const bool spectral = options.featureMode() == FeatureMode::Spectral;

    // With phase matching the fractional part is left to the fit.
    const double delay = static_cast<double>(params.delaySamples) + (spectral ? 0.0 : params.fractionalDelay);
    SpectralEstimate estimate;
    addBandsZeroCopy(ctx, tgtMono, delay, params.polarity, result, spectral ? &estimate : nullptr);
    if (!spectral) return;

    if (blocked) {
        report.note = "时间对齐结果不可用，未进行相位匹配";
        return;
    }

    const int base = params.polarity;
    bool flipped = false;
    const PhaseParams fitted = matchPhaseBothPolarities(estimate, options, report, flipped);
    if (flipped) params.polarity = -base;

    if (!report.applied) {
        if (flipped) result.warnings.push_back(kPhaseFlipWarning);
        if (usable) result.warnings.push_back(report.note + "；仅应用时间与极性对齐");
        return;
    }

    AlignParams timeOnly;
    timeOnly.bypass = false;
    timeOnly.delaySamples = params.delaySamples;
    timeOnly.fractionalDelay = 0.0;
    timeOnly.polarity = params.polarity;
    std::vector<float> tgtStorage, refStorage;
    const std::vector<float> aligned =
        renderChannel(tgtMono.whole(tgtStorage), {Segment{ctx.regionStart, ctx.regionEnd, timeOnly}},
                      {ctx.regionStart, ctx.regionEnd, ctx.sampleRate}, analysisRenderOptions(), nullptr);
    tgtStorage = {};
    if (verifyPhaseSummationGate(ctx.referenceFold().whole(refStorage), aligned, fitted, ctx.regionStart, ctx.regionEnd,
                                 ctx.sampleRate, report)) {
        if (flipped) result.warnings.push_back(kPhaseFlipWarning);
        params.fractionalDelay = 0.0;
        params.phase = fitted;
        if (!usable && phaseFitRescues(report, clipWeight, options)) usable = true;
        result.confidence = std::max(result.confidence, clipWeight * report.fitConfidence);
    } else {
        params.polarity = base;
        if (usable) result.warnings.push_back(report.note);
    }
}

}  // namespace vt::analysis
