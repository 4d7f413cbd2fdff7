#include "analysis/track_analysis.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

#include "analysis/analysis_texts.h"
#include "analysis/band_summary.h"
#include "analysis/clock_drift.h"
#include "analysis/crosstalk.h"
#include "analysis/dynamic_track_analysis.h"
#include "analysis/input_tracks.h"
#include "analysis/windows/analysis_signals.h"
#include "analysis/windows/measurement_limits.h"
#include "analysis/windows/shifted_products.h"
#include "analysis/windows/window_planning.h"
#include "dsp/delay_estimator.h"
#include "dsp/fractional_delay.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"

namespace vt::analysis {
namespace {

// Windows whose own peak lies this close to the combined peak count as consistent.
constexpr long long kConsistentLag = 4;
// Windows this close to the combined delay vote on the polarity.
constexpr long long kVotingLag = 3;
// Voting windows each thread measures per group (see polarityVotes).
constexpr std::size_t kVotesPerThread = 8;
// A second source (the other actor in a two-hander, a television on set) is recognised
// when the disagreeing windows gather at one delay, at least this many of them, and the
// target carries them this much quieter, against the reference, than the chosen delay's
// windows: a lav hears its own actor close and everything else from across the room.
constexpr int kCrosstalkMinWindows = 2;
// ... and when they carry at least this share of the windows' weight.
constexpr double kCrosstalkMinShare = 0.05;

Segment wholeRegion(const Ctx& ctx, const AlignParams& params) { return {ctx.regionStart, ctx.regionEnd, params}; }

std::vector<PolarityVote> polarityVotes(const Ctx& ctx, const AnalysisSignal& tgtConditioned,
                                        const std::vector<TrajectoryWindowInput>& records,
                                        double measuredDelaySamples) {
    const long long readEnd = std::min<long long>(ctx.regionEnd, tgtConditioned.length());
    const long long refEnd = std::min<long long>(ctx.regionEnd, ctx.refConditioned->length());
    const long long roundedLag = std::llround(measuredDelaySamples);

    // Voting windows are measured a group at a time, each on its own and on the pool when
    // there is one, from parts of the signals fetched once per group (a streamed signal
    // is read by one thread at a time); the votes keep window order.
    std::vector<std::size_t> voters;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const WindowResult& w = records[i].window;
        if (w.valid && std::llabs(w.delay - roundedLag) <= kVotingLag) voters.push_back(i);
    }
    const auto stretch = [&](std::size_t k) {
        const WindowResult& w = records[voters[k]].window;
        // Every second sample of the window whose target read position lies in the region.
        return std::pair<long long, long long>{std::max(w.start, ctx.regionStart),
                                               std::min({w.start + w.length, ctx.regionEnd, refEnd})};
    };
    const std::size_t threads = ctx.pool != nullptr ? static_cast<std::size_t>(ctx.pool->threads()) : 1;
    const std::size_t group = threads * kVotesPerThread;
    std::vector<ShiftedProducts> products(voters.size());
    for (std::size_t g0 = 0; g0 < voters.size(); g0 += group) {
        const std::size_t count = std::min(group, voters.size() - g0);
        long long lo = 0, hi = 0;
        bool any = false;
        for (std::size_t k = g0; k < g0 + count; ++k) {
            const auto [from, to] = stretch(k);
            if (to <= from) continue;
            lo = any ? std::min(lo, from) : from;
            hi = any ? std::max(hi, to) : to;
            any = true;
        }
        if (!any) continue;
        const SignalSpan r = ctx.refConditioned->span(lo, hi);
        const FractionalDelay::Reach reach = FractionalDelay::reach(lo, hi, measuredDelaySamples);
        const SignalSpan t = tgtConditioned.span(std::max(reach.first, ctx.regionStart), std::min(reach.end, readEnd));
        // Windows go by twos, their sums stepped in turn: each one's additions wait on
        // each other, the two windows' do not.
        const std::size_t pairs = (count + 1) / 2;
        forEachItem(pairs > 1 ? ctx.pool : nullptr, pairs, [&](std::size_t j) {
            const std::size_t k = g0 + 2 * j;
            std::vector<float> scratchA, scratchB;
            if (k + 1 == g0 + count) {
                const auto [from, to] = stretch(k);
                products[k] = shiftedProducts(r, t, from, to, measuredDelaySamples, ctx.regionStart, readEnd,
                                              ctx.regionEnd, scratchA);
                return;
            }
            std::tie(products[k], products[k + 1]) =
                shiftedProductsPair(r, t, stretch(k), stretch(k + 1), measuredDelaySamples, ctx.regionStart, readEnd,
                                    ctx.regionEnd, scratchA, scratchB);
        });
    }
    std::vector<PolarityVote> votes;
    for (const ShiftedProducts& s : products)
        if (s.rr > 1e-12 && s.tt > 1e-12) votes.push_back({s.rr, s.rt >= 0.0 ? 1 : -1});
    return votes;
}

// The devices' clock drift the windows' own delays show, if they lie on a line.
std::optional<double> windowDrift(const std::vector<TrajectoryWindowInput>& records) {
    std::vector<DelayAt> delays;
    for (const auto& record : records) {
        const WindowResult& w = record.window;
        if (!w.valid || w.atSearchEdge) continue;
        delays.push_back({static_cast<double>(w.start) + 0.5 * static_cast<double>(w.length), w.measuredDelaySamples});
    }
    return measureClockDrift(delays);
}

// Window weight for the delay consistency: the reference's energy in the window.
double consistencyWeight(const CorrelationCurve& curve) { return curve.refEnergy > 0.0 ? curve.refEnergy : curve.norm; }

// A second source behind the windows that disagree with the chosen delay.
struct SecondSource {
    bool found = false;
    bool quieterInTarget = true;  // false: the chosen delay is the quieter source in the target
    double delay = 0.0;           // samples, the weighted mean of its windows' refined delays
    double levelGapDb = 0.0;      // how much quieter the target carries it than the chosen source
    double consistency = 0.0;     // of the remaining windows once its own are set aside
};

// The typical level of a group of windows: the weighted median, so that the windows a
// turn change splits between the two sources do not pull it towards the other's.
double typicalDb(std::vector<std::pair<double, double>> levelsAndWeights) {
    std::sort(levelsAndWeights.begin(), levelsAndWeights.end());
    double total = 0.0;
    for (const auto& [db, w] : levelsAndWeights) total += w;
    double run = 0.0;
    for (const auto& [db, w] : levelsAndWeights) {
        run += w;
        if (run >= 0.5 * total) return db;
    }
    return levelsAndWeights.empty() ? 0.0 : levelsAndWeights.back().first;
}

SecondSource findSecondSource(const std::vector<TrajectoryWindowInput>& records, long long chosenLag) {
    struct Entry {
        long long delay;
        double subSample, weight, relativeDb;
        bool chosen;
    };
    std::vector<Entry> entries;
    for (const auto& r : records) {
        if (!r.window.valid) continue;
        // The target's level against the reference's: the boom hears every source alike.
        const double relative = r.tgtLevelDb - r.refLevelDb;
        if (!std::isfinite(relative)) return {};
        entries.push_back({r.window.delay, r.window.measuredDelaySamples, consistencyWeight(r.curve), relative,
                           std::llabs(r.window.delay - chosenLag) < kConsistentLag});
    }
    // The disagreeing windows' densest delay.
    double bestWeight = 0.0;
    long long centre = 0;
    for (const Entry& e : entries) {
        if (e.chosen) continue;
        double around = 0.0;
        for (const Entry& o : entries)
            if (!o.chosen && std::llabs(o.delay - e.delay) < kConsistentLag) around += o.weight;
        if (around > bestWeight) {
            bestWeight = around;
            centre = e.delay;
        }
    }
    double chosenWeight = 0.0, otherWeight = 0.0, restWeight = 0.0, otherDelay = 0.0;
    std::vector<std::pair<double, double>> chosenDb, otherDb;
    int otherCount = 0;
    for (const Entry& e : entries) {
        if (e.chosen) {
            chosenWeight += e.weight;
            chosenDb.emplace_back(e.relativeDb, e.weight);
        } else if (bestWeight > 0.0 && std::llabs(e.delay - centre) < kConsistentLag) {
            otherWeight += e.weight;
            otherDb.emplace_back(e.relativeDb, e.weight);
            otherDelay += e.weight * e.subSample;
            ++otherCount;
        } else {
            restWeight += e.weight;
        }
    }
    // Windows of a pause carry next to no energy: a chance agreement among them is no source.
    const double totalWeight = chosenWeight + otherWeight + restWeight;
    if (otherCount < kCrosstalkMinWindows || chosenWeight <= 0.0 || otherWeight < kCrosstalkMinShare * totalWeight)
        return {};
    SecondSource s;
    s.consistency = chosenWeight / (chosenWeight + restWeight);
    s.levelGapDb = typicalDb(std::move(chosenDb)) - typicalDb(std::move(otherDb));
    if (std::abs(s.levelGapDb) < kCrosstalkGapDb) return {};
    s.quieterInTarget = s.levelGapDb > 0.0;
    // The chosen delay as crosstalk needs the second source to explain the rest; a louder
    // second source makes the chosen delay the wrong one whatever the rest.
    if (s.quieterInTarget && s.consistency < kConsistentShare) return {};
    s.found = true;
    s.delay = otherDelay / otherWeight;
    return s;
}

// The summed curve's peak over the valid windows whose own peak lies near `lag`, each
// measured again (the static analysis keeps only the sum of all), on this thread.
DelayEstimator::Peak groupPeak(const Ctx& ctx, const TargetSignals& target, const WindowPlan& plan, int maxLag,
                               const std::vector<TrajectoryWindowInput>& records, long long lag) {
    const WindowCorrelator correlator = windowCorrelator(ctx, target.conditioned, target.plain);
    DelayEstimator estimator(plan.windowLength, maxLag);
    CorrelationCurve sum;
    for (const auto& record : records) {
        const WindowResult& w = record.window;
        if (!w.valid || std::llabs(w.delay - lag) >= kConsistentLag) continue;
        sum.accumulate(correlator(estimator, w.start), w.sign);
    }
    std::vector<float> rho;
    return DelayEstimator::findPeak(sum, rho);
}

void analyzeStatic(const Ctx& ctx, const TargetSignals& target, int maxLag, double clip, double clipWeight,
                   TrackResult& result) {
    const AnalysisOptions& options = *ctx.options;
    const SampleView tgtMono = target.mono;
    const WindowPlan plan =
        planWindows(ctx.regionStart, ctx.regionEnd, ctx.sampleRate, options.staticWindowMs, options.staticHopMs);
    // Curves are summed as windows are measured and then dropped: a static analysis
    // needs only their sum, and keeping them all would grow with the material.
    // Each window enters with the sign of its own peak, so inverted windows reinforce the rest.
    CorrelationCurve aggregate;
    std::vector<TrajectoryWindowInput> records;
    const WindowSink sumCurves = [&aggregate](TrajectoryWindowInput& record) {
        if (record.window.valid) aggregate.accumulate(record.curve, record.window.sign);
        dropCurve(record.curve);
    };
    if (!evalWindows(ctx, target.conditioned, target.plain, plan, maxLag, records, sumCurves)) {
        result.status = ResultStatus::Cancelled;
        return;
    }
    for (const auto& record : records) result.windows.push_back(record.window);
    if (records.empty() || aggregate.sums.empty()) {
        result.status = ResultStatus::Failed;
        result.warnings.push_back("区域内没有足够能量的共同内容，未生成结果");
        result.segments = {wholeRegion(ctx, bypassParams())};
        return;
    }

    std::vector<float> rho;
    const DelayEstimator::Peak peak = DelayEstimator::findPeak(aggregate, rho);

    double consistentWeight = 0.0, totalWeight = 0.0;
    for (const auto& record : records) {
        if (!record.window.valid) continue;
        const double w = consistencyWeight(record.curve);
        totalWeight += w;
        if (std::llabs(record.window.delay - peak.lag) < kConsistentLag) consistentWeight += w;
    }
    double delayConsistency = totalWeight > 0.0 ? consistentWeight / totalWeight : 0.0;
    // Disagreeing windows that measure another source are explained, not counted against
    // the result. A combined peak on the source the target carries quieter is never used,
    // however few windows disagree: the louder source is the lav's own.
    SecondSource second = findSecondSource(records, peak.lag);
    if (second.found && second.quieterInTarget && delayConsistency >= kConsistentShare) second = {};
    const bool wrongSource = second.found && !second.quieterInTarget;
    DelayEstimator::Peak own = peak;
    if (second.found && second.quieterInTarget) {
        delayConsistency = second.consistency;
        // The other source's peak in the sum of all windows is a sidelobe of this one's:
        // the delay and its confidence come from this source's windows alone.
        own = groupPeak(ctx, target, plan, maxLag, records, peak.lag);
    } else if (wrongSource) {
        own = groupPeak(ctx, target, plan, maxLag, records, std::llround(second.delay));
    }

    const auto votes = polarityVotes(ctx, target.conditioned, records, own.measuredDelaySamples);
    const PolarityDecision decision = decidePolarity(own.rho, votes, options.polarityConsistencyThreshold);

    AlignParams& params = result.params;
    params.bypass = false;
    splitDelay(own.measuredDelaySamples, params.delaySamples, params.fractionalDelay);
    params.polarity = decision.polarity;
    result.measuredDelaySamples = own.measuredDelaySamples;
    result.polarityConsistency = decision.consistency;
    result.outOfRange = peak.atEdge;

    result.delayConfidence = (wrongSource ? peak : own).confidence * delayConsistency * plan.confidenceScale;
    result.confidence = result.delayConfidence * clipWeight * (decision.lowConsistency ? decision.consistency : 1.0);

    if (plan.shortRegion)
        result.warnings.push_back("区域短于常规分析窗（" +
                                  secondsText(static_cast<double>(ctx.regionEnd - ctx.regionStart) / ctx.sampleRate) +
                                  "）");
    if (second.found && second.quieterInTarget)
        result.warnings.push_back(crosstalkWarning(second.delay, second.levelGapDb));
    else if (wrongSource)
        result.warnings.push_back(
            otherSourcePeakWarning(peak.measuredDelaySamples, own.measuredDelaySamples, -second.levelGapDb));
    else if (delayConsistency < kConsistentShare)
        result.warnings.push_back("各窗口延迟估计不一致（一致性 " +
                                  std::to_string(std::llround(100.0 * delayConsistency)) + "%）");
    // One delay cannot follow two clocks: the curve of the dynamic mode can.
    result.clockDriftPpm = windowDrift(records);
    if (result.clockDriftPpm) result.warnings.push_back(clockDriftWarning(*result.clockDriftPpm));
    if (decision.lowConsistency) result.warnings.push_back("窗口间极性结论冲突，请人工确认极性");
    if (peak.atEdge)
        result.warnings.push_back("延迟可能超出搜索范围（±" + std::to_string(maxLag) + " 样本），请扩大搜索范围");

    const bool blocked = clip > kSevereClip || peak.atEdge;
    bool usable = !blocked && result.confidence >= options.confidenceThreshold;
    bandsAndPhaseStatic(ctx, tgtMono, clipWeight, blocked, usable, result);
    if (wrongSource) usable = false;  // not even a phase fit makes the other source this lav's

    result.status = usable ? ResultStatus::Ready : ResultStatus::LowConfidence;
    if (!usable) {
        params.phase.enabled = false;
        params.phase.sections.clear();
        if (!blocked && !wrongSource) result.warnings.push_back("置信度不足，未自动应用；可扩大搜索范围或点击强制应用");
    }
    result.segments = {wholeRegion(ctx, usable ? params : bypassParams())};
}

}  // namespace

