// Small stateless signal functions that prepare audio for analysis and judge its
// level. Levels are linear RMS amplitudes unless a name says dB. Sums of squares
// and means are in double precision. Each function allocates at most its result (and,
// for the zero-phase band-pass, its states and its chunks' warm-ups); all are thread-safe.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsp/signal_span.h"
#include "model/alignment_model.h"

namespace vt {
class WorkerPool;
}  // namespace vt

namespace vt::pre {

struct EnvelopeStats {
    double p15 = 0.0;
    double p90 = 0.0;
    double maxLevel = 0.0;
};

// Mono analysis signal of a track: the 1/K mix, or the loudest channel (with a
// warning appended) when the channels cancel each other. `warnings` may be null. A pool
// shares out the channels' energies and parts of the mix: the same samples for any pool.
std::vector<float> analysisMono(const AudioBuffer& audio, std::vector<std::string>* warnings,
                                WorkerPool* pool = nullptr);

// Sum of squares in double precision, in splitSum()'s order.
double energy(const std::vector<float>& x);
// Whether channels of these energies cancel in a fold of energy `mixEnergy`: then the
// loudest channel's index, with the warning appended to `warnings` (may be null).
std::optional<size_t> cancellingFold(const std::vector<double>& channelEnergies, double mixEnergy,
                                     std::vector<std::string>* warnings);

// A sample at full scale, as clipFraction() counts it.
inline constexpr float kClipLevel = 0.999f;
inline bool isClipped(float v) { return std::fabs(v) >= kClipLevel; }

// Symmetric Hann window of n points (both ends 0; n = 1 gives {1}).
std::vector<float> hann(int n);

double mean(const float* values, long long count);
double rmsNoDc(const float* values, long long count);
// The same, handing over the mean it removed (exactly mean(values, count)).
double rmsNoDc(const float* values, long long count, double& meanOut);

// mean() of two lists at once, each exactly as alone.
std::pair<double, double> meanPair(const float* a, long long countA, const float* b, long long countB);
// rmsNoDc() of two lists at once, each exactly as alone, with the means it removed.
struct RmsPair {
    double rmsA = 0.0, meanA = 0.0, rmsB = 0.0, meanB = 0.0;
};
RmsPair rmsNoDcPair(const float* a, long long countA, const float* b, long long countB);

// 20 log10(x) for x > 1e-12, otherwise -240.
double toDb(double x);

// Share of samples with |x| >= 0.999 over [max(start,0), min(len,end)) of every channel.
double clipFraction(const AudioBuffer& audio, long long start, long long end);

// True when some boundary b has start < b < end.
bool crossesBoundary(long long start, long long end, const std::vector<long long>& boundaries);

bool isLowEnergy(double level, double referenceLevel, const AnalysisOptions& options);
EnvelopeStats computeEnvelopeStats(const std::vector<double>& levels);
bool isFrameActive(double level, const EnvelopeStats& stats, const AnalysisOptions& options);

// Attenuates by 0.25 every sample within `radius` of a clipped sample.
void softenClippedSamples(std::vector<float>& samples, int radius);
// Writes samples [first, first + count) of `samples` as softenClippedSamples would
// leave them, without touching the rest (out has count floats; the range lies in the signal).
void softenedRange(const std::vector<float>& samples, int radius, long long first, long long count, float* out);
// The same from part of the signal, which must cover the range and `radius` samples either side of it.
void softenedRange(const SignalSpan& samples, int radius, long long first, long long count, float* out);

// Mean removed, then Butterworth high-pass at loHz and low-pass at hiHz, each run
// forwards and backwards (zero phase).
std::vector<float> zeroPhaseBandpass(const std::vector<float>& signal, double sampleRate, double loHz, double hiHz);
// zeroPhaseBandpass() of two signals, each exactly as alone: their recursions run
// interleaved, so that one's latency hides the other's.
std::pair<std::vector<float>, std::vector<float>> zeroPhaseBandpassPair(const std::vector<float>& a,
                                                                        const std::vector<float>& b, double sampleRate,
                                                                        double loHz, double hiHz);

}  // namespace vt::pre
