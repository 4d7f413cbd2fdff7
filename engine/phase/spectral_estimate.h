// Cross-spectrum of a time-aligned reference/target pair, averaged over half-overlapping
// Hann frames of vt::phaseFftSize samples, with per-bin phase (radians, positive = the
// target must be advanced), magnitude-squared coherence and a fitting weight; plus the
// weighted phase misfit of a compensator and the logarithmic band summary.
// Positions are absolute sample indices into both lists; frequencies in Hz, omega in
// radians per sample. Estimation allocates its result, one FFT and frame scratch; all
// functions are pure and safe on any number of threads at once (not for the audio thread).
#pragma once

#include <cstdint>
#include <vector>

#include "model/alignment_model.h"
#include "model/sample_source.h"

namespace vt {

class WorkerPool;

struct SpectralEstimate {
    double sampleRate = 0.0;
    std::uint32_t fftSize = 0;
    std::int32_t frames = 0;  // frames that entered the averages
    double loHz = 0.0;        // options' phaseLoHz
    double hiHz = 0.0;        // min(0.45 * sampleRate, options' phaseHiHz)

    // One entry per retained bin (DC and Nyquist never), ascending frequency.
    std::vector<double> freqHz;
    std::vector<double> omega;
    std::vector<double> phase;      // atan2 of the averaged cross-spectrum, [-pi, pi]
    std::vector<double> coherence;  // 0..1
    std::vector<double> weight;     // >= 0; 0 = takes no part in fitting
    std::vector<double> refPower;   // |R|^2 summed over frames
    std::vector<double> tgtPower;   // |T|^2 summed over frames

    double totalWeight = 0.0;
    double validWeightFraction = 0.0;  // share of the frequency prior on weighted bins, 0..1
};

// 2^lround(log2(0.085 * sampleRate)), never below 256: 4096 at 44.1 and 48 kHz.
int phaseFftSize(double sampleRate);

// The bins [lo, hi] of an n-point transform between loHz and min(hiHz, 0.45 sampleRate),
// within 1 .. n/2 - 1; empty (lo > hi) when the band holds none or a limit is not a number.
struct BinRange {
    int lo = 0;
    int hi = -1;
};
BinRange phaseBins(double sampleRate, int n, double loHz, double hiHz);

// The region an estimate measures, positions start..end-1 at `sampleRate`. One record so
// that the end and the rate cannot be swapped at a call: in braces, {start, end, rate}
// refuses a rate in the end's place.
struct SpectrumRegion {
    long long start = 0;
    long long end = 0;  // exclusive
    double sampleRate = 48000.0;
};

// The pair as it is, frames over [region.start, min(region.end, sizes)). Frames that cross
// a clip boundary or are quiet against the loudest frame are left out. With a pool, and for
// signals kept out of memory, as estimateSpectrumShifted() below.
SpectralEstimate estimateSpectrum(SampleView ref, SampleView tgt, const SpectrumRegion& region,
                                  const AnalysisOptions& options, const std::vector<long long>& boundaries,
                                  WorkerPool* pool = nullptr);

// The same with the target read band-limited at p + shift for reference position p
// (positive shift advances the target), inverted when polarity < 0. Reads outside
// [region.start, effective end) are silence; no shifted copy is made. With a pool, groups
// of frames are measured on its threads; the estimate is the same for any number. Signals
// kept out of memory are read a group of frames at a time, to the same estimate.
SpectralEstimate estimateSpectrumShifted(SampleView ref, SampleView tgt, double shift, int polarity,
                                         const SpectrumRegion& region, const AnalysisOptions& options,
                                         const std::vector<long long>& boundaries, WorkerPool* pool = nullptr);

// sum w (1 - cos(phase - compensatorPhase)) / sum w over bins with w > 0, in 0..2; 0 without
// weighted bins. A compensator whose `enabled` is clear counts as phase 0.
double weightedError(const SpectralEstimate& est, const PhaseParams& params);
// The same with one weight per bin taken from `weights` (shorter lists count as 0 beyond their end).
double weightedError(const SpectralEstimate& est, const std::vector<double>& weights, const PhaseParams& params);

// numBands bands evenly spaced in log frequency over [loHz, hiHz); empty for numBands <= 0
// or an estimate without bins.
std::vector<BandSummary> bandSummaries(const SpectralEstimate& est, int numBands);

}  // namespace vt
