#include "SideChainPairing.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "PluginTexts.h"
#include "analysis/analysis_texts.h"
#include "analysis/analyze.h"

namespace vtp {
namespace {

// A result below the ready line still rivals a ready one unless it is at most this
// fraction as confident: a wrong pairing measures no common delay at all and rates
// near 0, so anything close behind is a second reading of the same material.
constexpr double kRivalConfidenceRatio = 0.5;
// Two ready results this close (and of one polarity) are one answer, not two.
constexpr double kSameDelaySamples = 1.0;

std::string samplesText(double samples) { return vt::analysis::fixedText(samples, 2); }

bool ready(const vt::TrackResult& t) { return t.status == vt::ResultStatus::Ready; }

// `weaker` is not ready: does it still stand against the ready `stronger`? A peak at the
// edge of the search range is the shadow of one beyond it, never a rival.
bool rivals(const vt::TrackResult& weaker, const vt::TrackResult& stronger) {
    return weaker.status == vt::ResultStatus::LowConfidence && !weaker.outOfRange &&
           weaker.confidence > kRivalConfidenceRatio * stronger.confidence;
}

bool sameAnswer(const vt::TrackResult& a, const vt::TrackResult& b) {
    return std::fabs(a.measuredDelaySamples - b.measuredDelaySamples) <= kSameDelaySamples &&
           a.params.polarity == b.params.polarity;
}

// The aligned result withheld as the analysis withholds any low-confidence one: no phase
// part, nothing to apply over the region, and the reason last among the warnings.
void demoteAsAmbiguous(vt::AnalysisResult& result, const vt::TrackResult& late, std::int64_t lateBy) {
    vt::TrackResult& t = result.tracks.front();
    t.status = vt::ResultStatus::LowConfidence;
    t.params.phase.enabled = false;
    t.params.phase.sections.clear();
    t.phaseReport.applied = false;
    for (vt::Segment& s : t.segments) s.params = vt::bypassParams();
    t.warnings.push_back(std::string(text::pairingAmbiguousPrefix) + samplesText(t.measuredDelaySamples) +
                         text::pairingAmbiguousLate + std::to_string(lateBy) + text::pairingAmbiguousLateMeasured +
                         samplesText(late.measuredDelaySamples) + text::pairingAmbiguousSuffix);
    if (result.status == vt::ResultStatus::Ready) result.status = vt::ResultStatus::LowConfidence;
}

}  // namespace

bool toLatePairing(vt::AudioSet& set, const std::vector<std::vector<float>>& lead, std::int64_t lateBy,
                   std::int64_t minSamples) {
    vt::Track* reference = set.find(text::referenceTrackId);
    vt::Track* target = set.find(text::targetTrackId);
    if (lateBy <= 0 || reference == nullptr || target == nullptr || reference->audio.channels.empty() ||
        target->audio.channels.empty())
        return false;
    const auto n = static_cast<std::int64_t>(reference->audio.channels.front().size());
    const std::int64_t leadAvailable =
        lead.empty() ? 0 : static_cast<std::int64_t>(std::min_element(lead.begin(), lead.end(), [](auto& a, auto& b) {
                                                         return a.size() < b.size();
                                                     })->size());
    const std::int64_t used = std::min(leadAvailable, lateBy);
    if (n < lateBy || n - lateBy + used < std::max<std::int64_t>(minSamples, 1)) return false;

    // Side-chain sample i + lateBy belongs with main sample i; the lead stands in for
    // main samples before the capture.
    for (auto& channel : reference->audio.channels)
        channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(lateBy - used));
    for (std::size_t c = 0; c < target->audio.channels.size(); ++c) {
        auto& channel = target->audio.channels[c];
        channel.resize(static_cast<std::size_t>(n - lateBy));
        if (used == 0) continue;
        const auto& before = lead[std::min(c, lead.size() - 1)];
        channel.insert(channel.begin(), before.end() - static_cast<std::ptrdiff_t>(used), before.end());
    }
    return true;
}

LiveAnalysis choosePairing(vt::AnalysisResult aligned, std::optional<vt::AnalysisResult> late, std::int64_t lateBy) {
    if (late && late->status == vt::ResultStatus::Cancelled) return {std::move(*late), 0};
    LiveAnalysis chosen{std::move(aligned), 0};
    if (!late || lateBy <= 0 || chosen.result.status == vt::ResultStatus::Cancelled || chosen.result.tracks.empty() ||
        late->tracks.empty())
        return chosen;

    const vt::TrackResult& a = chosen.result.tracks.front();
    const vt::TrackResult& b = late->tracks.front();
    if (ready(b) && !ready(a)) {
        if (rivals(a, b)) {
            demoteAsAmbiguous(chosen.result, b, lateBy);
            return chosen;
        }
        chosen = {std::move(*late), lateBy};
        chosen.result.tracks.front().warnings.push_back(std::string(text::sideChainLatePrefix) +
                                                        std::to_string(lateBy) + text::sideChainLateSuffix);
        return chosen;
    }
    if (ready(a) && (ready(b) ? !sameAnswer(a, b) : rivals(b, a))) demoteAsAmbiguous(chosen.result, b, lateBy);
    return chosen;
}

LiveAnalysis analyzePassage(CapturedPassage passage, const vt::AnalysisOptions& options, std::atomic<bool>* cancel) {
    vt::AnalysisResult aligned = vt::Analyze(passage.set, options, cancel);
    std::optional<vt::AnalysisResult> late;
    // A refusal of the whole request (no track results) would only be repeated.
    const auto minSamples = static_cast<std::int64_t>(passage.set.sampleRate);
    if (aligned.status != vt::ResultStatus::Cancelled && !aligned.tracks.empty() &&
        toLatePairing(passage.set, passage.lead, passage.lateBy, minSamples))
        late = vt::Analyze(passage.set, options, cancel);
    return choosePairing(std::move(aligned), std::move(late), passage.lateBy);
}

}  // namespace vtp
