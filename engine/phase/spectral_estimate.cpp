#include "phase/spectral_estimate.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "dsp/cpu_features.h"
#include "dsp/fractional_delay.h"
#include "dsp/real_fft.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"
#include "phase/allpass.h"

namespace vt {
namespace {

constexpr double kPi = std::numbers::pi;
// Below this frequency the prior ramps down instead of rising as 1/f: room modes and
// rumble make the lowest bins unreliable even when they look coherent.
constexpr double kPriorKneeHz = 180.0;
// Bins this far below the strongest cross power are numerical noise, whatever their coherence.
constexpr double kCrossFloor = 1e-6;
// Keeps absurd sample rates from asking for an FFT size that overflows an int.
constexpr int kMaxFftExponent = 20;
// Frames per group of the estimate (see estimate()): long enough that reading a group's
// target once saves nearly half the reads, short enough that a round of groups' spectra stays small.
constexpr std::size_t kFramesPerGroup = 16;
// Fewest bins a thread sums of a round's spectra: fewer are not worth handing over.
constexpr std::size_t kBinsPerChunk = 256;
// Regions up to this many samples (about 3 minutes at 48 kHz) keep their shifted target
// between the two passes of the estimate rather than reading it twice.
constexpr long long kKeptTargetLimit = 1LL << 23;

struct Shifted {
    bool active = false;
    double shift = 0.0;
    int polarity = 1;
};

// Samples [s, s + n) of the target: raw samples, or read band-limited at p + shift (zero
// outside the region); a target kept out of memory is read over the reach of those reads.
void targetFrame(const SampleView& tgt, const Shifted& mode, long long regionStart, long long end, long long s, int n,
                 float* out) {
    if (!mode.active) {
        tgt.read(s, n, out);
        return;
    }
    if (const std::vector<float>* whole = tgt.held()) {
        FractionalDelay::shared()->readShifted(whole->data(), regionStart, end, s, 1, n, mode.shift, out);
    } else {
        const FractionalDelay::Reach reach = FractionalDelay::reach(s, s + n, mode.shift);
        const long long a = std::max(reach.first, regionStart), b = std::max(a, std::min(reach.end, end));
        std::vector<float> part(static_cast<std::size_t>(b - a));
        if (b > a) tgt.read(a, b - a, part.data());
        const SignalSpan span{part.data(), a, b - a, tgt.length()};
        FractionalDelay::shared()->readShifted(span, regionStart, end, s, 1, n, mode.shift, out);
    }
    if (mode.polarity < 0)
        for (int i = 0; i < n; ++i) out[i] = -out[i];
}

// Samples [first, first + count) of a signal: the held ones themselves, else read into `span`.
const float* partOf(const SampleView& x, long long first, long long count, std::vector<float>& span) {
    if (const std::vector<float>* whole = x.held()) return whole->data() + first;
    span.resize(static_cast<std::size_t>(count));
    x.read(first, count, span.data());
    return span.data();
}

// Mean `m` (the frame's own, measured before) removed, Hann applied, from `in` to `frame`.
[[gnu::always_inline]] inline void prepareFrameOf(const float* in, float* frame, const float* window, int n, double m) {
    for (int i = 0; i < n; ++i) frame[i] = static_cast<float>((static_cast<double>(in[i]) - m) * window[i]);
}

// One frame's spectra added to the sums of bins [b0, b1): R conj(T), |R|^2 and |T|^2.
[[gnu::always_inline]] inline void addFrameOf(const float* rRe, const float* rIm, const float* tRe, const float* tIm,
                                              std::size_t b0, std::size_t b1, double* sxy, double* sxx, double* syy) {
    for (std::size_t b = b0; b < b1; ++b) {
        const double ar = rRe[b], ai = rIm[b];
        const double br = tRe[b], bi = tIm[b];
        // R * conj(T), the real and imaginary parts summed as a complex sum would
        sxy[2 * b] += ar * br + ai * bi;
        sxy[2 * b + 1] += ai * br - ar * bi;
        sxx[b] += ar * ar + ai * ai;
        syy[b] += br * br + bi * bi;
    }
}

#if VT_X86_DISPATCH
// The same loops in AVX2 registers: every value's own arithmetic, wider vectors only.
__attribute__((target("avx2"))) void prepareFrameAvx2(const float* in, float* frame, const float* window, int n,
                                                      double m) {
    prepareFrameOf(in, frame, window, n, m);
}
__attribute__((target("avx2"))) void addFrameAvx2(const float* rRe, const float* rIm, const float* tRe,
                                                  const float* tIm, std::size_t b0, std::size_t b1, double* sxy,
                                                  double* sxx, double* syy) {
    addFrameOf(rRe, rIm, tRe, tIm, b0, b1, sxy, sxx, syy);
}
#endif

void prepareFrame(const float* in, float* frame, const std::vector<float>& window, double m) {
    const int n = static_cast<int>(window.size());
#if VT_X86_DISPATCH
    if (hasAvx2()) return prepareFrameAvx2(in, frame, window.data(), n, m);
#endif
    prepareFrameOf(in, frame, window.data(), n, m);
}

void addFrame(const float* rRe, const float* rIm, const float* tRe, const float* tIm, std::size_t b0, std::size_t b1,
              double* sxy, double* sxx, double* syy) {
#if VT_X86_DISPATCH
    if (hasAvx2()) return addFrameAvx2(rRe, rIm, tRe, tIm, b0, b1, sxy, sxx, syy);
#endif
    addFrameOf(rRe, rIm, tRe, tIm, b0, b1, sxy, sxx, syy);
}

// Frequency prior: falls as 1/f above the knee, raised-cosine ramp from 0.25 at loHz to 1 at the knee.
double frequencyPrior(double f, double loHz) {
    if (!(loHz > 0.0)) return 0.0;
    double p = loHz / std::max(kPriorKneeHz, f);
    if (f < kPriorKneeHz) {
        const double y = std::clamp((f - loHz) / std::max(1.0, kPriorKneeHz - loHz), 0.0, 1.0);
        p *= 0.25 + 0.375 * (1.0 - std::cos(kPi * y));
    }
    return p;
}

SpectralEstimate estimate(const SampleView& ref, const SampleView& tgt, const Shifted& mode, long long regionStart,
                          long long regionEnd, double sampleRate, const AnalysisOptions& options,
                          const std::vector<long long>& boundaries, WorkerPool* pool) {
    SpectralEstimate est;
    est.sampleRate = sampleRate;
    const int n = phaseFftSize(sampleRate);
    est.fftSize = static_cast<std::uint32_t>(n);
    est.loHz = options.phaseLoHz;
    est.hiHz = std::min(0.45 * sampleRate, options.phaseHiHz);
    if (!(sampleRate > 0.0)) return est;

    // Positions before the first sample do not exist.
    regionStart = std::max(0LL, regionStart);
    const long long end = std::min({regionEnd, ref.length(), tgt.length()});
    const long long hop = n / 2;

    std::vector<long long> starts;
    for (long long s = regionStart; s + n <= end; s += hop) starts.push_back(s);
    const std::size_t frameCount = starts.size();
    const int threads = pool != nullptr ? pool->threads() : 1;
    // Frames are taken a group at a time: a group's target is read once for all its
    // (half-overlapping) frames, and groups run side by side on the pool. Every frame
    // gets exactly the samples a read of its own would give.
    const std::size_t groupCount = (frameCount + kFramesPerGroup - 1) / kFramesPerGroup;
    const auto groupTarget = [&](std::size_t g, std::vector<float>& span) -> const float* {
        const std::size_t f0 = g * kFramesPerGroup;
        const std::size_t f1 = std::min(frameCount, f0 + kFramesPerGroup);
        const long long first = starts[f0], last = starts[f1 - 1] + n;
        if (!mode.active) return partOf(tgt, first, last - first, span);
        span.resize(static_cast<std::size_t>(last - first));
        targetFrame(tgt, mode, regionStart, end, first, static_cast<int>(last - first), span.data());
        return span.data();
    };

    // A shifted target read for the levels is kept for the spectra where that costs less
    // memory than the audio itself holds already.
    const bool keep = mode.active && end - regionStart <= kKeptTargetLimit;
    std::vector<std::vector<float>> kept(keep ? groupCount : 0);

    // Each frame's level, and its mean for the transform below.
    std::vector<double> refRms(frameCount), tgtRms(frameCount), refMean(frameCount), tgtMean(frameCount);
    // A group's reference, from its first frame's start.
    const auto groupReference = [&](std::size_t g, std::vector<float>& span) -> const float* {
        const std::size_t f0 = g * kFramesPerGroup;
        const std::size_t f1 = std::min(frameCount, f0 + kFramesPerGroup);
        return partOf(ref, starts[f0], starts[f1 - 1] + n - starts[f0], span);
    };
    forEachItem(threads > 1 ? pool : nullptr, groupCount, [&](std::size_t g) {
        std::vector<float> span, refSpan;
        const float* t = groupTarget(g, keep ? kept[g] : span);
        const float* r = groupReference(g, refSpan);
        const std::size_t f0 = g * kFramesPerGroup;
        const std::size_t f1 = std::min(frameCount, f0 + kFramesPerGroup);
        for (std::size_t f = f0; f < f1; ++f) {
            const pre::RmsPair levels =
                pre::rmsNoDcPair(r + (starts[f] - starts[f0]), n, t + (starts[f] - starts[f0]), n);
            refRms[f] = levels.rmsA;
            refMean[f] = levels.meanA;
            tgtRms[f] = levels.rmsB;
            tgtMean[f] = levels.meanB;
        }
    });
    const double refMax = refRms.empty() ? 0.0 : *std::max_element(refRms.begin(), refRms.end());
    const double tgtMax = tgtRms.empty() ? 0.0 : *std::max_element(tgtRms.begin(), tgtRms.end());

    const int bins = n / 2 + 1;
    std::vector<std::complex<double>> sxy(static_cast<size_t>(bins));
    std::vector<double> sxx(static_cast<size_t>(bins), 0.0), syy(static_cast<size_t>(bins), 0.0);
    if (frameCount > 0) {
        const std::vector<float> window = pre::hann(n);
        const auto bins_ = static_cast<std::size_t>(bins);
        // The spectra of one round of groups, four lists of `bins` per frame, summed in
        // frame order once the round is done.
        const std::size_t round = static_cast<std::size_t>(threads);
        std::vector<float> spectra(round * kFramesPerGroup * 4 * bins_);
        std::vector<char> used(round * kFramesPerGroup);
        for (std::size_t g0 = 0; g0 < groupCount; g0 += round) {
            const std::size_t groups = std::min(round, groupCount - g0);
            forEachItem(groups > 1 ? pool : nullptr, groups, [&](std::size_t k) {
                const std::size_t g = g0 + k;
                std::vector<float> span, refSpan;
                FftFloats frame(static_cast<size_t>(n)), tframe(static_cast<size_t>(n));
                if (keep) span.swap(kept[g]);  // released with the group
                const float* t = keep ? span.data() : groupTarget(g, span);
                const float* r = groupReference(g, refSpan);
                RealFft fft(n);
                const std::size_t f0 = g * kFramesPerGroup;
                for (std::size_t f = f0; f < std::min(frameCount, f0 + kFramesPerGroup); ++f) {
                    const std::size_t slot = k * kFramesPerGroup + (f - f0);
                    const long long s = starts[f];
                    used[slot] =
                        !(pre::isLowEnergy(refRms[f], refMax, options) ||
                          pre::isLowEnergy(tgtRms[f], tgtMax, options) || pre::crossesBoundary(s, s + n, boundaries));
                    if (!used[slot]) continue;
                    float* out = spectra.data() + slot * 4 * bins_;
                    prepareFrame(r + (s - starts[f0]), frame.data(), window, refMean[f]);
                    fft.forward(frame.data(), out, out + bins_);
                    prepareFrame(t + (s - starts[f0]), tframe.data(), window, tgtMean[f]);
                    fft.forward(tframe.data(), out + 2 * bins_, out + 3 * bins_);
                }
            });
            // Each bin is summed in frame order whichever thread takes it, so the sums
            // are the same for any number of threads.
            const std::size_t chunks = std::min<std::size_t>(round, (bins_ + kBinsPerChunk - 1) / kBinsPerChunk);
            forEachItem(chunks > 1 ? pool : nullptr, chunks, [&](std::size_t c) {
                const std::size_t b0 = bins_ * c / chunks, b1 = bins_ * (c + 1) / chunks;
                for (std::size_t k = 0; k < groups; ++k) {
                    const std::size_t f0 = (g0 + k) * kFramesPerGroup;
                    for (std::size_t f = f0; f < std::min(frameCount, f0 + kFramesPerGroup); ++f) {
                        const std::size_t slot = k * kFramesPerGroup + (f - f0);
                        if (!used[slot]) continue;
                        const float* rRe = spectra.data() + slot * 4 * bins_;
                        const float* rIm = rRe + bins_;
                        const float* tRe = rRe + 2 * bins_;
                        const float* tIm = rRe + 3 * bins_;
                        addFrame(rRe, rIm, tRe, tIm, b0, b1, reinterpret_cast<double*>(sxy.data()), sxx.data(),
                                 syy.data());
                    }
                }
            });
            for (std::size_t slot = 0; slot < groups * kFramesPerGroup; ++slot)
                if (used[slot] && g0 * kFramesPerGroup + slot < frameCount) ++est.frames;
        }
    }

    // Without a single frame there is nothing to list.
    if (est.frames == 0) return est;

    const double binHz = sampleRate / n;
    const BinRange band = phaseBins(sampleRate, n, est.loHz, est.hiHz);
    const int kmin = band.lo, kmax = band.hi;
    if (kmax < kmin) return est;

    double maxCross = 0.0;
    for (int k = kmin; k <= kmax; ++k)
        maxCross = std::max(maxCross, std::sqrt(sxx[static_cast<size_t>(k)] * syy[static_cast<size_t>(k)]));

    const size_t count = static_cast<size_t>(kmax - kmin + 1);
    for (auto* list : {&est.freqHz, &est.omega, &est.phase, &est.coherence, &est.weight, &est.refPower, &est.tgtPower})
        list->reserve(count);
    double priorTotal = 0.0, validPrior = 0.0;
    for (int k = kmin; k <= kmax; ++k) {
        const size_t i = static_cast<size_t>(k);
        const double pxx = sxx[i], pyy = syy[i];
        const double coherence = pxx > 0.0 && pyy > 0.0 ? std::norm(sxy[i]) / (pxx * pyy) : 0.0;
        const double f = k * binHz;
        const double prior = frequencyPrior(f, est.loHz);
        const bool counts = est.frames >= 2 && std::sqrt(pxx * pyy) >= kCrossFloor * maxCross &&
                            coherence >= options.coherenceThreshold;
        const double weight = counts ? coherence * prior : 0.0;
        est.freqHz.push_back(f);
        est.omega.push_back(2.0 * kPi * k / n);
        est.phase.push_back(std::atan2(sxy[i].imag(), sxy[i].real()));
        est.coherence.push_back(coherence);
        est.weight.push_back(weight);
        est.refPower.push_back(pxx);
        est.tgtPower.push_back(pyy);
        est.totalWeight += weight;
        priorTotal += prior;
        if (weight > 0.0) validPrior += prior;
    }
    est.validWeightFraction = priorTotal > 0.0 ? validPrior / priorTotal : 0.0;
    return est;
}

}  // namespace

BinRange phaseBins(double sampleRate, int n, double loHz, double hiHz) {
    // Computed in double and clamped before conversion, so odd band limits cannot overflow.
    const int bins = n / 2 + 1;
    const double binHz = sampleRate / n;
    const double loBin = std::ceil(loHz / binHz);
    const double hiBin = std::floor(std::min(0.45 * sampleRate, hiHz) / binHz);
    BinRange r;
    r.lo = std::isnan(loBin) ? bins : static_cast<int>(std::clamp(loBin, 1.0, static_cast<double>(bins)));
    r.hi = std::isnan(hiBin) ? 0 : static_cast<int>(std::clamp(hiBin, 0.0, static_cast<double>(n / 2 - 1)));
    return r;
}

int phaseFftSize(double sampleRate) {
    const double e = std::log2(0.085 * sampleRate);
    if (!std::isfinite(e)) return 256;
    const long exponent = std::lround(std::min(e, static_cast<double>(kMaxFftExponent)));
    return std::max(256, 1 << std::max(0L, exponent));
}

SpectralEstimate estimateSpectrum(SampleView ref, SampleView tgt, const SpectrumRegion& region,
                                  const AnalysisOptions& options, const std::vector<long long>& boundaries,
                                  WorkerPool* pool) {
    return estimate(ref, tgt, Shifted{}, region.start, region.end, region.sampleRate, options, boundaries, pool);
}

SpectralEstimate estimateSpectrumShifted(SampleView ref, SampleView tgt, double shift, int polarity,
                                         const SpectrumRegion& region, const AnalysisOptions& options,
                                         const std::vector<long long>& boundaries, WorkerPool* pool) {
    return estimate(ref, tgt, Shifted{true, shift, polarity}, region.start, region.end, region.sampleRate, options,
                    boundaries, pool);
}

double weightedError(const SpectralEstimate& est, const PhaseParams& params) {
    return weightedError(est, est.weight, params);
}

double weightedError(const SpectralEstimate& est, const std::vector<double>& weights, const PhaseParams& params) {
    const size_t count = std::min(weights.size(), est.phase.size());
    double sum = 0.0, total = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double w = weights[i];
        if (!(w > 0.0)) continue;
        const double model = params.enabled ? allpass::compensatorPhase(params, est.sampleRate, est.omega[i]) : 0.0;
        sum += w * (1.0 - std::cos(est.phase[i] - model));
        total += w;
    }
    return total > 0.0 ? sum / total : 0.0;
}