double clippedShare(const Ctx& ctx, const AnalysisTrack& target) {
    const double own = target.clipFraction(ctx.regionStart, ctx.regionEnd);
    if (ctx.referenceTrack != nullptr)
        return std::max(own, ctx.referenceTrack->clipFraction(ctx.regionStart, ctx.regionEnd));
    return std::max(own, pre::clipFraction(ctx.reference->audio, ctx.regionStart, ctx.regionEnd));
}

bool softensTarget(double clippedShare) { return clippedShare > kModerateClip && clippedShare <= kSevereClip; }

TrackResult analyzeTrack(const Ctx& ctx, const Track& target) { return analyzeTrack(ctx, HeldTrack(target)); }

TrackResult analyzeTrack(const Ctx& ctx, const AnalysisTrack& target) {
    const AnalysisOptions& options = *ctx.options;
    TrackResult result;
    result.trackId = target.id();

    if (options.featureOverride == FeatureMode::Identity) {
        result.status = ResultStatus::Ready;
        result.params = bypassParams();
        result.confidence = 1.0;
        result.segments = {wholeRegion(ctx, bypassParams())};
        result.warnings.push_back("identity 基线：不修改信号");
        return result;
    }

    if (ctx.targetMono != nullptr && ctx.targetMonoWarnings != nullptr) result.warnings = *ctx.targetMonoWarnings;
    std::optional<TrackFold> fold;
    if (ctx.targetMono == nullptr) fold.emplace(target, &result.warnings, ctx.pool);
    const SampleView tgtMono = ctx.targetMono != nullptr ? SampleView(*ctx.targetMono) : fold->view();
    const int maxLag = static_cast<int>(std::llround(options.maxDelayMs * ctx.sampleRate / 1000.0));

    const double clip = clippedShare(ctx, target);
    double clipWeight = 1.0;
    const bool soften = softensTarget(clip);
    if (clip > kSevereClip) {
        result.warnings.push_back("严重削波（" + percentText(clip) + "% 超过 " + limitText(100.0 * kSevereClip) +
                                  "%），不生成可应用结果");
    } else if (clip > kModerateClip) {
        clipWeight = std::exp(-2.5 * clip);
        result.warnings.push_back("检测到削波（" + percentText(clip) + "%），已做软降权处理");
    }
    const AnalysisSignal plain(tgtMono);
    std::optional<AnalysisSignal> own;
    if (ctx.targetConditioned == nullptr)
        own.emplace(AnalysisSignal::prepared(tgtMono, soften, options.useBandpassGcc, ctx.sampleRate, ctx.streamFrom,
                                             ctx.streamChunk, ctx.pool));
    const AnalysisSignal& conditioned = own ? *own : *ctx.targetConditioned;
    const TargetSignals signals{tgtMono, plain, conditioned};

    if (options.processMode == ProcessMode::Dynamic) {
        analyzeDynamic(ctx, signals, maxLag, clip, clipWeight, result);
        return result;
    }
    analyzeStatic(ctx, signals, maxLag, clip, clipWeight, result);
    return result;
}

}  // namespace vt::analysis
