/*
 * Turns an analysis result into the Chinese text a terminal user reads: a block per target with
 * status, delay, polarity, confidence and warnings. formatSummary drives it and asks userWarnings
 * for each target's advice, which rewrites the engine's warnings according to the trend
 * windowPattern finds in the window delays. The levels it takes come from targetLevels, computed
 * beforehand, and let a target without signal be reported as such instead of as a failed
 * alignment. userRenderNotes stands apart and rewrites render notes. Warnings and notes are
 * recognised by their exact wording, so a reworded engine text falls through unchanged.
 */
#include "summary.h"

#include "analysis/input_tracks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vtcli {
namespace {

// The format must hold exactly one floating-point conversion. Output beyond 63 characters is cut
// off, not overrun.
std::string format(const char* fmt, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

// The delay range the curve covers, how it is split for rendering and what is bypassed.
std::string dynamicLine(const vt::TrackResult& track, double sampleRate) {
    double lo = 0.0, hi = 0.0;
    // Stays false when every node is bypassed or the curve is empty; the line then says no node is
    // usable instead of printing a range of 0 to 0.
    bool any = false;
    size_t bypassedNodes = 0;
    for (const auto& node : track.delayCurve) {
        if (node.bypassed) {
            ++bypassedNodes;
            continue;
        }
        // The first usable node seeds both ends. Starting from the initial 0 would stretch delays
        // of 30 to 40 samples into a range of 0 to 40.
        lo = any ? std::min(lo, node.delaySamples) : node.delaySamples;
        hi = any ? std::max(hi, node.delaySamples) : node.delaySamples;
        any = true;
    }
    const double rate = sampleRate > 1.0 ? sampleRate : 1.0;
    size_t bypassedSegments = 0;
    for (const auto& segment : track.segments) bypassedSegments += segment.params.bypass ? 1 : 0;
    std::string line = "  动态延迟：";
    if (any)
        line += format("%.2f", lo) + " 至 " + format("%.2f", hi) + " 样本（" + format("%.3f", lo * 1000.0 / rate) +
                " 至 " + format("%.3f", hi * 1000.0 / rate) + " ms）";
    else line += "无可用节点";
    // The node total includes the bypassed ones, which the delay range above left out; they are
    // named separately below when there are any.
    line += "，" + std::to_string(track.delayCurve.size()) + " 个节点，" + std::to_string(track.segments.size()) +
            " 个参数区块，其中旁通 " + std::to_string(bypassedSegments) + " 个";
    if (bypassedNodes > 0) line += "（旁通节点 " + std::to_string(bypassedNodes) + " 个）";
    return line + "\n";
}

// Correction counts as applied only when the report says so and the parameters are enabled;
// otherwise the report's note, if it has one, is given as the reason.
std::string phaseLine(const vt::PhaseReport& report, const vt::PhaseParams& phase) {
    if (report.applied && phase.enabled)
        return "  相位校正：已应用（" + std::to_string(phase.sections.size()) + " 个全通节，整体移位 " +
               std::to_string(phase.bulkShift) + " 样本，相位误差 " + format("%.3f", report.errorBefore) + " → " +
               format("%.3f", report.errorAfter) + "）\n";
    return "  相位校正：未应用" + (report.note.empty() ? std::string() : "（" + report.note + "）") + "\n";
}

// Searching backwards from position 0 can match only at the start, so a long text is not scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The engine's texts that speak to the plug-in's user ("点击") or to an internal step.
constexpr const char* kLowConfidenceText = "置信度不足，未自动应用";
constexpr const char* kInconsistentText = "各窗口延迟估计不一致";
constexpr const char* kOutOfRangeText = "延迟可能超出搜索范围";
constexpr const char* kClockDriftText = "两段录音的时钟相差约";

// Rounds to whole decibels and takes the sign from the rounded value, so -60.4 gives "−60 dBFS"
// and -0.4 gives "0 dBFS" without a minus.
std::string levelText(double db) {
    // A true minus sign, as levels are written on meters and in manuals.
    const long rounded = std::lround(db);
    return (rounded < 0 ? "−" : "") + std::to_string(std::labs(rounded)) + " dBFS";
}

// A target's warnings for the terminal, with the advice that fits what the windows show.
std::vector<std::string> cliWarnings(const vt::TrackResult& track, bool staticMode, WindowPattern pattern) {
    // Each engine warning yields exactly one line, in the engine's order. The branches below are
    // tried top down, so a narrower case must stay ahead of the general one for the same text.
    std::vector<std::string> out;
    // The advice for moving or unrelated material goes on the windows' warning when there is one.
    const bool explained = pattern != WindowPattern::Agreeing && (pattern == WindowPattern::Scattered || staticMode) &&
                           std::any_of(track.warnings.begin(), track.warnings.end(),
                                       [](const std::string& w) { return startsWith(w, kInconsistentText); });
    // Delays that change in proportion to time are two clocks, not a walking actor.
    const bool drifting = std::any_of(track.warnings.begin(), track.warnings.end(),
                                      [](const std::string& w) { return startsWith(w, kClockDriftText); });
    for (const auto& w : track.warnings) {
        if (startsWith(w, kLowConfidenceText) && explained) {
            out.emplace_back(kLowConfidenceText);
        } else if (startsWith(w, kLowConfidenceText)) {
            if (pattern == WindowPattern::Scattered)
                out.push_back(std::string(kLowConfidenceText) +
                              "；目标轨与参考轨似乎不是同一段声音，请检查二者是否属于同一条录音");
            else if (pattern == WindowPattern::Moving && staticMode)
                out.push_back(std::string(kLowConfidenceText) + "；声源在移动时请用 --mode dynamic");
            else
                out.push_back(std::string(kLowConfidenceText) +
                              "；延迟可能更大时用 --max-delay-ms 扩大搜索范围，确认无误可用 --force 强制应用");
        } else if (startsWith(w, kOutOfRangeText) && pattern == WindowPattern::Scattered) {
            // A peak at the edge of the range is what unrelated material gives: a wider range cannot help.
            out.push_back("相关峰值落在搜索范围边缘，且各窗口延迟毫无规律");
        } else if (startsWith(w, kOutOfRangeText)) {
            out.push_back(w + "（--max-delay-ms）");
        } else if (startsWith(w, kClockDriftText)) {
            out.push_back(w + "（--mode dynamic）");
        } else if (startsWith(w, kInconsistentText) && drifting) {
            // Tested before the moving-source case: a steady clock drift also makes the window
            // delays follow a line, and would otherwise be explained as a moving source.
            out.push_back(w + "：延迟随时间匀速变化，两台录音设备的时钟不同步");
        } else if (startsWith(w, kInconsistentText) && pattern == WindowPattern::Moving && staticMode) {
            out.push_back(w + "：延迟随时间持续变化，像是移动的声源；请用 --mode dynamic 跟随它");
        } else if (startsWith(w, kInconsistentText) && pattern == WindowPattern::Scattered) {
            out.push_back(w + "：延迟毫无规律，目标轨可能来自另一条录音；请检查参考轨与目标轨的配对");
        } else {
            out.push_back(w);
        }
    }
    return out;
}

// The level of a target that did not align and carries (almost) no signal, or nothing.
std::optional<double> silentLevel(const vt::TrackResult& track, const TargetLevels& levels) {
    // A target missing from the levels is not called silent, so an empty map simply turns this
    // check off. A level exactly at the threshold counts as signal.
    const auto level = levels.find(track.trackId);
    if (track.status == vt::ResultStatus::Ready || level == levels.end() || level->second >= kNearSilentDbfs)
        return std::nullopt;
    return level->second;
}

constexpr const char* kCheckTheLav = "请检查这支领夹麦：是否脱落、被遮挡、静音、电池耗尽或未开机";

}  // namespace

// For a silent target the microphone advice replaces all engine warnings. In dynamic mode the
// pattern is fixed to Agreeing, because delays that change are expected there and must not trigger
// advice about movement or unrelated recordings.
std::vector<std::string> userWarnings(const vt::AnalysisResult& result, const vt::TrackResult& track,
                                      const TargetLevels& levels) {
    if (const auto level = silentLevel(track, levels))
        return {"目标轨几乎无信号（" + levelText(*level) + "）；" + kCheckTheLav};
    const bool staticMode = result.options.processMode == vt::ProcessMode::Static;
    return cliWarnings(track, staticMode, staticMode ? windowPattern(track.windows) : WindowPattern::Agreeing);
}

TargetLevels targetLevels(const vt::AudioSet& set, const vt::AnalysisResult& result) {
    return targetLevels(vt::analysis::analysisInputOf(set), result);
}

TargetLevels targetLevels(const vt::AnalysisInput& set, const vt::AnalysisResult& result) {
    std::vector<std::string> ids;
    for (const auto& t : result.tracks) ids.push_back(t.trackId);
    return targetLevels(set, ids, result.regionStart, result.regionEnd);
}

// Measures one RMS level per track over the region, pooling the samples of all channels: a stereo
// track with one mute channel reads about 3 dB below its live one. Ids the set does not know, and
// tracks with no samples in the region, get no entry.
TargetLevels targetLevels(const vt::AnalysisInput& set, const std::vector<std::string>& ids, long long regionStart,
                          long long regionEnd) {
    TargetLevels levels;
    for (const auto& id : ids) {
        const vt::AnalysisTrack* track = set.find(id);
        if (track == nullptr) continue;
        double sum = 0.0;
        long long count = 0;
        const long long size = track->length();
        for (std::size_t c = 0; c < track->channels(); ++c) {
            const long long start = std::clamp(regionStart, 0LL, size);
            // A region end at or before the start means up to the end of the track, so 0 to 0
            // measures everything. A region lying wholly past a 48000-sample track clamps to 48000
            // at both ends and adds nothing to the count.
            const long long end = regionEnd > start ? std::min(regionEnd, size) : size;
            track->visitChannel(c, start, end, [&sum](const float* x, long long n) {
                for (long long i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
            });
            count += end - start;
        }
        if (count == 0) continue;
        const double rms = std::sqrt(sum / static_cast<double>(count));
        // An RMS of 0.001 gives -60 dBFS. Digital silence gets a finite floor, since the logarithm
        // of zero is minus infinity and could not be rounded for display.
        levels[id] = rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
    }
    return levels;
}

// Sorts window delays into agreeing, moving or scattered, with Agreeing as the answer whenever the
// evidence is thin. Only valid windows count, and they must come in time order, because the rises,
// falls and steps below compare neighbours.
WindowPattern windowPattern(const std::vector<vt::WindowResult>& windows) {
    std::vector<std::pair<double, double>> points;  // (start, delay) of the measured windows
    for (const auto& w : windows)
        if (w.valid) points.emplace_back(static_cast<double>(w.start), static_cast<double>(w.delay));
    // Fewer windows than this say nothing about a trend, and three or four can be scattered
    // only when they move back and forth.
    constexpr std::size_t kMinTrendWindows = 5;
    constexpr std::size_t kMinWindows = 3;
    // Whole-sample window delays: within two samples is agreement.
    constexpr double kAgreeSamples = 2.0;
    if (points.size() < kMinWindows) return WindowPattern::Agreeing;
    std::vector<double> delays;
    for (const auto& p : points) delays.push_back(p.second);
    const auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
    const double spread = *hi - *lo;
    if (spread < kAgreeSamples) return WindowPattern::Agreeing;
    if (points.size() < kMinTrendWindows) {
        // With three or four windows, delays of 10, 50, 20 rise, fall and all lie more than two
        // samples apart, so they are scattered. 10, 20, 30 only rises, which is too little to call
        // a trend, and stays Agreeing.
        bool rises = false, falls = false, apart = true;
        for (std::size_t i = 1; i < delays.size(); ++i) {
            rises = rises || delays[i] > delays[i - 1];
            falls = falls || delays[i] < delays[i - 1];
        }
        for (std::size_t i = 0; i < delays.size(); ++i)
            for (std::size_t k = i + 1; k < delays.size(); ++k)
                apart = apart && std::abs(delays[i] - delays[k]) > kAgreeSamples;
        return rises && falls && apart ? WindowPattern::Scattered : WindowPattern::Agreeing;
    }

    const double n = static_cast<double>(points.size());
    double mx = 0.0, my = 0.0;
    for (const auto& [x, y] : points) mx += x / n, my += y / n;
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (const auto& [x, y] : points)
        sxx += (x - mx) * (x - mx), sxy += (x - mx) * (y - my), syy += (y - my) * (y - my);
    // Squared correlation of delay against start time: 1 for delays on a straight line, near 0 for
    // no linear trend. The guard avoids dividing by zero when all windows share one start.
    const double r2 = sxx > 0.0 && syy > 0.0 ? sxy * sxy / (sxx * syy) : 0.0;
    double steps = 0.0;
    for (std::size_t i = 1; i < delays.size(); ++i) steps += std::abs(delays[i] - delays[i - 1]);
    const double meanStep = steps / static_cast<double>(delays.size() - 1);
    // The step test catches smooth movement that turns back. Evenly spaced delays 0, 5, 10, 15,
    // 20, 15, 10, 5, 0 have no linear trend, but their mean step of 5 is a quarter of the spread
    // of 20, so they are Moving.
    if (r2 >= 0.7 || meanStep <= 0.25 * spread) return WindowPattern::Moving;

    std::vector<double> sorted = delays;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::size_t near = 0;
    for (double d : delays) near += std::abs(d - median) <= kAgreeSamples ? 1 : 0;
    // Scattered needs fewer than half the windows within two samples of the median, so a lone
    // outlier is tolerated: 100, 100, 101, 400, 100 has four near 100 and is Agreeing.
    return 2 * near < delays.size() ? WindowPattern::Scattered : WindowPattern::Agreeing;
}

std::vector<std::string> userRenderNotes(const std::vector<std::string>& notes) {
    std::vector<std::string> out;
    for (const auto& note : notes) {
        // Edge policy notes are dropped here unless they name the zero-fill choice.
        if (startsWith(note, "边界策略：")) {
            // The default needs no word; the other choice is worth one.
            if (contains(note, "一律补零")) out.emplace_back("分析区域之外按静音处理（--edge zero）");
            continue;
        }
        // A note without this marker is not a per-track result and passes through as it is.
        const auto processed = note.find("：已处理，");
        if (processed == std::string::npos) {
            out.push_back(note);
            continue;
        }
        std::string line = note.substr(0, processed) + "：已对齐";
        if (contains(note, "连续分数延迟轨迹")) line += "（随时间变化的延迟）";
        const auto guarded = note.find("边界补零/保护 ");
        if (guarded != std::string::npos) {
            // The offset skips the label in bytes, matching what find returns for UTF-8 text.
            // Parsing stops at the first non-digit and yields 0 without a number, which adds no
            // remark.
            const long long samples = std::atoll(note.c_str() + guarded + std::string("边界补零/保护 ").size());
            if (samples > 0)
                line += "；文件首尾有 " + std::to_string(samples) + " 个样本移出了源音频的范围，以静音补齐";
        }
        out.push_back(line);
    }
    return out;
}

std::string formatSummary(const vt::AnalysisResult& result, bool problemsOnly, const TargetLevels& levels) {
    std::string out;
    if (result.status == vt::ResultStatus::Failed && result.tracks.empty()) {
        out += "分析失败：" + result.error + "\n";
        return out;
    }
    // A cancelled analysis prints only its message, even when some tracks already have results.
    if (result.status == vt::ResultStatus::Cancelled) {
        out += result.error + "\n";
        return out;
    }
    std::size_t silent = 0;
    for (const auto& track : result.tracks) {
        // Skipping ready targets leaves the silent count intact, since a ready target is never
        // counted as silent.
        if (problemsOnly && track.status == vt::ResultStatus::Ready) continue;
        if (const auto level = silentLevel(track, levels)) {
            // Not a failing analysis: there is nothing in the target to align.
            out += "目标轨 " + track.trackId + "：目标轨几乎无信号（" + levelText(*level) + "），未对齐\n  " +
                   kCheckTheLav + "\n";
            ++silent;
            continue;
        }
        out += "目标轨 " + track.trackId + "：" + vt::toString(track.status) + "\n";
        // A failed target with no windows has no measurement behind its parameters, so no delay is
        // printed for it.
        if (!track.windows.empty() || track.status != vt::ResultStatus::Failed) {
            const auto& p = track.params;
            // The delay the target is read at, the compensator's bulk shift included.
            const double samples =
                static_cast<double>(p.delaySamples) + p.fractionalDelay + vt::compensatorShift(p.phase);
            // Guards the division against a missing rate. At 48000 Hz, 480 whole samples plus 0.25
            // with no compensator shift print as 10.005 ms and 480.25 samples.
            const double rate = result.sampleRate > 1.0 ? result.sampleRate : 1.0;
            out += "  延迟 " + format("%.3f ms", samples * 1000.0 / rate) + "（" + format("%.2f", samples) + " 样本）";
            out += "，极性 " + std::string(p.polarity < 0 ? "反相" : "正相");
            out += "，置信度 " + format("%.2f", track.confidence) + "\n";
        }
        if (result.options.processMode == vt::ProcessMode::Dynamic && !track.delayCurve.empty())
            out += dynamicLine(track, result.sampleRate);
        if (result.options.alignMode == vt::AlignMode::Phase && track.status != vt::ResultStatus::Failed)
            out += phaseLine(track.phaseReport, track.params.phase);
        for (const auto& w : userWarnings(result, track, levels)) out += "  警告：" + w + "\n";
    }
    // Targets without signal were named above: the analysis did not fail, there was nothing to align.
    if (result.status == vt::ResultStatus::Failed && silent > 0 && silent == result.tracks.size())
        out += "没有可对齐的目标轨：目标轨均无信号\n";
    else if (result.status == vt::ResultStatus::Failed && !result.error.empty())
        out += "分析失败：" + result.error + "\n";
    return out;
}

}  // namespace vtcli