std::vector<BandSummary> bandSummaries(const SpectralEstimate& est, int numBands) {
    std::vector<BandSummary> bands;
    // Log spacing needs 0 < loHz < hiHz; anything else has no bands to speak of.
    if (numBands <= 0 || est.freqHz.empty() || !(est.loHz > 0.0) || !(est.hiHz > est.loHz) || !std::isfinite(est.hiHz))
        return bands;
    const double lnLo = std::log(est.loHz);
    const double step = (std::log(est.hiHz) - lnLo) / numBands;
    std::vector<double> edges(static_cast<size_t>(numBands) + 1);
    for (int i = 0; i <= numBands; ++i) edges[static_cast<size_t>(i)] = std::exp(lnLo + i * step);
    // The outer edges are the limits themselves, not their rounded round trip through the log.
    edges.front() = est.loHz;
    edges.back() = est.hiHz;

    bands.reserve(static_cast<size_t>(numBands));
    size_t bin = 0;
    const size_t count = est.freqHz.size();
    // Bins below the first edge belong to no band.
    while (bin < count && est.freqHz[bin] < edges[0]) ++bin;
    for (int b = 0; b < numBands; ++b) {
        const double lo = edges[static_cast<size_t>(b)], hi = edges[static_cast<size_t>(b) + 1];
        int inBand = 0;
        double power = 0.0, coherence = 0.0, vx = 0.0, vy = 0.0;
        for (; bin < count && est.freqHz[bin] < hi; ++bin) {
            ++inBand;
            power += est.refPower[bin];
            coherence += est.coherence[bin];
            // Unweighted bins still give the band a direction but never outweigh weighted ones.
            const double v = est.weight[bin] > 0.0 ? est.weight[bin] : 1e-9 * est.coherence[bin];
            vx += v * std::cos(est.phase[bin]);
            vy += v * std::sin(est.phase[bin]);
        }
        BandSummary s;
        s.loHz = lo;
        s.hiHz = hi;
        if (inBand > 0) {
            s.energyDb = 10.0 * std::log10(std::max(1e-30, power / inBand));
            s.coherence = coherence / inBand;
            s.phaseRad = vx == 0.0 && vy == 0.0 ? 0.0 : std::atan2(vy, vx);
        } else {
            s.energyDb = -200.0;
            s.coherence = 0.0;
            s.phaseRad = 0.0;
        }
        bands.push_back(s);
    }
    return bands;
}

}  // namespace vt
