// The analysis engine's entry point and the fingerprints that let later stages
// detect stale results. Analyze never throws for bad input: refusals come back as
// a Failed result with a user-facing text. It touches no shared state except the
// cancellation flag, so analyses may run on several threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>

#include "model/alignment_model.h"

namespace vt {

class WorkerPool;

// How far analyses have come, for a display polled from another thread. Several
// analyses may share one: each adds its own units to the total as it starts.
class AnalysisProgress {
public:
    double fraction() const {
        const long long total = total_.load(std::memory_order_relaxed);
        const long long done = done_.load(std::memory_order_relaxed);
        return total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
    }
    void addTotal(long long units) { total_.fetch_add(units, std::memory_order_relaxed); }
    void addDone(long long units) { done_.fetch_add(units, std::memory_order_relaxed); }

private:
    std::atomic<long long> total_{0};
    std::atomic<long long> done_{0};
};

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

// 16 lower-case hex digits of a 64-bit FNV-1a hash of the audio / of the options' key text.
std::string computeInputVersion(const AudioSet& set);
std::string computeOptionsDigest(const AnalysisOptions& options);

// The text the options digest hashes (exposed so that tests can pin it down).
std::string optionsKeyText(const AnalysisOptions& options);

}  // namespace vt
