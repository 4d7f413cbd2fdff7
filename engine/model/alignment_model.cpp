/*
 * Gives the alignment records their display texts, id lookups, tolerant comparison and unit
 * conversion. The functions keep no state and work only on the record or value passed in. Window
 * reasons go both ways, to text and back, through the same table, so a document's text finds its
 * reason again.
 */
#include "model/alignment_model.h"

#include <cmath>

namespace vt {

const char* toString(ResultStatus status) {
    switch (status) {
        case ResultStatus::Ready: return "可应用";
        case ResultStatus::LowConfidence: return "低置信度";
        case ResultStatus::Failed: return "分析失败";
        case ResultStatus::Cancelled: return "已取消";
    }
    return "?";
}

const char* toString(ControllerState state) {
    switch (state) {
        case ControllerState::NotAnalyzed: return "未分析";
        case ControllerState::Analyzing: return "分析中";
        case ControllerState::Ready: return "可应用";
        case ControllerState::LowConfidence: return "低置信度";
        case ControllerState::Stale: return "结果过期";
        case ControllerState::Failed: return "分析失败";
        case ControllerState::Rendering: return "渲染中";
    }
    return "?";
}

const char* toString(WindowInvalid reason) {
    switch (reason) {
        case WindowInvalid::None: return "";
        case WindowInvalid::ReferenceQuiet: return "参考轨能量不足";
        case WindowInvalid::TargetQuiet: return "目标轨能量不足";
        case WindowInvalid::CrossesBoundary: return "跨越剪辑边界";
    }
    return "?";
}

// Compares against toString itself, so there is one copy of the texts. A new reason must also be
// added to this list, or its stored text reads back as None.
WindowInvalid windowInvalidFromText(const std::string& text) {
    for (const WindowInvalid reason :
         {WindowInvalid::ReferenceQuiet, WindowInvalid::TargetQuiet, WindowInvalid::CrossesBoundary}) {
        if (text == toString(reason)) return reason;
    }
    return WindowInvalid::None;
}

// Linear search; the pointer refers into `tracks` and dangles once that vector reallocates or is
// destroyed.
const Track* AudioSet::find(const std::string& id) const {
    for (const auto& track : tracks)
        if (track.id == id) return &track;
    return nullptr;
}

Track* AudioSet::find(const std::string& id) {
    for (auto& track : tracks)
        if (track.id == id) return &track;
    return nullptr;
}

FeatureMode AnalysisOptions::featureMode() const {
    if (featureOverride) return *featureOverride;
    return alignMode == AlignMode::Phase ? FeatureMode::Spectral : FeatureMode::Polarity;
}

bool AlignParams::operator==(const AlignParams& other) const {
    if (bypass != other.bypass) return false;
    // Two bypassed alignments are equal whatever their other fields hold, since none of those is
    // applied.
    if (bypass) return true;
    if (delaySamples != other.delaySamples || std::abs(fractionalDelay - other.fractionalDelay) > 1e-4 ||
        polarity != other.polarity || phase.enabled != other.phase.enabled)
        return false;
    // With phase off on both sides, leftover bulk shift and sections do not count as a difference.
    if (!phase.enabled) return true;
    if (phase.bulkShift != other.phase.bulkShift || phase.sections.size() != other.phase.sections.size()) return false;
    for (size_t i = 0; i < phase.sections.size(); ++i) {
        const auto& a = phase.sections[i];
        const auto& b = other.phase.sections[i];
        // Sections are compared pairwise in list order. Centres of 1000.0 and 1000.4 Hz count as
        // equal, 1000.0 and 1000.6 Hz do not.
        if (std::abs(a.r - b.r) > 1e-4 || std::abs(a.fcHz - b.fcHz) > 0.5 || a.direction != b.direction) return false;
    }
    return true;
}

const TrackResult* AnalysisResult::find(const std::string& trackId) const {
    for (const auto& track : tracks)
        if (track.trackId == trackId) return &track;
    return nullptr;
}

double delayMs(long long delaySamples, double sampleRate) {
    // Keeps the division away from zero and negative rates; NaN also fails the test and becomes 1.
    // 480 samples at 48000 Hz give 10 ms.
    const double rate = sampleRate > 1.0 ? sampleRate : 1.0;
    return static_cast<double>(delaySamples) * 1000.0 / rate;
}

}  // namespace vt
