#include "phase/phase_decision.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "dsp/real_fft.h"
#include "dsp/signal_conditioning.h"
#include "phase/allpass.h"
#include "phase/phase_fit.h"

namespace vt {
namespace {

constexpr double kPi = std::numbers::pi;
// Fewer frames than this give a cross-spectrum too noisy to fit.
constexpr int kMinFrames = 8;
// Below this misfit the remaining phase difference is inaudible.
constexpr double kNegligibleError = 1e-4;
// The prior pull of a refit around an existing compensator.
constexpr double kSmoothingLambda = 0.1;
// The inverted hypothesis must at least halve the misfit to overrule the correlation sign.
constexpr double kFlipRatio = 0.5;
// The compensated sum may be this much worse than the time-aligned one before it is dropped.
constexpr double kSummationToleranceDb = 0.15;
// Limits in hertz of the band in which the gate compares the two sums.
constexpr double kGateLoHz = 180.0;
constexpr double kGateHiHz = 6000.0;
constexpr int kThirdOctaveBands = 64;

// Traversals of a signal that is made or read in pieces go this many samples at a time.
constexpr long long kBlock = 1LL << 16;
// The summation measurements read this many frames' samples at a time.
constexpr long long kFramesPerRead = 32;

// Samples [0, size) of a signal: those of `view` from `offset` on, silence beyond its end.
struct Signal {
    SampleView view;
    long long offset = 0;
    long long size = 0;
};

// Samples [first, first + count) of `x`, first >= 0: in place where the view holds them all,
// else read into `buffer`.
const float* samplesOf(const Signal& x, long long first, long long count, std::vector<float>& buffer) {
    const long long from = x.offset + first;
    const long long have = std::clamp(x.view.length() - from, 0LL, count);
    if (const std::vector<float>* held = x.view.held(); held != nullptr && have == count) return held->data() + from;
    buffer.assign(static_cast<size_t>(count), 0.0f);
    if (have > 0) x.view.read(from, have, buffer.data());
    return buffer.data();
}

std::vector<SummationStats> summationLossesOf(const Signal& a, const std::vector<Signal>& bs, double sampleRate,
                                              long long start, long long end, double loHz, double hiHz,
                                              long long frameHop);

// matchPhase whose static fit may give up on misfits that are not below `mustBeat`.
PhaseParams matchPhaseBelow(const SpectralEstimate& est, const AnalysisOptions& options, PhaseReport& report,
                            const PhaseParams* prior, double mustBeat) {
    report.attempted = true;
    report.loHz = est.loHz;
    report.hiHz = est.hiHz;
    report.validWeightFraction = est.validWeightFraction;
    if (est.frames < kMinFrames) {
        report.note = "相位分析帧数不足（需要至少 8 帧有效内容），不应用相位补偿";
        return {};
    }
    if (!(est.totalWeight > 0.0)) {
        report.note = "有效频段内没有相干度足够的频点，不应用相位补偿";
        return {};
    }
    const double e0 = weightedError(est, PhaseParams{});
    report.errorBefore = e0;
    if (e0 < kNegligibleError) {
        report.errorAfter = e0;
        report.improvement = 0.0;
        report.note = "时间对齐后相位差已很小，无需相位补偿";
        return {};
    }

    const PhaseFit fit = prior != nullptr ? fitPhaseSmoothed(est, *prior, kSmoothingLambda)
                                          : fitPhaseStatic(est, options.numAllpassSections, mustBeat);
    report.errorBefore = fit.errorBefore;
    report.errorAfter = fit.errorAfter;
    const double c = 1.0 - fit.errorAfter / fit.errorBefore;
    report.improvement = c;
    report.fitConfidence = std::max(0.0, c) * est.validWeightFraction;
    // A NaN improvement (from non-finite input) is no improvement, and a fit that was refused
    // (a section count outside the searchable range) never counts as applied, whatever the threshold.
    if (!(c >= options.minPhaseImprovement) || !fit.params.enabled) {
        const long long percent = std::isfinite(c) ? std::llround(100.0 * c) : 0;
        report.note = "相位拟合改善不足（" + std::to_string(percent) + "%），不应用相位补偿";
        return {};
    }
    report.applied = true;
    PhaseParams params = fit.params;
    params.enabled = true;
    return params;
}

}  // namespace

PhaseParams matchPhase(const SpectralEstimate& est, const AnalysisOptions& options, PhaseReport& report,
                       const PhaseParams* prior) {
    return matchPhaseBelow(est, options, report, prior, HUGE_VAL);
}

PhaseParams matchPhaseBothPolarities(const SpectralEstimate& est, const AnalysisOptions& options, PhaseReport& report,
                                     bool& flipped) {
    PhaseReport reportA = report, reportB = report;
    PhaseParams a = matchPhase(est, options, reportA, nullptr);

    SpectralEstimate inverted = est;
    for (double& p : inverted.phase) p = std::remainder(p + kPi, 2.0 * kPi);
    // The inverted hypothesis is taken only below kFlipRatio times A's misfit, so its fit
    // need not finish refinements that are bound to end above that.
    const double eA = reportA.applied ? reportA.errorAfter : reportA.errorBefore;
    PhaseParams b = matchPhaseBelow(inverted, options, reportB, nullptr, kFlipRatio * eA);

    flipped = false;
    if (reportB.applied || reportB.errorBefore < kNegligibleError) {
        const double eB = reportB.applied ? reportB.errorAfter : reportB.errorBefore;
        flipped = eB < kFlipRatio * eA;
    }
    if (flipped) {
        report = std::move(reportB);
        return b;
    }
    report = std::move(reportA);
    return a;
}

namespace {

// The compensated target in `out`: `aligned` read bulkShift later (silence where that
// leaves it), through the chain, a block at a time. Each pass crosses the blocks in its
// own direction with its state carried from block to block, so that every sample meets
// the arithmetic of a pass over the whole signal; passes of one direction in a row share
// a crossing, the first crossing reads `aligned` and later ones what `out` holds.
void compensate(const Signal& aligned, const PhaseParams& params, double sampleRate, SampleStore& out) {
    const long long n = aligned.size;
    const long long shift = params.bulkShift;
    const std::vector<allpass::ChainPass> passes = allpass::chainPasses(params, sampleRate);
    std::vector<float> block(static_cast<size_t>(std::min(kBlock, n))), buffer;
    bool made = false;
    for (std::size_t p = 0; !made || p < passes.size();) {
        const bool backwards = p < passes.size() && passes[p].backwards;
        std::size_t q = p;
        while (q < passes.size() && passes[q].backwards == backwards) ++q;
        std::vector<allpass::PassState> states(q - p);
        for (long long done = 0; done < n; done += kBlock) {
            const long long count = std::min(kBlock, n - done);
            const long long first = backwards ? n - done - count : done;
            float* x = block.data();
            if (made) {
                out.read(first, count, x);
            } else {
                std::fill(x, x + count, 0.0f);
                const long long lo = std::clamp(first + shift, 0LL, n);
                const long long hi = std::clamp(first + count + shift, lo, n);
                if (hi > lo) {
                    const float* from = samplesOf(aligned, lo, hi - lo, buffer);
                    std::copy(from, from + (hi - lo), x + (lo - shift - first));
                }
            }
            for (std::size_t k = p; k < q; ++k)
                allpass::runPass(passes[k], states[k - p], x, static_cast<size_t>(count));
            out.write(first, x, count);
        }
        made = true;
        p = q;
    }
}

}  // namespace

bool verifyPhaseSummationGate(SampleView reference, SampleView alignedTarget, const PhaseParams& params,
                              long long regionStart, long long regionEnd, double sampleRate, PhaseReport& report,
                              SampleStore& compensated) {
    if (!params.enabled || params.sections.empty()) return true;
    const long long n = regionEnd - regionStart;
    if (n < phaseFftSize(sampleRate) || regionStart < 0) return true;

    // Both signals read as silence beyond their ends.
    const Signal r{reference, regionStart, n};
    const Signal aligned{alignedTarget, 0, n};
    compensate(aligned, params, sampleRate, compensated);
    const Signal k{compensated, 0, n};

    const double hi = std::min(0.45 * sampleRate, kGateHiHz);
    // Both measurements share the reference's reads and transforms.
    const std::vector<SummationStats> stats = summationLossesOf(r, {aligned, k}, sampleRate, 0, n, kGateLoHz, hi, 0);
    const SummationStats& s0 = stats[0];
    const SummationStats& s1 = stats[1];
    if (s0.valid && s1.valid && s1.meanDb < s0.meanDb - kSummationToleranceDb) {
        report.applied = false;
        report.note = "实测中高频叠加劣化，自动保留纯净时间对齐";
        return false;
    }
    return true;
}

bool verifyPhaseSummationGate(const std::vector<float>& reference, const std::vector<float>& alignedTarget,
                              const PhaseParams& params, long long regionStart, long long regionEnd, double sampleRate,
                              PhaseReport& report) {
    HeldSamples compensated;
    return verifyPhaseSummationGate(reference, alignedTarget, params, regionStart, regionEnd, sampleRate, report,
                                    compensated);
}

namespace {

// summationLosses() on signals read a group of frames at a time.
std::vector<SummationStats> summationLossesOf(const Signal& a, const std::vector<Signal>& bs, double sampleRate,
                                              long long start, long long end, double loHz, double hiHz,
                                              long long frameHop) {
    const std::size_t count = bs.size();
    std::vector<SummationStats> out(count);
    const int n = phaseFftSize(sampleRate);
    start = std::max(0LL, start);
    if (!(sampleRate > 0.0) || count == 0) return out;
    const long long hop = frameHop > 0 ? frameHop : n / 2;

    // Each pair has its own frames, from `start` while both signals (and `end`) last.
    std::vector<long long> frameCount(count, 0);
    long long frames = 0;
    for (std::size_t m = 0; m < count; ++m) {
        long long e = std::min(a.size, bs[m].size);
        if (end >= 0) e = std::min(e, end);
        if (e - start >= n) frameCount[m] = (e - start - n) / hop + 1;
        frames = std::max(frames, frameCount[m]);
    }
    // Frames [f0, f1) of `x` read at once: the samples from frame f0's start on.
    std::vector<float> buffer;
    const auto framesOf = [&](const Signal& x, long long f0, long long f1, std::vector<float>& into) {
        return samplesOf(x, start + f0 * hop, (f1 - 1 - f0) * hop + n, into);
    };
    // The level of each of the first `frameTotal` frames of `x`.
    const auto levelsOf = [&](const Signal& x, long long frameTotal) {
        std::vector<double> levels(static_cast<size_t>(frameTotal));
        for (long long f0 = 0; f0 < frameTotal; f0 += kFramesPerRead) {
            const long long f1 = std::min(frameTotal, f0 + kFramesPerRead);
            const float* at = framesOf(x, f0, f1, buffer);
            for (long long f = f0; f < f1; ++f) levels[static_cast<size_t>(f)] = pre::rmsNoDc(at + (f - f0) * hop, n);
        }
        return levels;
    };
    const std::vector<double> rmsA = levelsOf(a, frames);
    std::vector<std::vector<double>> rmsB(count);
    std::vector<double> maxA(count, 0.0), maxB(count, 0.0);
    for (std::size_t m = 0; m < count; ++m) {
        if (frameCount[m] == 0) continue;
        rmsB[m] = levelsOf(bs[m], frameCount[m]);
        maxA[m] = *std::max_element(rmsA.begin(), rmsA.begin() + frameCount[m]);
        maxB[m] = *std::max_element(rmsB[m].begin(), rmsB[m].end());
    }

    const int bins = n / 2 + 1;
    // Only the bins the figures read are summed.
    const double binHz = sampleRate / n;
    const BinRange band = phaseBins(sampleRate, n, loHz, hiHz);
    const int kmin = band.lo, kmax = band.hi;
    const size_t kFirst = static_cast<size_t>(std::max(kmin, 0));
    const size_t kEnd = static_cast<size_t>(std::clamp(kmax + 1, kmin, bins));
    std::vector<std::vector<double>> pa(count), pb(count), ps(count);
    for (std::size_t m = 0; m < count; ++m)
        for (auto* v : {&pa[m], &pb[m], &ps[m]}) v->assign(frameCount[m] > 0 ? static_cast<size_t>(bins) : 0, 0.0);
    RealFft fft(n);
    const std::vector<float> window = pre::hann(n);
    std::vector<float> fa(static_cast<size_t>(n)), fb(static_cast<size_t>(n));
    std::vector<float> aRe(static_cast<size_t>(bins)), aIm(static_cast<size_t>(bins));
    std::vector<float> bRe(static_cast<size_t>(bins)), bIm(static_cast<size_t>(bins));
    // A group's samples of each signal, read when one of its frames is first measured.
    std::vector<std::vector<float>> spans(count + 1);
    std::vector<const float*> group(count + 1);
    for (long long f0 = 0; f0 < frames; f0 += kFramesPerRead) {
        const long long f1 = std::min(frames, f0 + kFramesPerRead);
        std::fill(group.begin(), group.end(), nullptr);
        for (long long f = f0; f < f1; ++f) {
            const double ra = rmsA[static_cast<size_t>(f)];
            bool haveA = false;
            for (std::size_t m = 0; m < count; ++m) {
                if (f >= frameCount[m]) continue;
                const double rb = rmsB[m][static_cast<size_t>(f)];
                if (ra < 0.01 * maxA[m] || rb < 1e-5 || ra < 1e-5 || rb < 0.01 * maxB[m]) continue;
                if (!haveA) {
                    if (group[count] == nullptr) group[count] = framesOf(a, f0, f1, spans[count]);
                    const float* x = group[count] + (f - f0) * hop;
                    for (int i = 0; i < n; ++i)
                        fa[static_cast<size_t>(i)] = x[static_cast<size_t>(i)] * window[static_cast<size_t>(i)];
                    fft.forward(fa.data(), aRe.data(), aIm.data());
                    haveA = true;
                }
                if (group[m] == nullptr) group[m] = framesOf(bs[m], f0, std::min(f1, frameCount[m]), spans[m]);
                const float* b = group[m] + (f - f0) * hop;
                for (int i = 0; i < n; ++i)
                    fb[static_cast<size_t>(i)] = b[static_cast<size_t>(i)] * window[static_cast<size_t>(i)];
                fft.forward(fb.data(), bRe.data(), bIm.data());
                double* qa = pa[m].data();
                double* qb = pb[m].data();
                double* qs = ps[m].data();
                for (size_t k = kFirst; k < kEnd; ++k) {
                    const double ar = aRe[k], ai = aIm[k], br = bRe[k], bi = bIm[k];
                    qa[k] += ar * ar + ai * ai;
                    qb[k] += br * br + bi * bi;
                    qs[k] += (ar + br) * (ar + br) + (ai + bi) * (ai + bi);
                }
                ++out[m].frames;
            }
        }
    }

    for (std::size_t m = 0; m < count; ++m) {
        SummationStats& stats = out[m];
        if (stats.frames <= 1) continue;
        const std::vector<double>& qa = pa[m];
        const std::vector<double>& qb = pb[m];
        const std::vector<double>& qs = ps[m];
        double floor = 0.0;
        for (int k = kmin; k <= kmax; ++k)
            floor = std::max(floor, std::sqrt(qa[static_cast<size_t>(k)] * qb[static_cast<size_t>(k)]));
        floor *= 1e-5;

        double bandW[kThirdOctaveBands] = {}, bandSum[kThirdOctaveBands] = {};
        double totalW = 0.0, totalSum = 0.0;
        for (int k = kmin; k <= kmax; ++k) {
            const size_t i = static_cast<size_t>(k);
            if (!(std::sqrt(qa[i] * qb[i]) >= floor)) continue;
            const double f = k * binHz;
            const double ref = std::sqrt(qa[i]) + std::sqrt(qb[i]);
            const double loss = 10.0 * std::log10(std::max(1e-30, qs[i]) / std::max(1e-30, ref * ref));
            const double v = loHz / f;
            const double third = std::floor(3.0 * std::log2(f / loHz));
            const int bi = std::isnan(third) ? 0 : static_cast<int>(std::clamp(third, 0.0, kThirdOctaveBands - 1.0));
            bandW[bi] += v;
            bandSum[bi] += v * loss;
            totalW += v;
            totalSum += v * loss;
        }
        if (totalW > 0.0) {
            stats.meanDb = totalSum / totalW;
            stats.worstBandDb = 0.0;
            for (int b = 0; b < kThirdOctaveBands; ++b)
                if (bandW[b] > 0.0) stats.worstBandDb = std::min(stats.worstBandDb, bandSum[b] / bandW[b]);
            stats.valid = true;
        }
    }
    return out;
}

}  // namespace

std::vector<SummationStats> summationLosses(SampleView a, const std::vector<SampleView>& bs, double sampleRate,
                                            long long start, long long end, double loHz, double hiHz,
                                            long long frameHop) {
    std::vector<Signal> signals;
    signals.reserve(bs.size());
    for (const SampleView& b : bs) signals.push_back({b, 0, b.length()});
    return summationLossesOf({a, 0, a.length()}, signals, sampleRate, start, end, loHz, hiHz, frameHop);
}

std::vector<SummationStats> summationLosses(const std::vector<float>& a,
                                            const std::vector<const std::vector<float>*>& bs, double sampleRate,
                                            long long start, long long end, double loHz, double hiHz,
                                            long long frameHop) {
    std::vector<SampleView> views;
    views.reserve(bs.size());
    for (const std::vector<float>* b : bs) views.emplace_back(*b);
    return summationLosses(SampleView(a), views, sampleRate, start, end, loHz, hiHz, frameHop);
}

SummationStats summationLoss(const std::vector<float>& a, const std::vector<float>& b, double sampleRate,
                             long long start, long long end, double loHz, double hiHz) {
    return summationLosses(a, {&b}, sampleRate, start, end, loHz, hiHz).front();
}

}  // namespace vt
