#include "summary.h"

#include <algorithm>
#include <cstdio>

namespace vtcli {
namespace {

std::string format(const char* fmt, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

// The delay range the curve covers, how it is split for rendering and what is bypassed.
std::string dynamicLine(const vt::TrackResult& track, double sampleRate) {
    double lo = 0.0, hi = 0.0;
    bool any = false;
    size_t bypassedNodes = 0;
    for (const auto& node : track.delayCurve) {
        if (node.bypassed) {
            ++bypassedNodes;
            continue;
        }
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
    line += "，" + std::to_string(track.delayCurve.size()) + " 个节点，" + std::to_string(track.segments.size()) +
            " 个参数区块，其中旁通 " + std::to_string(bypassedSegments) + " 个";
    if (bypassedNodes > 0) line += "（旁通节点 " + std::to_string(bypassedNodes) + " 个）";
    return line + "\n";
}

std::string phaseLine(const vt::PhaseReport& report, const vt::PhaseParams& phase) {
    if (report.applied && phase.enabled)
        return "  相位校正：已应用（" + std::to_string(phase.sections.size()) + " 个全通节，整体移位 " +
               std::to_string(phase.bulkShift) + " 样本，相位误差 " + format("%.3f", report.errorBefore) + " → " +
               format("%.3f", report.errorAfter) + "）\n";
    return "  相位校正：未应用" + (report.note.empty() ? std::string() : "（" + report.note + "）") + "\n";
}

}  // namespace

std::string formatSummary(const vt::AnalysisResult& result, bool problemsOnly) {
    std::string out;
    if (result.status == vt::ResultStatus::Failed && result.tracks.empty()) {
        out += "分析失败：" + result.error + "\n";
        return out;
    }
    if (result.status == vt::ResultStatus::Cancelled) {
        out += result.error + "\n";
        return out;
    }
    for (const auto& track : result.tracks) {
        if (problemsOnly && track.status == vt::ResultStatus::Ready) continue;
        out += "目标轨 " + track.trackId + "：" + vt::toString(track.status) + "\n";
        if (!track.windows.empty() || track.status != vt::ResultStatus::Failed) {
            const auto& p = track.params;
            // The delay the target is read at, the compensator's bulk shift included.
            const double samples =
                static_cast<double>(p.delaySamples) + p.fractionalDelay + vt::compensatorShift(p.phase);
            const double rate = result.sampleRate > 1.0 ? result.sampleRate : 1.0;
            out += "  延迟 " + format("%.3f ms", samples * 1000.0 / rate) + "（" + format("%.2f", samples) + " 样本）";
            out += "，极性 " + std::string(p.polarity < 0 ? "反相" : "正相");
            out += "，置信度 " + format("%.2f", track.confidence) + "\n";
        }
        if (result.options.processMode == vt::ProcessMode::Dynamic && !track.delayCurve.empty())
            out += dynamicLine(track, result.sampleRate);
        if (result.options.alignMode == vt::AlignMode::Phase && track.status != vt::ResultStatus::Failed)
            out += phaseLine(track.phaseReport, track.params.phase);
        for (const auto& w : track.warnings) out += "  警告：" + w + "\n";
    }
    if (result.status == vt::ResultStatus::Failed && !result.error.empty()) out += "分析失败：" + result.error + "\n";
    return out;
}

}  // namespace vtcli
