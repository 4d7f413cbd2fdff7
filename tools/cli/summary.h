// The short human summary of an analysis that the tool prints to standard error. The
// result document keeps the engine's texts; here they are worded for someone at a
// terminal: what happened, and which option or check helps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/alignment_model.h"
#include "model/analysis_input.h"

namespace vtcli {

// Each target's level over the analysed region, in dBFS (RMS of all its channels).
using TargetLevels = std::map<std::string, double>;

TargetLevels targetLevels(const vt::AudioSet& set, const vt::AnalysisResult& result);
TargetLevels targetLevels(const vt::AnalysisInput& set, const vt::AnalysisResult& result);
// The same for the targets `ids` over the region [regionStart, regionEnd) a result would give.
TargetLevels targetLevels(const vt::AnalysisInput& set, const std::vector<std::string>& ids, long long regionStart,
                          long long regionEnd);

// Below this a target that did not align is reported as carrying no signal: a lav that
// dropped out or was never switched on records only its own hiss, far under any dialogue.
inline constexpr double kNearSilentDbfs = -60.0;

// What the windows of a static analysis say about a target whose windows disagree.
enum class WindowPattern {
    Agreeing,   // enough windows agree, or too few were measured to say
    Moving,     // the delay changes steadily with time: a source that moves
    Scattered,  // the delays follow no pattern: most likely other material
};

// Five or more valid windows whose delays are explained by a straight line in time (R²
// at least 0.7) or change smoothly (successive steps on average at most a quarter of
// the spread), over a spread of at least 2 samples, are Moving; windows of which fewer
// than half lie within 2 samples of their median are otherwise Scattered. Three or four
// windows are Scattered only when they go back and forth, each more than 2 samples from
// every other, and are never taken for a trend.
WindowPattern windowPattern(const std::vector<vt::WindowResult>& windows);

// `problemsOnly` (for --quiet) keeps what explains a nonzero exit: a failed or refused
// analysis and every target that is not ready, with its warnings. `levels` (when known)
// lets a target without signal be named as such.
std::string formatSummary(const vt::AnalysisResult& result, bool problemsOnly = false, const TargetLevels& levels = {});

// A target's warnings as the tool shows them (on standard error and in batch's summaries):
// for a target without signal, that and what to check; otherwise the analysis's warnings
// with advice for the command line in place of the plug-in's.
std::vector<std::string> userWarnings(const vt::AnalysisResult& result, const vt::TrackResult& track,
                                      const TargetLevels& levels);

// The renderer's notes, worded for the command line (its internal names left out).
std::vector<std::string> userRenderNotes(const std::vector<std::string>& notes);

}  // namespace vtcli
