#include "analysis/dynamic_track_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analysis/analysis_texts.h"
#include "analysis/band_summary.h"
#include "analysis/clock_drift.h"
#include "analysis/crosstalk.h"
#include "analysis/curve_refinement.h"
#include "analysis/trajectory/delay_smoothing.h"
#include "analysis/trajectory/trajectory.h"
#include "analysis/trajectory/window_curves.h"
#include "analysis/windows/measurement_limits.h"
#include "analysis/windows/window_planning.h"
#include "phase/phase_decision.h"
#include "phase/spectral_estimate.h"
#include "render/streamed_render.h"
#include "render/track_render.h"

namespace vt::analysis {
namespace {

// A curve spanning at most this many samples is treated as one delay for the phase fit.
constexpr double kFlatSpan = 1.5;
// With the band-pass correlator the default windows are shortened to follow movement.
constexpr double kDefaultWindowMs = 1000.0;
constexpr double kDefaultHopMs = 250.0;
constexpr double kGccWindowMs = 400.0;
constexpr double kGccHopMs = 100.0;

double hopSamples(const WindowPlan& plan) {
    return plan.starts.size() > 1 ? static_cast<double>(plan.starts[1] - plan.starts[0]) : 0.0;
}

// The largest delay change between neighbouring windows that is still one walk, as the
// trajectory draws its segments.
double jumpSamples(const Ctx& ctx, const WindowPlan& plan) {
    const double perHop = std::ceil(ctx.options->maxSpeedMsPerSec / 1000.0 * hopSamples(plan));
    return std::max(10.0, 1.5 * (perHop >= 5.0 ? perHop : 4.0));
}

// What the trusted windows of a curve stand for. Unrelated material has windows whose
// chance peaks pass as trusted, a few neighbours at a time (they share most of their
// samples) and at delays scattered over the search range; the more lags a window
// searches, the more of them. A source the lav hears walks: its trusted windows follow
// one another within the speed limit over stretches longer than a window.
struct TrustedSupport {
    // Share of the trusted windows on a walk that two of its windows confirm, each
    // confident on its own and sharing no sample with the other.
    double agreement = 0.0;
    // Their confidence summed with the reference energy of each window, over that energy in
    // all valid windows not explained as another source: a curve that agrees in a few
    // windows of a long take carries little of it.
    double confidence = 0.0;
};

TrustedSupport trustedSupport(const Ctx& ctx, const WindowPlan& plan, const std::vector<double>& refLevelDb,
                              const std::vector<bool>& explained, const std::vector<WindowResult>& windows,
                              const std::vector<DelayPoint>& curve) {
    const size_t n = std::min(windows.size(), curve.size());
    std::vector<size_t> trusted;
    double material = 0.0;
    std::vector<double> energy(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        if (!windows[i].valid || (i < explained.size() && explained[i])) continue;
        // Levels are relative to the track's typical window, so a pause weighs little.
        if (std::isfinite(refLevelDb[i])) energy[i] = std::pow(10.0, refLevelDb[i] / 10.0);
        material += energy[i];
        if (windows[i].trusted && !curve[i].bypassed) trusted.push_back(i);
    }
    TrustedSupport support;
    if (trusted.empty() || material <= 0.0) return support;

    const double jump = jumpSamples(ctx, plan);
    const double perHop = ctx.options->maxSpeedMsPerSec / 1000.0 * hopSamples(plan);
    // A region of a window or two has no windows apart: its trusted windows stand alone.
    const long long apart = std::min<long long>(plan.windowLength, plan.starts.back() - plan.starts.front());
    size_t agreeing = 0;
    double carried = 0.0;
    for (size_t a = 0; a < trusted.size();) {
        size_t b = a + 1;
        while (b < trusted.size()) {
            const double hops = static_cast<double>(trusted[b] - trusted[b - 1]);
            const double change = std::abs(curve[trusted[b]].delaySamples - curve[trusted[b - 1]].delaySamples);
            if (change > jump + perHop * (hops - 1.0)) break;
            ++b;
        }
        // Windows confirmed by a trusted neighbour extend a walk but do not confirm it.
        long long first = -1, last = -1;
        for (size_t k = a; k < b; ++k)
            if (windows[trusted[k]].confidence >= ctx.options->confidenceThreshold) {
                if (first < 0) first = windows[trusted[k]].start;
                last = windows[trusted[k]].start;
            }
        if (first >= 0 && last - first >= apart) {
            agreeing += b - a;
            for (size_t k = a; k < b; ++k)
                carried += energy[trusted[k]] * std::clamp(windows[trusted[k]].confidence, 0.0, 1.0);
        }
        a = b;
    }
    support.agreement = static_cast<double>(agreeing) / static_cast<double>(trusted.size());
    support.confidence = carried / material;
    return support;
}

const char* const kLowConfidenceWarning = "置信度不足，未自动应用；可扩大搜索范围或点击强制应用";

// `length` samples of a signal from `offset` on, silence beyond its end.
class RegionPart final : public SampleSource {
public:
    RegionPart(SampleView whole, long long offset, long long length)
        : whole_(whole), offset_(offset), length_(length) {}
    long long length() const override { return length_; }
    void read(long long first, long long count, float* out) const override {
        const long long have = std::clamp(whole_.length() - offset_ - first, 0LL, count);
        if (have > 0) whole_.read(offset_ + first, have, out);
        std::fill(out + have, out + count, 0.0f);
    }

private:
    SampleView whole_;
    long long offset_, length_;
};

// The store's samples inverted, a block at a time.
void negate(SampleStore& store) {
    constexpr long long kBlock = 1LL << 16;
    std::vector<float> block;
    for (long long first = 0; first < store.length(); first += kBlock) {
        const long long count = std::min(kBlock, store.length() - first);
        block.resize(static_cast<size_t>(count));
        store.read(first, count, block.data());
        for (float& s : block) s = -s;
        store.write(first, block.data(), count);
    }
}

// Phase matching on top of the moving alignment (feature mode Spectral): may add a
// compensator, flip the polarity and, for a flat curve, leave the fraction to the fit.
// Reads both folds in spans; the signals made from them are kept out of memory when the
// folds are.
void matchPhaseOnCurve(const Ctx& ctx, SampleView tgtFold, double clipWeight, TrackResult& result) {
    const AnalysisOptions& options = *ctx.options;
    AlignParams& params = result.params;
    PhaseReport& report = result.phaseReport;

    double lo = 0.0, hi = 0.0;
    bool anyKept = false;
    for (const DelayPoint& node : result.delayCurve) {
        if (node.bypassed) continue;
        lo = anyKept ? std::min(lo, node.delaySamples) : node.delaySamples;
        hi = anyKept ? std::max(hi, node.delaySamples) : node.delaySamples;
        anyKept = true;
    }
    const bool flat = anyKept && hi - lo <= kFlatSpan;
    std::vector<DelayPoint> working = result.delayCurve;
    if (flat)
        for (DelayPoint& node : working)
            if (!node.bypassed) node.delaySamples = static_cast<double>(params.delaySamples);

    const bool filed = keptOutOfMemory(ctx, tgtFold);
    const long long n = std::max(0LL, ctx.regionEnd - ctx.regionStart);
    const std::unique_ptr<SampleStore> aligned =
        renderToStore(StreamedChannel::fromCurve(working, params.polarity, PhaseParams{},
                                                 {ctx.regionStart, ctx.regionEnd, ctx.sampleRate}, tgtFold.length(),
                                                 analysisRenderOptions()),
                      tgtFold, n, filed);

    // The estimate pairs the reference cut to the region with the aligned target (index 0 =
    // regionStart). A region starting at 0 needs no cut: the estimate reads only the region.
    const SampleView refFold = ctx.referenceFold();
    const RegionPart refCut(refFold, ctx.regionStart, n);
    std::vector<long long> boundaries;
    for (long long b : ctx.clipBoundaries())
        if (b > ctx.regionStart && b < ctx.regionEnd) boundaries.push_back(b - ctx.regionStart);
    const bool whole = ctx.regionStart == 0 && refFold.length() >= n;
    const SpectralEstimate estimate = estimateSpectrum(whole ? refFold : SampleView(refCut), *aligned,
                                                       {0, n, ctx.sampleRate}, options, boundaries, ctx.pool);
    result.bands = bandSummaries(estimate, options.numBands);

    const int base = params.polarity;
    std::vector<std::int32_t> nodePolarity(result.delayCurve.size());
    for (size_t i = 0; i < result.delayCurve.size(); ++i) nodePolarity[i] = result.delayCurve[i].polarity;
    bool flipped = false;
    const PhaseParams fitted = matchPhaseBothPolarities(estimate, options, report, flipped);
    if (flipped) {
        params.polarity = -base;
        for (auto* curve : {&result.delayCurve, &working})
            for (DelayPoint& node : *curve) node.polarity = -node.polarity;
        negate(*aligned);
    }

    if (!report.applied) {
        if (flipped) result.warnings.push_back(kPhaseFlipWarning);
        result.warnings.push_back(report.note + "；仅应用连续时间与极性对齐");
        return;
    }
    if (verifyPhaseSummationGate(refFold, *aligned, fitted, ctx.regionStart, ctx.regionEnd, ctx.sampleRate, report,
                                 *analysisStore(filed))) {
        if (flipped) result.warnings.push_back(kPhaseFlipWarning);
        params.phase = fitted;
        if (flat) {
            params.fractionalDelay = 0.0;
            result.delayCurve = std::move(working);
        }
        result.confidence = std::max(result.confidence, clipWeight * report.fitConfidence);
    } else {
        params.polarity = base;
        for (size_t i = 0; i < result.delayCurve.size(); ++i) result.delayCurve[i].polarity = nodePolarity[i];
        result.warnings.push_back(report.note);
    }
}

// The devices' clock drift the curve follows, if its trusted nodes lie on a line.
std::optional<double> curveDrift(const TrackResult& result) {
    std::vector<DelayAt> delays;
    const size_t n = std::min(result.windows.size(), result.delayCurve.size());
    for (size_t i = 0; i < n; ++i) {
        const DelayPoint& node = result.delayCurve[i];
        if (result.windows[i].trusted && node.valid && !node.bypassed)
            delays.push_back({static_cast<double>(node.pos), node.delaySamples});
    }
    return measureClockDrift(delays);
}

// One segment per node, its boundaries halfway between neighbouring nodes.
std::vector<Segment> curveSegments(const Ctx& ctx, const TrackResult& result) {
    const std::vector<DelayPoint>& nodes = result.delayCurve;
    const long long lo = ctx.regionStart;
    const long long hi = std::max(ctx.regionStart, ctx.regionEnd);
    std::vector<Segment> segments;
    segments.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        Segment s;
        s.start = i == 0 ? lo : (nodes[i - 1].pos + nodes[i].pos) / 2;
        s.end = i + 1 == nodes.size() ? hi : (nodes[i].pos + nodes[i + 1].pos) / 2;
        s.start = std::clamp(s.start, lo, hi);
        s.end = std::clamp(s.end, lo, hi);
        if (nodes[i].bypassed) {
            s.params = bypassParams();
        } else {
            s.params.bypass = result.params.bypass;
            splitDelay(nodes[i].delaySamples, s.params.delaySamples, s.params.fractionalDelay);
            s.params.polarity = nodes[i].polarity != 0 ? nodes[i].polarity : result.params.polarity;
            s.params.phase = result.params.phase;
        }
        segments.push_back(std::move(s));
    }
    return coalesce(segments);
}

void reportBypassedStretches(const Ctx& ctx, TrackResult& result) {
    const std::vector<WindowResult>& windows = result.windows;
    for (size_t i = 0; i < windows.size();) {
        if (!(windows[i].bypassed && windows[i].valid)) {
            ++i;
            continue;
        }
        const double at = static_cast<double>(windows[i].start - ctx.regionStart) / ctx.sampleRate;
        result.warnings.push_back("区段 " + secondsText(at) + " 起连续低置信度，已旁通");
        while (i < windows.size() && windows[i].bypassed && windows[i].valid) ++i;
    }
}

}  // namespace

