// Delay and polarity between a reference and a target over one analysis window.
// Lag k pairs reference sample t with target sample t + k: a positive lag means the
// target lags the reference. An estimator is built once for a window length L and a
// search range M (it plans its FFT of size nextPow2(2M + L) then, and the window
// spectrum at the first plain correlation) and reused for every window; it is not thread-safe. correlate* allocate only
// the returned curve; findPeak allocates nothing for curves of the estimator's own range.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/real_fft.h"
#include "dsp/signal_span.h"
#include "model/alignment_model.h"

namespace vt {

struct CorrelationCurve {
    std::int32_t maxLag = 0;           // M: lags -M..+M
    bool gccWeighted = false;          // weighted GCC (normalised by norm) or plain correlation
    std::vector<double> sums;          // 2M + 1 values; entry k is lag k - M
    std::vector<double> targetEnergy;  // plain curves only: windowed target energy per lag
    double norm = 0.0;                 // reference energy (plain) or weighted spectral sum (weighted)
    double refEnergy = 0.0;            // windowed reference energy

    // Adds another window's curve; `weight` scales its sums only.
    void accumulate(const CorrelationCurve& other, int weight);
    // Normalised correlation per lag, 2M + 1 values in [-1, 1].
    std::vector<float> rho() const;
    // The same into `out`, allocating only when it lacks the capacity.
    void rho(std::vector<float>& out) const;
};

// Where the parabola through three neighbouring values (y0 the largest) peaks,
// relative to y0's position, within +-0.5; 0 when they lie on a line.
inline double parabolicOffset(double ym, double y0, double yp) {
    const double den = ym - 2.0 * y0 + yp;
    return std::fabs(den) > 1e-12 ? std::clamp(0.5 * (ym - yp) / den, -0.5, 0.5) : 0.0;
}

struct PolarityDecision {
    std::int32_t polarity = 1;
    double consistency = 1.0;
    bool lowConsistency = false;
};

// How the weighted correlation weights and limits the cross-spectrum: the band
// loHz..hiHz at `sampleRate`, each bin scaled by its magnitude to the power -beta. One
// record so that no position can take the rate's place at a call (in braces a long long
// in a double's place is a narrowing error).
struct GccWeighting {
    double sampleRate = 48000.0;
    double beta = 0.0;
    double loHz = 0.0;
    double hiHz = 0.0;
};

// The reference frame of a weighted correlation transformed once, the bins of its band
// only: a window measured against several targets need not transform it again.
struct GccReference {
    double energy = 0.0;  // windowed reference energy
    int first = 0;        // the bin of re[0] and im[0]
    std::vector<float> re, im;
};

class DelayEstimator {
public:
    struct Peak {
        long long lag = 0;                  // the curve's best lag, whole samples
        double measuredDelaySamples = 0.0;  // that lag refined to a fraction of a sample
        std::int32_t sign = 1;
        double rho = 0.0;
        double sidelobe = 0.0;
        double zScore = 0.0;
        double strength = 0.0;
        double isolation = 0.0;
        double confidence = 0.0;
        bool atEdge = false;
    };

    DelayEstimator(int windowLength, int maxLag);

    int windowLength() const { return windowLength_; }
    int maxLag() const { return maxLag_; }
    int fftSize() const { return fftSize_; }

    // Plain windowed normalised cross-correlation of ref[start, start+L) against tgt.
    // Only indices in [validStart, min(len, validEnd)) are read; others count as zero.
    CorrelationCurve correlate(const std::vector<float>& ref, const std::vector<float>& tgt, long long start,
                               long long validStart, long long validEnd);
    // Band-limited generalised cross-correlation, weighted as `weighting` says.
    CorrelationCurve correlateGccPhat(const std::vector<float>& ref, const std::vector<float>& tgt, long long start,
                                      long long validStart, long long validEnd, const GccWeighting& weighting);

    // The same on parts of the signals: `ref` must cover the valid part of
    // [start, start + L) and `tgt` that of [start - M, start + L + M).
    CorrelationCurve correlate(const SignalSpan& ref, const SignalSpan& tgt, long long start, long long validStart,
                               long long validEnd);
    CorrelationCurve correlateGccPhat(const SignalSpan& ref, const SignalSpan& tgt, long long start,
                                      long long validStart, long long validEnd, const GccWeighting& weighting);
    // The reference part of correlateGccPhat() for window `start`, into `out`; the same
    // curve then comes from `out` with the same weighting, bit for bit.
    void gccReference(const SignalSpan& ref, long long start, long long validStart, long long validEnd,
                      const GccWeighting& weighting, GccReference& out);
    CorrelationCurve correlateGccPhat(const GccReference& ref, const SignalSpan& tgt, long long start,
                                      long long validStart, long long validEnd, const GccWeighting& weighting);

    Peak findPeak(const CorrelationCurve& curve);
    // The same for a curve of any range, with `rho` as its working space.
    static Peak findPeak(const CorrelationCurve& curve, std::vector<float>& rho);

private:
    // One of `spectrum` and `ref` is given.
    CorrelationCurve correlateGccPhat(const GccReference* spectrum, const SignalSpan* ref, const SignalSpan& tgt,
                                      long long start, long long validStart, long long validEnd,
                                      const GccWeighting& weighting);
    void loadReferenceFrame(const SignalSpan& ref, long long start, long long validStart, long long validEnd,
                            double& energy);
    double loadTargetFrame(const SignalSpan& tgt, long long start, long long validStart, long long validEnd,
                           bool keepSquares);
    void loadFramePair(const SignalSpan& ref, const SignalSpan& tgt, long long start, long long validStart,
                       long long validEnd, double& refEnergy, double& tgtEnergy);
    void makeWindowSpectrum();

    int windowLength_ = 0;
    int maxLag_ = 0;
    int fftSize_ = 0;
    RealFft fft_;
    std::vector<float> window_;
    std::vector<float> windowRe_, windowIm_;  // made by the first plain correlation
    bool windowSpectrumMade_ = false;
    FftFloats time_;
    FftFloats tgtTime_;  // the weighted correlation's target frame, beside the reference's in time_
    std::vector<float> refRe_, refIm_, tgtRe_, tgtIm_, prodRe_, prodIm_;
    std::vector<float> out_;
    std::vector<float> squares_;
    std::vector<float> rho_;
    std::vector<float> powers_;  // the weighted correlation's per-bin powers
    // The weighted correlation's product is zero outside these bins (-1: not known).
    int zeroOutsideFirst_ = -1, zeroOutsideLast_ = -1;
};

PolarityDecision decidePolarity(double fallbackSign, const std::vector<PolarityVote>& votes, double threshold);

// polarity * signal[i + delay] where validStart <= i + delay < min(len, validEnd), else 0.
std::vector<float> shiftForAnalysis(const std::vector<float>& signal, long long delay, int polarity,
                                    long long validStart, long long validEnd);

}  // namespace vt
