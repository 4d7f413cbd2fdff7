// Whether a fitted all-pass compensator is used: the decision on a cross-spectrum
// estimate (frame count, coherent bins, remaining misfit, improvement), the choice
// between the target as it is and inverted, and a check on the audio that the
// compensated target does not sum worse with the reference than time alignment alone.
// Refusals are a disabled compensator plus a user-facing note in the report; nothing
// throws but what reading a signal or writing the check's store throws. Pure functions
// of their input (the report and that store are outputs), safe on any thread; they
// allocate (analysis threads only, never the audio thread).
#pragma once

#include <cstdint>
#include <vector>

#include "model/alignment_model.h"
#include "model/sample_source.h"
#include "phase/spectral_estimate.h"

namespace vt {

struct SummationStats {
    double meanDb = 0.0;       // 1/f-weighted mean summation loss, dB (0 = in phase, < 0 cancels)
    double worstBandDb = 0.0;  // lowest third-octave band mean, never above 0
    std::int32_t frames = 0;
    bool valid = false;
};

// The compensator to use (disabled when none) and why in `report`. A null prior runs the
// static search with options.numAllpassSections; a prior is refined with lambda 0.1.
PhaseParams matchPhase(const SpectralEstimate& est, const AnalysisOptions& options, PhaseReport& report,
                       const PhaseParams* prior);

// matchPhase for the target as it is and for the target inverted; `flipped` is set when
// the inverted hypothesis is clearly better (the caller then inverts the polarity).
PhaseParams matchPhaseBothPolarities(const SpectralEstimate& est, const AnalysisOptions& options, PhaseReport& report,
                                     bool& flipped);

// False when the compensator must be dropped (then report.applied is cleared and its note
// set). `reference` is indexed by absolute position; `alignedTarget` holds the time-aligned,
// polarity-corrected target of the region, index 0 = regionStart; both read as silence
// beyond their ends. The compensated target is made in `compensated` (an empty store; it
// receives regionEnd - regionStart samples), and all three are read and written a block
// at a time, so that signals kept out of memory stay there.
bool verifyPhaseSummationGate(SampleView reference, SampleView alignedTarget, const PhaseParams& params,
                              long long regionStart, long long regionEnd, double sampleRate, PhaseReport& report,
                              SampleStore& compensated);
// The same with the compensated target made in memory.
bool verifyPhaseSummationGate(const std::vector<float>& reference, const std::vector<float>& alignedTarget,
                              const PhaseParams& params, long long regionStart, long long regionEnd, double sampleRate,
                              PhaseReport& report);

// How a + b sums against |A| + |B| between loHz and hiHz over frames from start to end
// (end < 0: the shorter list's length).
SummationStats summationLoss(const std::vector<float>& a, const std::vector<float>& b, double sampleRate,
                             long long start, long long end, double loHz, double hiHz);

// summationLoss of `a` against each of `bs` (end < 0: each pair's shorter length), the work
// on `a` shared: each result is exactly what summationLoss for that signal alone gives.
// `frameHop` > 0 steps the frames by that many samples instead of half a frame.
std::vector<SummationStats> summationLosses(const std::vector<float>& a,
                                            const std::vector<const std::vector<float>*>& bs, double sampleRate,
                                            long long start, long long end, double loHz, double hiHz,
                                            long long frameHop = 0);
// The same on signals held or kept out of memory, read a group of frames at a time.
std::vector<SummationStats> summationLosses(SampleView a, const std::vector<SampleView>& bs, double sampleRate,
                                            long long start, long long end, double loHz, double hiHz,
                                            long long frameHop = 0);

}  // namespace vt