void analyzeDynamic(const Ctx& ctx, const TargetSignals& target, int maxLag, double clip, double clipWeight,
                    TrackResult& result) {
    const SampleView tgtMono = target.mono;
    const AnalysisOptions& options = *ctx.options;
    double windowMs = options.dynamicWindowMs;
    double hopMs = options.dynamicHopMs;
    if (options.useBandpassGcc) {
        if (windowMs == kDefaultWindowMs) windowMs = kGccWindowMs;
        if (hopMs == kDefaultHopMs) hopMs = kGccHopMs;
    }
    const WindowPlan plan = planWindows(ctx.regionStart, ctx.regionEnd, ctx.sampleRate, windowMs, hopMs);

    TrajectoryResult trajectory;
    std::vector<double> relativeDb;  // each window's target level against the reference's
    std::vector<double> refLevelDb;  // each window's reference level against its typical window
    {
        std::vector<TrajectoryWindowInput> records;
        // The records keep no curves: the provider keeps each window's rho while they fit
        // its budget, and beyond it (minutes of material) writes them to a temporary file
        // for the optimiser, or has them measured again where the file cannot be written.
        WindowCurves curves(windowCorrelator(ctx, target.conditioned, target.plain), plan.windowLength, maxLag,
                            kKeptCurveBytes, WindowCurves::kDefaultCacheBytes, ctx.cancel,
                            WindowCurves::Overflow::Spill);
        // The search and the phase matching take long on long material: look once more.
        if (!evalWindows(ctx, target.conditioned, target.plain, plan, maxLag, records, curves.sink()) ||
            ctx.cancelled()) {
            result.status = ResultStatus::Cancelled;
            return;
        }
        relativeDb.reserve(records.size());
        refLevelDb.reserve(records.size());
        for (const TrajectoryWindowInput& record : records) {
            relativeDb.push_back(record.tgtLevelDb - record.refLevelDb);
            refLevelDb.push_back(record.refLevelDb);
        }
        trajectory = optimizeTrajectory(*ctx.refConditioned, target.conditioned, records, curves,
                                        {ctx.clipBoundaries(), ctx.regionStart, ctx.regionEnd, ctx.sampleRate, options,
                                         clipWeight, clip > kSevereClip},
                                        kSearchBudgetBytes);
    }  // the correlation curves go here, before any audio is rendered
    if (ctx.cancelled()) {
        result.status = ResultStatus::Cancelled;
        return;
    }

    result.confidence = trajectory.confidence;
    result.delayConfidence = trajectory.confidence;
    result.polarityConsistency = trajectory.polarityConsistency;
    result.windows = std::move(trajectory.windows);
    result.delayCurve = std::move(trajectory.delayCurve);

    AlignParams& params = result.params;
    splitDelay(trajectory.medianDelay, params.delaySamples, params.fractionalDelay);
    params.polarity = trajectory.polarity;
    result.measuredDelaySamples = trajectory.medianDelay;

    // Nothing trusted, or too little that agrees: the measurement is kept for forcing and
    // the region passes through unchanged.
    const auto holdAll = [&] {
        const auto valid =
            std::count_if(result.windows.begin(), result.windows.end(), [](const WindowResult& w) { return w.valid; });
        result.status = valid > 0 ? ResultStatus::LowConfidence : ResultStatus::Failed;
        result.warnings.push_back(valid > 0 ? kLowConfidenceWarning : "区域内没有足够能量的共同内容");
        params.bypass = valid == 0;
        result.segments = {{ctx.regionStart, ctx.regionEnd, bypassParams()}};
    };
    if (!trajectory.hasTrusted) {
        holdAll();
        return;
    }

    // Stretches that measured another source (the other actor of a two-hander) follow the
    // lav's own source instead, and the alignment's representative delay is its own.
    const CrosstalkFinding crosstalk =
        holdCrosstalkStretches(relativeDb, jumpSamples(ctx, plan), options.maxSpeedMsPerSec / 1000.0 * hopSamples(plan),
                               options.confidenceThreshold, plan.windowLength, result.windows, result.delayCurve);
    if (crosstalk.found) {
        std::vector<double> own;
        for (size_t i = 0; i < result.windows.size(); ++i)
            if (result.windows[i].trusted && !result.delayCurve[i].bypassed)
                own.push_back(result.delayCurve[i].delaySamples);
        if (!own.empty()) {
            std::sort(own.begin(), own.end());
            splitDelay(own[own.size() / 2], params.delaySamples, params.fractionalDelay);
            result.measuredDelaySamples = own[own.size() / 2];
        }
    }
    // Two sources the level does not tell apart: neither is known to be the lav's own.
    if (crosstalk.ambiguous) {
        splitDelay(crosstalk.loudestDelay, params.delaySamples, params.fractionalDelay);
        result.measuredDelaySamples = crosstalk.loudestDelay;
        holdAll();
        return;
    }
    placeMovingMeasurements(ctx, target, result.windows, result.delayCurve);
    if (ctx.cancelled()) {
        result.status = ResultStatus::Cancelled;
        return;
    }

    // Applied automatically only as static results are: the trusted windows agree as a
    // static analysis wants its windows to, and what they carry reaches the confidence
    // floor, or a convincing phase fit on the curve makes up for a weak time estimate.
    // Windows of another source are explained, not counted against the curve.
    const TrustedSupport support =
        trustedSupport(ctx, plan, refLevelDb, crosstalk.held, result.windows, result.delayCurve);
    const bool fitOnCurve = options.featureMode() == FeatureMode::Spectral && clip <= kSevereClip;
    bool usable = support.agreement >= kConsistentShare && support.confidence >= options.confidenceThreshold;
    if (!usable && !(fitOnCurve && support.agreement >= kConsistentShare)) {
        holdAll();
        return;
    }
    // A fit that does not rescue the curve leaves the measurement as it was.
    std::optional<TrackResult> measured;
    if (!usable) measured = result;

    params.bypass = false;
    result.status = ResultStatus::Ready;
    if (crosstalk.found) result.warnings.push_back(crosstalkWarning(crosstalk.delay, crosstalk.gapDb));
    if (trajectory.polarityUnstable) result.warnings.push_back("检测到局部极性波动，已锁定全局主极性");

    if (!fitOnCurve)
        addBandsZeroCopy(ctx, tgtMono, static_cast<double>(params.delaySamples) + params.fractionalDelay,
                         params.polarity, result, nullptr);
    else matchPhaseOnCurve(ctx, tgtMono, clipWeight, result);
    if (!usable && !phaseFitRescues(result.phaseReport, clipWeight, options)) {
        result = std::move(*measured);
        holdAll();
        return;
    }

    result.segments = curveSegments(ctx, result);
    reportBypassedStretches(ctx, result);
    result.clockDriftPpm = curveDrift(result);
}

}  // namespace vt::analysis
