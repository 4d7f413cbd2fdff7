// What one analysis call shares with its per-target analyses: the input, the
// options, the prepared reference and the clamped region. Everything is borrowed
// from the stack of vt::Analyze and read-only while the targets are analysed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "model/alignment_model.h"
#include "model/analysis_input.h"
#include "model/sample_source.h"

#include "analysis/windows/analysis_progress.h"

namespace vt {
class WorkerPool;
}  // namespace vt

namespace vt::analysis {

class AnalysisSignal;

// One target's share of an analysis's progress, advanced by the thread that analyses it.
struct ProgressShare {
    AnalysisProgress* overall = nullptr;  // null: nobody watches
    long long units = 0;                  // this target's units so far
    void add(long long count) {
        units += count;
        if (overall != nullptr) overall->addDone(count);
    }
};
// Units of progress per target, and the part of them its window measurements make.
inline constexpr long long kTargetUnits = 1000;
inline constexpr long long kWindowUnits = 900;

// Prepared signals at least this long (about 3 minutes at 48 kHz) are not held whole but
// made part by part, this many samples at a time, as the measurements reach them.
inline constexpr long long kStreamFrom = 1LL << 23;
inline constexpr long long kStreamChunk = 1LL << 20;

struct Ctx {
    // The input, as the analysis reads it; without it, `set` (held audio) stands in.
    const AnalysisInput* input = nullptr;
    const AnalysisTrack* referenceTrack = nullptr;
    const AudioSet* set = nullptr;
    const AnalysisOptions* options = nullptr;
    const std::vector<float>* refMono = nullptr;     // reference folded to mono, full length, when held
    const SampleSource* refFold = nullptr;           // the same when kept out of memory (refMono null)
    const AnalysisSignal* refPlain = nullptr;        // the same, as the plain correlator reads it
    const AnalysisSignal* refConditioned = nullptr;  // softened where clipped, band-passed for GCC
    const Track* reference = nullptr;
    long long regionStart = 0;
    long long regionEnd = 0;
    double sampleRate = 0.0;
    std::atomic<bool>* cancel = nullptr;
    long long streamFrom = kStreamFrom;  // for the targets' prepared signals
    long long streamChunk = kStreamChunk;
    WorkerPool* pool = nullptr;                         // null: everything on the calling thread
    ProgressShare* progress = nullptr;                  // the target's share, null when nobody watches
    const AnalysisSignal* targetConditioned = nullptr;  // the target's, when made beforehand (see Analyze)
    // The target's mono fold and the warnings of folding it, when made beforehand with targetConditioned.
    const SampleSource* targetMono = nullptr;
    const std::vector<std::string>* targetMonoWarnings = nullptr;

    // Where the material was joined from separate clips.
    const std::vector<long long>& clipBoundaries() const {
        static const std::vector<long long> kNone;
        return input != nullptr ? input->clipBoundaries : set != nullptr ? set->clipBoundaries : kNone;
    }
    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
    // The reference's fold, held or not.
    SampleView referenceFold() const { return refFold != nullptr ? SampleView(*refFold) : SampleView(*refMono); }
};

}  // namespace vt::analysis
