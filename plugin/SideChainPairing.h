// Which way the host delivered the side-chain. A host either hands us the side-chain in
// step with the main input, or, when it compensates our latency on the main input only,
// late by exactly the latency we report. A capture is therefore analysed in both
// pairings and the clearly confident one is taken. Two confident answers that disagree
// cannot be told apart from the audio: they are reported, never guessed.
//
// Plain functions on value records; they run on the analysis worker (or in tests) and
// touch nothing shared but the cancellation flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/alignment_model.h"

namespace vtp {

// What the analysis worker owns: the capture as recorded (reference and target in step,
// as the aligned pairing reads them), the main input that played just before it, and
// how late a host may deliver the side-chain (our reported latency).
struct CapturedPassage {
    vt::AudioSet set;
    std::vector<std::vector<float>> lead;  // per target channel, oldest first
    std::int64_t lateBy = 0;
};

// The result the live cycle works with, and the side-chain delay it was measured with:
// 0 for the aligned pairing, else the late pairing's delay (already corrected for).
struct LiveAnalysis {
    vt::AnalysisResult result;
    std::int64_t sideChainLateBy = 0;
};

// Re-pairs `set` in place: the side-chain read `lateBy` samples later than the main
// input, with as much of `lead` in front of the target as the pairing can use. False,
// leaving `set` unchanged, when fewer than `minSamples` paired samples would remain.
bool toLatePairing(vt::AudioSet& set, const std::vector<std::vector<float>>& lead, std::int64_t lateBy,
                   std::int64_t minSamples);

// The decision between the two pairings' results (`late` absent: only the aligned one
// could be formed). A late result wins only when it is ready and the aligned one is
// clearly weaker; both ready and disagreeing, or the weaker one close behind, gives the
// aligned result demoted to low confidence with a warning; otherwise the aligned result
// stands unchanged.
LiveAnalysis choosePairing(vt::AnalysisResult aligned, std::optional<vt::AnalysisResult> late, std::int64_t lateBy);

// Both pairings analysed one after the other, then choosePairing.
LiveAnalysis analyzePassage(CapturedPassage passage, const vt::AnalysisOptions& options, std::atomic<bool>* cancel);

}  // namespace vtp
