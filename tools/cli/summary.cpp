#include "summary.h"

#include <cstdio>

namespace vtcli {
namespace {

std::string format(const char* fmt, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

}  // namespace

std::string formatSummary(const vt::AnalysisResult& result) {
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
        out += "目标轨 " + track.trackId + "：" + vt::toString(track.status) + "\n";
        if (!track.windows.empty() || track.status != vt::ResultStatus::Failed) {
            const auto& p = track.params;
            const double samples = static_cast<double>(p.delaySamples) + p.fractionalDelay;
            const double rate = result.sampleRate > 1.0 ? result.sampleRate : 1.0;
            out += "  延迟 " + format("%.3f ms", samples * 1000.0 / rate) + "（" + format("%.2f", samples) + " 样本）";
            out += "，极性 " + std::string(p.polarity < 0 ? "反相" : "正相");
            out += "，置信度 " + format("%.2f", track.confidence) + "\n";
        }
        for (const auto& w : track.warnings) out += "  警告：" + w + "\n";
    }
    if (result.status == vt::ResultStatus::Failed && !result.error.empty()) out += "分析失败：" + result.error + "\n";
    return out;
}

}  // namespace vtcli
