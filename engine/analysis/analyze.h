// The analysis engine's entry point and the fingerprints that let later stages
// detect stale results. Analyze never throws for bad input: refusals come back as
// a Failed result with a user-facing text. It touches no shared state except the
// cancellation flag, so analyses may run on several threads at once.
#pragma once

#include <atomic>
#include <string>

#include "model/alignment_model.h"

namespace vt {

AnalysisResult Analyze(const AudioSet& set, const AnalysisOptions& options, std::atomic<bool>* cancel);

// 16 lower-case hex digits of a 64-bit FNV-1a hash of the audio / of the options' key text.
std::string computeInputVersion(const AudioSet& set);
std::string computeOptionsDigest(const AnalysisOptions& options);

// The text the options digest hashes (exposed so that tests can pin it down).
std::string optionsKeyText(const AnalysisOptions& options);

}  // namespace vt
