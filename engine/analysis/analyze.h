// The analysis engine's entry point. Its results carry the fingerprints of
// model/fingerprint.h, which let later stages detect stale results. Analyze never
// throws for bad input: refusals come back as a Failed result with a user-facing text. It touches no shared state
// except the cancellation flag, so analyses may run on several threads at once.
#pragma once

#include <atomic>
#include <string>

#include "model/alignment_model.h"
#include "model/analysis_input.h"
#include "model/fingerprint.h"

#include "analysis/windows/analysis_progress.h"

namespace vt {

class WorkerPool;

// Longest search range accepted (AnalysisOptions::maxDelayMs): far beyond any
// two-microphone set-up, small enough that the correlator's transforms stay within a
// sane memory budget. Front ends check against it too.
inline constexpr double kMaxSearchMs = 10000.0;

// Where an analysis may run and who watches it; neither changes the result.
struct AnalysisRun {
    WorkerPool* pool = nullptr;            // null: one thread, the caller's
    AnalysisProgress* progress = nullptr;  // null: no progress is counted
};

AnalysisResult Analyze(const AudioSet& set, const AnalysisOptions& options, std::atomic<bool>* cancel);
// The same, with the targets and their windows measured on `run.pool`: the result is
// identical for any number of threads.
AnalysisResult Analyze(const AudioSet& set, const AnalysisOptions& options, std::atomic<bool>* cancel,
                       const AnalysisRun& run);
// The same for an input read in blocks (model/analysis_input.h): the same result as for the
// held audio it stands for. Exceptions thrown by its tracks' readers pass through.
AnalysisResult Analyze(const AnalysisInput& input, const AnalysisOptions& options, std::atomic<bool>* cancel,
                       const AnalysisRun& run);

}  // namespace vt
