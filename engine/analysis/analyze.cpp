#include "analysis/analyze.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "analysis/analysis_texts.h"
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
AnalysisResult refuse(AnalysisResult& result, const AudioSet& set, std::string text) {
    result.inputVersion = computeInputVersion(set);
    result.status = ResultStatus::Failed;
    result.error = std::move(text);
    return result;
}

bool allFinite(const AudioBuffer& audio) {
    for (const auto& channel : audio.channels)
        for (float v : channel)
            if (!std::isfinite(v)) return false;
    return true;
}

bool windowOptionsValid(const AnalysisOptions& o) {
    auto length = [](double ms) { return std::isfinite(ms) && ms > 0.0 && ms <= kMaxWindowMs; };
    auto hop = [](double ms) { return std::isfinite(ms) && ms >= 0.0 && ms <= kMaxWindowMs; };
    return length(o.staticWindowMs) && length(o.dynamicWindowMs) && hop(o.staticHopMs) && hop(o.dynamicHopMs);
}

}  // namespace

AnalysisResult Analyze(const AudioSet& set, const AnalysisOptions& options, std::atomic<bool>* cancel) {
    return Analyze(set, options, cancel, AnalysisRun{});
}

AnalysisResult Analyze(const AudioSet& set, const AnalysisOptions& options, std::atomic<bool>* cancel,
                       const AnalysisRun& run) {
    AnalysisResult result;
    result.options = options;
    result.sampleRate = set.sampleRate;
    result.optionsDigest = computeOptionsDigest(options);

    if (!(set.sampleRate > 0.0) || !std::isfinite(set.sampleRate)) return refuse(result, set, "采样率无效");
    const Track* reference = set.find(options.referenceId);
    if (!reference) return refuse(result, set, "找不到参考轨 " + options.referenceId);
    if (options.targetIds.empty()) return refuse(result, set, "至少需要一条目标轨");

    long long usable =
        reference->audio.channels.empty() ? 0 : static_cast<long long>(reference->audio.channels.front().size());
    for (const auto& id : options.targetIds) {
        if (id == options.referenceId) return refuse(result, set, "参考轨不能同时作为目标轨");
        const Track* target = set.find(id);
        if (!target) return refuse(result, set, "找不到目标轨 " + id);
        if (target->audio.channels.empty()) return refuse(result, set, "目标轨 " + id + " 没有声道");
        usable = std::min(usable, static_cast<long long>(target->audio.channels.front().size()));
    }
    if (reference->audio.channels.empty()) return refuse(result, set, "参考轨没有声道");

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
    if (maxLag >= end - start)
        return refuse(result, set, "搜索范围大于分析区域，无法测量；请缩小最大延迟或扩大分析区域");
    if (!allFinite(reference->audio)) return refuse(result, set, "参考轨含有无效采样（NaN 或无穷大）");
    for (const auto& id : options.targetIds)
        if (!allFinite(set.find(id)->audio))
            return refuse(result, set, "目标轨 " + id + " 含有无效采样（NaN 或无穷大）");

    std::vector<std::string> refWarnings;
    std::vector<float> monoStorage;
    const std::vector<float>& refMono = analysis::monoSignal(reference->audio, monoStorage, &refWarnings);
    const analysis::AnalysisSignal refPlain(refMono);
    analysis::AnalysisSignal prepared(refMono);

    analysis::Ctx ctx;
    ctx.set = &set;
    ctx.options = &options;
    ctx.refMono = &refMono;
    ctx.refPlain = &refPlain;
    ctx.refConditioned = &prepared;
    ctx.reference = reference;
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
    const auto heldWhole = [](const std::vector<float>& mono) {
        return static_cast<long long>(mono.size()) < analysis::kStreamFrom;
    };
    const auto early = [&](std::size_t i) {
        const Track* target = set.find(options.targetIds[i]);
        return target->audio.channels.size() == 1 && heldWhole(target->audio.channels.front());
    };
    const std::size_t round = run.pool != nullptr ? static_cast<std::size_t>(run.pool->threads()) : 1;
    const bool beside =
        options.useBandpassGcc && options.featureOverride != FeatureMode::Identity && heldWhole(refMono);
    const std::size_t earlyCount = beside ? std::min(targetCount, round) : 0;
    std::vector<std::optional<analysis::AnalysisSignal>> targetsPrepared(targetCount);
    const bool refSoftened = pre::clipFraction(reference->audio, start, end) > analysis::kModerateClip;
    const auto prepareTarget = [&](std::size_t i) -> analysis::AnalysisSignal {
        const Track& target = *set.find(options.targetIds[i]);
        return analysis::AnalysisSignal::prepared(target.audio.channels.front(),
                                                  analysis::softensTarget(analysis::clippedShare(ctx, target)), true,
                                                  set.sampleRate, ctx.streamFrom, ctx.streamChunk);
    };
    forEachItem(run.pool, 1 + std::max<std::size_t>(earlyCount, 1), [&](std::size_t item) {
        if (item == 0) {
            result.inputVersion = computeInputVersion(set);
        } else if (item > 1) {
            if (early(item - 1)) targetsPrepared[item - 1].emplace(prepareTarget(item - 1));
        } else if (earlyCount > 0 && early(0)) {
            const Track& target = *set.find(options.targetIds[0]);
            auto pair =
                analysis::AnalysisSignal::preparedPair(refMono, refSoftened, target.audio.channels.front(),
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
        if (!own.cancelled()) tracks[i] = analysis::analyzeTrack(own, *set.find(options.targetIds[i]));
        else tracks[i].status = ResultStatus::Cancelled;
        targetsPrepared[i].reset();
        if (run.progress) run.progress->addDone(std::max(0LL, analysis::kTargetUnits - share.units));
    };
    if (prepared.streamed()) forEachItem(nullptr, targetCount, analyzeOne);
    else forEachItem(run.pool, targetCount, analyzeOne);

    bool allReady = true, anyUsable = false;
    for (auto& track : tracks) {
        if (track.status == ResultStatus::Cancelled || ctx.cancelled()) {
            AnalysisResult cancelled;
            cancelled.status = ResultStatus::Cancelled;
            cancelled.error = "分析已取消";
            return cancelled;
        }
        for (const auto& w : refWarnings) track.warnings.insert(track.warnings.begin(), "参考轨：" + w);
        allReady = allReady && track.status == ResultStatus::Ready;
        anyUsable = anyUsable || track.status != ResultStatus::Failed;
        result.tracks.push_back(std::move(track));
    }

    if (allReady) {
        result.status = ResultStatus::Ready;
    } else if (anyUsable) {
        result.status = ResultStatus::LowConfidence;
    } else {
        result.status = ResultStatus::Failed;
        result.error = "所有目标轨分析失败";
    }
    return result;
}

}  // namespace vt
