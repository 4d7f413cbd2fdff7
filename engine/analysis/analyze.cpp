#include "analysis/analyze.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "analysis/analysis_texts.h"
#include "analysis/coarse_offset.h"
#include "analysis/input_tracks.h"
#include "analysis/track_analysis.h"
#include "analysis/windows/analysis_context.h"
#include "analysis/windows/analysis_signals.h"
#include "analysis/windows/measurement_limits.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"

namespace vt {
namespace {

// Shortest region analysed: about one syllable of speech, too little to measure a delay below it.
constexpr double kMinRegionSeconds = 0.1;
// Longest analysis window accepted, for the same reason as the search range.
constexpr double kMaxWindowMs = 60000.0;

// A refused request still carries the fingerprint of its input.
AnalysisResult refuse(AnalysisResult& result, const AnalysisInput& set, std::string text) {
    result.inputVersion = set.inputVersion();
    result.status = ResultStatus::Failed;
    result.error = std::move(text);
    return result;
}

constexpr const char* kRangeBeyondRegion = "搜索范围大于分析区域，无法测量；请缩小最大延迟或扩大分析区域";
constexpr const char* kNoCommonOffset = "整段互相关没有找到两轨共同的内容，未生成结果";
// The windowed analysis after the coarse stage searches this far around its offset
// (and never further than the request or a quarter of a window).
constexpr double kResidualMs = 50.0;
// Up to this range the windowed analysis is run over offsets the windows see themselves,
// as before the coarse stage; beyond it its cost grows with the range, and the refined
// result is used.
constexpr double kWindowedUpToMs = 1000.0;
// Shortest overlap of the two files at which the coarse stage looks for an offset.
constexpr double kMinOverlapSeconds = 0.2;

// The reference's region of the request, clipped to the reference alone: with the
// coarse stage, the target may cover any part of it.
std::pair<long long, long long> referenceRegion(const AnalysisOptions& o, long long refLength) {
    const long long start = o.regionStart < 0 ? 0 : std::min(o.regionStart, refLength);
    const long long end = o.regionEnd < 0 ? refLength : o.regionEnd < start ? start : std::min(o.regionEnd, refLength);
    return {start, end};
}

// The coarse stage can measure any delay at which the files still overlap: the range
// may reach the longer of the reference's region and the target, not beyond.
bool coarseRangeFits(const AnalysisInput& set, const AnalysisOptions& o, const AnalysisTrack& reference,
                     long long maxLag) {
    const auto [start, end] = referenceRegion(o, reference.length());
    for (const auto& id : o.targetIds)
        if (maxLag >= std::max(end - start, set.find(id)->length())) return false;
    return true;
}

double windowMsOf(const AnalysisOptions& o) {
    return o.processMode == ProcessMode::Dynamic ? o.dynamicWindowMs : o.staticWindowMs;
}

bool windowOptionsValid(const AnalysisOptions& o) {
    auto length = [](double ms) { return std::isfinite(ms) && ms > 0.0 && ms <= kMaxWindowMs; };
    auto hop = [](double ms) { return std::isfinite(ms) && ms >= 0.0 && ms <= kMaxWindowMs; };
    return length(o.staticWindowMs) && length(o.dynamicWindowMs) && hop(o.staticHopMs) && hop(o.dynamicHopMs);
}

// The run's status from its tracks': ready when all are, failed when none is usable.
void settleStatus(AnalysisResult& result) {
    bool allReady = true, anyUsable = false;
    for (const auto& t : result.tracks) {
        allReady = allReady && t.status == ResultStatus::Ready;
        anyUsable = anyUsable || t.status != ResultStatus::Failed;
    }
    result.error.clear();
    if (allReady) {
        result.status = ResultStatus::Ready;
    } else if (anyUsable) {
        result.status = ResultStatus::LowConfidence;
    } else {
        result.status = ResultStatus::Failed;
        result.error = "所有目标轨分析失败";
    }
}

AnalysisResult cancelledResult() {
    AnalysisResult cancelled;
    cancelled.status = ResultStatus::Cancelled;
    cancelled.error = "分析已取消";
    return cancelled;
}

// The windowed analysis. `shifted`, when given, stands in for the one target (the
// target read at the coarse offset); `checkOnly` validates the request for the coarse
// stage, whose range is bounded by what the files allow to overlap, and stops there.
AnalysisResult windowed(const AnalysisInput& set, const AnalysisOptions& options, std::atomic<bool>* cancel,
                        const AnalysisRun& run, const AnalysisTrack* shifted, bool checkOnly) {
    const auto targetOf = [&](const std::string& id) { return shifted != nullptr ? shifted : set.find(id); };
    AnalysisResult result;
    result.options = options;
    result.sampleRate = set.sampleRate;
    result.optionsDigest = computeOptionsDigest(options);

    if (!(set.sampleRate > 0.0) || !std::isfinite(set.sampleRate)) return refuse(result, set, "采样率无效");
    const AnalysisTrack* reference = set.find(options.referenceId);
    if (!reference) return refuse(result, set, "找不到参考轨 " + options.referenceId);
    if (options.targetIds.empty()) return refuse(result, set, "至少需要一条目标轨");

    long long usable = reference->length();
    for (const auto& id : options.targetIds) {
        if (id == options.referenceId) return refuse(result, set, "参考轨不能同时作为目标轨");
        const AnalysisTrack* target = targetOf(id);
        if (!target) return refuse(result, set, "找不到目标轨 " + id);
        if (target->channels() == 0) return refuse(result, set, "目标轨 " + id + " 没有声道");
        usable = std::min(usable, target->length());
    }
    if (reference->channels() == 0) return refuse(result, set, "参考轨没有声道");

    const long long start = options.regionStart < 0 ? 0 : std::min(options.regionStart, usable);
    const long long end = options.regionEnd < 0       ? usable
                          : options.regionEnd < start ? start
                                                      : std::min(options.regionEnd, usable);
    result.regionStart = start;
    result.regionEnd = end;
    if (end - start < std::llround(kMinRegionSeconds * set.sampleRate))
        return refuse(result, set, "分析区域太短（至少 " + analysis::limitText(kMinRegionSeconds) + " s）");

    // Requests the correlator cannot honour, and audio it cannot measure, are refused
    // rather than analysed into a result that looks valid.
    if (!std::isfinite(options.maxDelayMs) || options.maxDelayMs <= 0.0 || options.maxDelayMs > kMaxSearchMs)
        return refuse(result, set, "最大延迟无效（须大于 0 且不超过 " + analysis::limitText(kMaxSearchMs) + " ms）");
    if (!windowOptionsValid(options)) return refuse(result, set, "分析窗长度或步长无效");
    const long long maxLag = std::llround(options.maxDelayMs * set.sampleRate / 1000.0);
    if (checkOnly ? !coarseRangeFits(set, options, *reference, maxLag) : maxLag >= end - start)
        return refuse(result, set, kRangeBeyondRegion);
    if (!reference->allFinite()) return refuse(result, set, "参考轨含有无效采样（NaN 或无穷大）");
    for (const auto& id : options.targetIds)
        if (!targetOf(id)->allFinite()) return refuse(result, set, "目标轨 " + id + " 含有无效采样（NaN 或无穷大）");
    if (checkOnly) {
        result.inputVersion = set.inputVersion();
        result.status = ResultStatus::Ready;
        return result;
    }

    std::vector<std::string> refWarnings;
    const analysis::TrackFold refFold(*reference, &refWarnings, run.pool);
    const SampleView refMono = refFold.view();
    const analysis::AnalysisSignal refPlain(refMono);
    analysis::AnalysisSignal prepared(refMono);

    analysis::Ctx ctx;
    ctx.input = &set;
    ctx.referenceTrack = reference;
    ctx.options = &options;
    ctx.refMono = refMono.held();
    ctx.refFold = refMono.held() != nullptr ? nullptr : reference->foldSpans(nullptr);
    ctx.refPlain = &refPlain;
    ctx.refConditioned = &prepared;
    ctx.regionStart = start;
    ctx.regionEnd = end;
    ctx.sampleRate = set.sampleRate;
    ctx.cancel = cancel;

    ctx.pool = run.pool;
    const std::size_t targetCount = options.targetIds.size();
    if (run.progress) run.progress->addTotal(static_cast<long long>(targetCount) * analysis::kTargetUnits);

    // The targets of the first round (one per thread) are band-passed here, beside the
    // reference, when all are held whole and read as they are (one channel): the first
    // one interleaved with the reference, the others on threads of their own. The
    // fingerprint reads the same audio meanwhile.
    const auto heldWhole = [](const SampleView& mono) {
        return mono.held() != nullptr && mono.length() < analysis::kStreamFrom;
    };
    // A single channel is its own fold, held by the track (unless kept out of memory).
    const auto single = [&](const AnalysisTrack& target) -> const std::vector<float>& {
        std::vector<float> unused;
        return target.fold(unused, nullptr, nullptr);
    };
    const auto early = [&](std::size_t i) {
        const AnalysisTrack* target = targetOf(options.targetIds[i]);
        return target->channels() == 1 && target->foldSpans(nullptr) == nullptr && heldWhole(single(*target));
    };
    const std::size_t round = run.pool != nullptr ? static_cast<std::size_t>(run.pool->threads()) : 1;
    const bool conditioned = options.useBandpassGcc && options.featureOverride != FeatureMode::Identity;
    const bool beside = conditioned && heldWhole(refMono);
    // Beside a streamed reference, whose targets are analysed one at a time, only the
    // first target is folded and prepared beforehand, on the pool as the reference is.
    const bool firstBeside = conditioned && !beside && run.pool != nullptr && targetCount > 0;
    const std::size_t earlyCount = beside ? std::min(targetCount, round) : firstBeside ? 1 : 0;
    std::vector<std::optional<analysis::AnalysisSignal>> targetsPrepared(targetCount);
    std::optional<analysis::TrackFold> firstMono;
    std::optional<SampleView> firstFold;
    std::vector<std::string> firstMonoWarnings;
    const bool refSoftened = reference->clipFraction(start, end) > analysis::kModerateClip;
    const auto prepareTarget = [&](std::size_t i) -> analysis::AnalysisSignal {
        const AnalysisTrack& target = *targetOf(options.targetIds[i]);
        return analysis::AnalysisSignal::prepared(single(target),
                                                  analysis::softensTarget(analysis::clippedShare(ctx, target)), true,
                                                  set.sampleRate, ctx.streamFrom, ctx.streamChunk);
    };
    // A fingerprint worked out on a thread of its own is taken once the targets are done.
    const bool versionAside = set.inputVersionStarted();
    forEachItem(run.pool, firstBeside ? 3 : 1 + std::max<std::size_t>(earlyCount, 1), [&](std::size_t item) {
        if (item == 0) {
            if (!versionAside) result.inputVersion = set.inputVersion();
        } else if (item > 1 && firstBeside) {
            const AnalysisTrack& target = *targetOf(options.targetIds[0]);
            firstMono.emplace(target, &firstMonoWarnings, run.pool);
            const SampleView mono = firstMono->view();
            firstFold = mono;
            targetsPrepared[0].emplace(
                analysis::AnalysisSignal::prepared(mono, analysis::softensTarget(analysis::clippedShare(ctx, target)),
                                                   true, set.sampleRate, ctx.streamFrom, ctx.streamChunk, run.pool));
        } else if (item > 1) {
            if (early(item - 1)) targetsPrepared[item - 1].emplace(prepareTarget(item - 1));
        } else if (beside && earlyCount > 0 && early(0)) {
            const AnalysisTrack& target = *targetOf(options.targetIds[0]);
            auto pair =
                analysis::AnalysisSignal::preparedPair(*refMono.held(), refSoftened, single(target),
                                                       analysis::softensTarget(analysis::clippedShare(ctx, target)),
                                                       set.sampleRate, analysis::kStreamFrom, analysis::kStreamChunk);
            prepared = std::move(pair.first);
            targetsPrepared[0].emplace(std::move(pair.second));
        } else {
            prepared = analysis::AnalysisSignal::prepared(refMono, refSoftened, options.useBandpassGcc, set.sampleRate,
                                                          analysis::kStreamFrom, analysis::kStreamChunk, run.pool);
        }
    });

    // Targets share only read-only inputs, so they may run side by side; a streamed
    // reference makes its parts on demand and is read by one target at a time.
    std::vector<TrackResult> tracks(targetCount);
    const auto analyzeOne = [&](std::size_t i) {
        analysis::ProgressShare share{run.progress};
        analysis::Ctx own = ctx;
        own.progress = run.progress ? &share : nullptr;
        own.targetConditioned = targetsPrepared[i] ? &*targetsPrepared[i] : nullptr;
        if (firstBeside && i == 0 && targetsPrepared[0]) {
            own.targetMono = &*firstFold;
            own.targetMonoWarnings = &firstMonoWarnings;
        }
        if (!own.cancelled()) tracks[i] = analysis::analyzeTrack(own, *targetOf(options.targetIds[i]));
        else tracks[i].status = ResultStatus::Cancelled;
        targetsPrepared[i].reset();
        if (firstBeside && i == 0) {
            firstFold.reset();
            firstMono.reset();
        }
        if (run.progress) run.progress->addDone(std::max(0LL, analysis::kTargetUnits - share.units));
    };
    if (prepared.streamed() || refPlain.streamed()) forEachItem(nullptr, targetCount, analyzeOne);
    else forEachItem(run.pool, targetCount, analyzeOne);
    if (versionAside) result.inputVersion = set.inputVersion();

    for (auto& track : tracks) {
        if (track.status == ResultStatus::Cancelled || ctx.cancelled()) return cancelledResult();
        for (const auto& w : refWarnings) track.warnings.insert(track.warnings.begin(), "参考轨：" + w);
        result.tracks.push_back(std::move(track));
    }
    settleStatus(result);
    return result;
}

// Every delay of a track measured on the shifted target, back on the target's own.
void addOffset(TrackResult& t, long long delay) {
    if (t.status == ResultStatus::Failed) return;
    if (!t.params.bypass) t.params.delaySamples += delay;
    t.measuredDelaySamples += static_cast<double>(delay);
    for (auto& s : t.segments)
        if (!s.params.bypass) s.params.delaySamples += delay;
    for (auto& p : t.delayCurve)
        if (!p.bypassed) p.delaySamples += static_cast<double>(delay);
    for (auto& w : t.windows)
        if (w.valid) {
            w.delay += delay;
            w.measuredDelaySamples += static_cast<double>(delay);
        }
}

struct Refined {
    TrackResult track;
    long long coarseDelay = 0;
    long long regionStart = 0, regionEnd = 0;
    bool cancelled = false;
};

// The coarse offset of one target, then the windowed analysis of the overlap, within a
// small range around that offset. Nothing when no offset stands out.
std::optional<Refined> coarseThenFine(const AnalysisInput& set, const AnalysisOptions& options,
                                      std::atomic<bool>* cancel, const AnalysisRun& run, const std::string& id) {
    const AnalysisTrack& reference = *set.find(options.referenceId);
    const AnalysisTrack& target = *set.find(id);
    const double rate = set.sampleRate;
    const long long refLength = reference.length();
    const auto [start, end] = referenceRegion(options, refLength);
    const long long maxLag = std::llround(options.maxDelayMs * rate / 1000.0);
    const double residualMs = std::min({options.maxDelayMs, kResidualMs, windowMsOf(options) / 4.0});
    const long long residual = std::llround(residualMs * rate / 1000.0);
    const long long minOverlap = std::max(std::llround(kMinOverlapSeconds * rate), 2 * residual + 1);
    const analysis::CoarseOffset coarse =
        analysis::findCoarseOffset(reference, start, end, target, rate, maxLag, residual, minOverlap);
    if (coarse.verdict == analysis::CoarseVerdict::None) return std::nullopt;

    AnalysisOptions fine = options;
    fine.targetIds = {id};
    fine.maxDelayMs = residualMs;
    fine.regionStart = std::max(start, -coarse.delay);
    fine.regionEnd = std::min(end, target.length() - coarse.delay);
    const std::unique_ptr<AnalysisTrack> moved = target.shifted(coarse.delay, refLength);
    AnalysisResult r = windowed(set, fine, cancel, run, moved.get(), false);
    Refined out;
    out.coarseDelay = coarse.delay;
    out.regionStart = fine.regionStart;
    out.regionEnd = fine.regionEnd;
    if (r.status == ResultStatus::Cancelled) {
        out.cancelled = true;
        return out;
    }
    if (r.tracks.empty()) {
        out.track.trackId = id;
        out.track.status = ResultStatus::Failed;
        out.track.warnings.push_back(r.error);
        return out;
    }
    out.track = std::move(r.tracks.front());
    addOffset(out.track, coarse.delay);
    if (out.track.status != ResultStatus::Failed && std::fabs(out.track.measuredDelaySamples) > double(maxLag)) {
        // Refined past the edge of the range asked for: shown, never applied.
        out.track.status = ResultStatus::LowConfidence;
        out.track.outOfRange = true;
        out.track.warnings.push_back("延迟可能超出搜索范围（±" + std::to_string(maxLag) + " 样本），请扩大搜索范围");
    }
    if (coarse.verdict == analysis::CoarseVerdict::Ambiguous) {
        // Two offsets about equally good: the one picked is shown, never applied.
        if (out.track.status == ResultStatus::Ready) out.track.status = ResultStatus::LowConfidence;
        out.track.warnings.push_back(analysis::ambiguousOffsetWarning(coarse, rate));
    }
    return out;
}

}  // namespace

AnalysisResult Analyze(const AudioSet& set, const AnalysisOptions& options, std::atomic<bool>* cancel) {
    return Analyze(set, options, cancel, AnalysisRun{});
}

AnalysisResult Analyze(const AudioSet& set, const AnalysisOptions& options, std::atomic<bool>* cancel,
                       const AnalysisRun& run) {
    return Analyze(analysis::analysisInputOf(set), options, cancel, run);
}

// Within a window's reach the windowed analysis runs as it always has; the coarse stage
// steps in only for wider ranges, or to rescue targets it could not measure, and
// replaces a result of the windowed analysis only by a ready one.
AnalysisResult Analyze(const AnalysisInput& set, const AnalysisOptions& options, std::atomic<bool>* cancel,
                       const AnalysisRun& run) {
    // With threads to spare the fingerprint's chain runs beside the whole analysis.
    if (run.pool != nullptr && run.pool->threads() > 1) set.startInputVersion();
    const bool wide = std::isfinite(options.maxDelayMs) && options.maxDelayMs * 4.0 > windowMsOf(options);
    if (!wide) {
        AnalysisResult result = windowed(set, options, cancel, run, nullptr, false);
        if (result.status == ResultStatus::Ready || result.status == ResultStatus::Cancelled || result.tracks.empty())
            return result;
        // Only a target in which the windows found nothing in common is searched again.
        bool changed = false;
        for (auto& track : result.tracks) {
            if (track.status != ResultStatus::Failed) continue;
            const std::optional<Refined> refined = coarseThenFine(set, options, cancel, run, track.trackId);
            if (refined && refined->cancelled) return cancelledResult();
            if (!refined || refined->track.status != ResultStatus::Ready) continue;
            track = refined->track;
            changed = true;
        }
        if (changed) settleStatus(result);
        return result;
    }

    AnalysisResult result = windowed(set, options, cancel, run, nullptr, true);
    if (result.status == ResultStatus::Failed) return result;
    const long long maxLag = std::llround(options.maxDelayMs * set.sampleRate / 1000.0);
    const bool windowsReach = maxLag < result.regionEnd - result.regionStart;
    const auto windowLength = static_cast<double>(std::llround(windowMsOf(options) * set.sampleRate / 1000.0));
    std::vector<Refined> refined;
    bool allNear = windowsReach && options.maxDelayMs <= kWindowedUpToMs;
    for (const auto& id : options.targetIds) {
        std::optional<Refined> one = coarseThenFine(set, options, cancel, run, id);
        if (one && one->cancelled) return cancelledResult();
        if (!one) {
            // No offset stands out: the windowed analysis decides where it can see the
            // whole range, as it did before the coarse stage existed.
            if (windowsReach) return windowed(set, options, cancel, run, nullptr, false);
            one.emplace();
            one->track.trackId = id;
            one->track.status = ResultStatus::Failed;
            one->track.warnings.push_back(kNoCommonOffset);
            one->regionStart = result.regionStart;
            one->regionEnd = result.regionEnd;
        }
        allNear = allNear && 4.0 * std::fabs(double(one->coarseDelay)) <= windowLength;
        refined.push_back(std::move(*one));
    }
    // Offsets the windows see themselves are measured as they always were, for ranges up
    // to kWindowedUpToMs; the refined result stands in only where that is not ready.
    if (allNear) {
        AnalysisResult plain = windowed(set, options, cancel, run, nullptr, false);
        if (plain.status == ResultStatus::Ready || plain.status == ResultStatus::Cancelled) return plain;
    }
    result.regionStart = refined.front().regionStart;
    result.regionEnd = refined.front().regionEnd;
    for (auto& r : refined) {
        result.regionStart = std::min(result.regionStart, r.regionStart);
        result.regionEnd = std::max(result.regionEnd, r.regionEnd);
        result.tracks.push_back(std::move(r.track));
    }
    settleStatus(result);
    return result;
}

}  // namespace vt
