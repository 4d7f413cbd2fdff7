/*
 * Summarises how a target compares with the reference in frequency bands at a delay already found
 * and, in spectral mode, decides whether a phase fit joins that alignment. One spectral estimate
 * feeds both the bands and the fit. A fit that applies must still pass a check on a rendered,
 * time-aligned copy of the region before it reaches the result. That copy and the check's working
 * store are of the same kind, chosen by whether both signals are held in memory.
 */
#include "analysis/band_summary.h"

#include <algorithm>
#include <utility>

#include "analysis/analysis_texts.h"
#include "analysis/fold_file.h"
#include "phase/phase_decision.h"
#include "render/track_render.h"

namespace vt::analysis {
namespace {

// A convincing phase fit rescues a weak time estimate only when it explains most of
// the band with a large improvement.
constexpr double kRescueWeightFraction = 0.45;
constexpr double kRescueImprovement = 0.65;
// A rendered signal is made this many samples at a time.
constexpr long long kRenderBlock = 1LL << 16;

// A signal a renderer reads: a held one whole, one kept out of memory the run it asks for.
class ViewSource final : public ChannelSource {
public:
    explicit ViewSource(SampleView view) : view_(view) {}
    long long length() const override { return view_.length(); }
    // A held signal comes back whole whatever range is asked for. Otherwise the span points into
    // `buffer_`, so it is good only until the next fetch.
    bool fetch(long long from, long long to, SignalSpan& out) override {
        if (const std::vector<float>* held = view_.held()) {
            out = SignalSpan::whole(*held);
            return true;
        }
        buffer_.resize(static_cast<std::size_t>(to - from));
        view_.read(from, to - from, buffer_.data());
        out = {buffer_.data(), from, to - from, length()};
        return true;
    }

private:
    SampleView view_;
    std::vector<float> buffer_;
};

}  // namespace

std::unique_ptr<SampleStore> analysisStore(bool filed) {
    if (filed) return std::make_unique<FoldFile>();
    return std::make_unique<HeldSamples>();
}

bool keptOutOfMemory(const Ctx& ctx, const SampleView& target) {
    return target.held() == nullptr || ctx.referenceFold().held() == nullptr;
}

// `render` is given no position, so the blocks must be made in order, each going on from the last.
// A count of 150000 gives blocks of 65536, 65536 and 18928; zero or less gives a store with
// nothing written.
std::unique_ptr<SampleStore> renderToStore(StreamedChannel channel, SampleView source, long long count, bool filed) {
    std::unique_ptr<SampleStore> store = analysisStore(filed);
    ViewSource from(source);
    std::vector<float> block(static_cast<std::size_t>(std::clamp(count, 0LL, kRenderBlock)));
    for (long long done = 0; done < count; done += kRenderBlock) {
        const long long n = std::min(kRenderBlock, count - done);
        // Reading a view fails only by throwing.
        channel.render(from, block.data(), n);
        store->write(done, block.data(), n);
    }
    return store;
}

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

// All bounds are inclusive. Clipping scales the fit's confidence down first: 0.8 at a clip weight
// of 0.5 counts as 0.4 against the threshold.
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
    // Moved out last, since the bands are read from it first.
    if (estimateOut != nullptr) *estimateOut = std::move(est);
}

// Expects `result.params` to hold the measured delay and polarity. `usable` may be raised here but
// is never lowered.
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

    // The bands are already stored by now; parameters and confidence stay as they came.
    if (blocked) {
        report.note = "时间对齐结果不可用，未进行相位匹配";
        return;
    }

    const int base = params.polarity;
    bool flipped = false;
    const PhaseParams fitted = matchPhaseBothPolarities(estimate, options, report, flipped);
    // The estimate was made with `base` applied, so a flip is relative to it.
    if (flipped) params.polarity = -base;

    // Without an applied fit the fractional delay stays in force, and so does a flipped polarity.
    if (!report.applied) {
        if (flipped) result.warnings.push_back(kPhaseFlipWarning);
        if (usable) result.warnings.push_back(report.note + "；仅应用时间与极性对齐");
        return;
    }

    // Same whole-sample delay as the estimate, so the check sees the alignment the phase was
    // fitted to.
    AlignParams timeOnly;
    timeOnly.bypass = false;
    timeOnly.delaySamples = params.delaySamples;
    timeOnly.fractionalDelay = 0.0;
    timeOnly.polarity = params.polarity;
    const bool filed = keptOutOfMemory(ctx, tgtMono);
    const std::unique_ptr<SampleStore> aligned =
        renderToStore(StreamedChannel::fromSegments({Segment{ctx.regionStart, ctx.regionEnd, timeOnly}},
                                                    {ctx.regionStart, ctx.regionEnd, ctx.sampleRate}, tgtMono.length(),
                                                    analysisRenderOptions()),
                      tgtMono, std::max(0LL, ctx.regionEnd - ctx.regionStart), filed);
    if (verifyPhaseSummationGate(ctx.referenceFold(), *aligned, fitted, ctx.regionStart, ctx.regionEnd, ctx.sampleRate,
                                 report, *analysisStore(filed))) {
        if (flipped) result.warnings.push_back(kPhaseFlipWarning);
        // The fit was made with the fraction left in the signal, so it already covers it; keeping
        // both would correct it twice.
        params.fractionalDelay = 0.0;
        params.phase = fitted;
        if (!usable && phaseFitRescues(report, clipWeight, options)) usable = true;
        result.confidence = std::max(result.confidence, clipWeight * report.fitConfidence);
    } else {
        // The flip came with the rejected fit and goes with it; the fractional delay was not
        // touched, so the time alignment stands as measured.
        params.polarity = base;
        if (usable) result.warnings.push_back(report.note);
    }
}

}  // namespace vt::analysis
