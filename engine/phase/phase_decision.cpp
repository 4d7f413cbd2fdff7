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
constexpr double kGateLoHz = 180.0;
constexpr double kGateHiHz = 6000.0;
constexpr int kThirdOctaveBands = 64;

// Samples read in place: `size` values from `data`.
struct Samples {
    const float* data = nullptr;
    long long size = 0;
};

std::vector<SummationStats> summationLossesOf(Samples a, const std::vector<Samples>& bs, double sampleRate,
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

bool verifyPhaseSummationGate(const std::vector<float>& reference, const std::vector<float>& alignedTarget,
                              const PhaseParams& params, long long regionStart, long long regionEnd, double sampleRate,
                              PhaseReport& report) {
    if (!params.enabled || params.sections.empty()) return true;
    const long long n = regionEnd - regionStart;
    if (n < phaseFftSize(sampleRate) || regionStart < 0) return true;

    // The signals are read where they cover the region; only a short list is copied, as
    // silence beyond its end.
    std::vector<float> rCopy, alignedCopy;
    const float* r = nullptr;
    if (regionEnd <= static_cast<long long>(reference.size())) {
        r = reference.data() + regionStart;
    } else {
        rCopy.assign(static_cast<size_t>(n), 0.0f);
        const long long refEnd = std::min<long long>(regionEnd, static_cast<long long>(reference.size()));
        if (refEnd > regionStart) std::copy(reference.begin() + regionStart, reference.begin() + refEnd, rCopy.begin());
        r = rCopy.data();
    }
    const float* aligned = nullptr;
    if (static_cast<long long>(alignedTarget.size()) >= n) {
        aligned = alignedTarget.data();
    } else {
        alignedCopy.assign(static_cast<size_t>(n), 0.0f);
        std::copy(alignedTarget.begin(), alignedTarget.end(), alignedCopy.begin());
        aligned = alignedCopy.data();
    }

    std::vector<float> k(static_cast<size_t>(n), 0.0f);
    const long long shift = params.bulkShift;
    for (long long i = std::max(0LL, -shift); i < n && i + shift < n; ++i)
        k[static_cast<size_t>(i)] = aligned[static_cast<size_t>(i + shift)];
    allpass::processChain(k, params, sampleRate);

    const double hi = std::min(0.45 * sampleRate, kGateHiHz);
    // Both measurements in one pass over the reference (r, aligned and k are all n long).
    const std::vector<SummationStats> stats =
        summationLossesOf({r, n}, {{aligned, n}, {k.data(), n}}, sampleRate, 0, n, kGateLoHz, hi, 0);
    const SummationStats& s0 = stats[0];
    const SummationStats& s1 = stats[1];
    if (s0.valid && s1.valid && s1.meanDb < s0.meanDb - kSummationToleranceDb) {
        report.applied = false;
        report.note = "实测中高频叠加劣化，自动保留纯净时间对齐";
        return false;
    }
    return true;
}

namespace {

// summationLosses() on samples read in place.
std::vector<SummationStats> summationLossesOf(Samples a, const std::vector<Samples>& bs, double sampleRate,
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
    std::vector<double> rmsA(static_cast<size_t>(frames));
    for (long long f = 0; f < frames; ++f) rmsA[static_cast<size_t>(f)] = pre::rmsNoDc(a.data + start + f * hop, n);
    std::vector<std::vector<double>> rmsB(count);
    std::vector<double> maxA(count, 0.0), maxB(count, 0.0);
    for (std::size_t m = 0; m < count; ++m) {
        if (frameCount[m] == 0) continue;
        for (long long f = 0; f < frameCount[m]; ++f) rmsB[m].push_back(pre::rmsNoDc(bs[m].data + start + f * hop, n));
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
    for (long long f = 0; f < frames; ++f) {
        const long long s = start + f * hop;
        const double ra = rmsA[static_cast<size_t>(f)];
        bool haveA = false;
        for (std::size_t m = 0; m < count; ++m) {
            if (f >= frameCount[m]) continue;
            const double rb = rmsB[m][static_cast<size_t>(f)];
            if (ra < 0.01 * maxA[m] || rb < 1e-5 || ra < 1e-5 || rb < 0.01 * maxB[m]) continue;
            const float* b = bs[m].data;
            if (!haveA) {
                for (int i = 0; i < n; ++i)
                    fa[static_cast<size_t>(i)] = a.data[static_cast<size_t>(s + i)] * window[static_cast<size_t>(i)];
                fft.forward(fa.data(), aRe.data(), aIm.data());
                haveA = true;
            }
            for (int i = 0; i < n; ++i)
                fb[static_cast<size_t>(i)] = b[static_cast<size_t>(s + i)] * window[static_cast<size_t>(i)];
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

std::vector<SummationStats> summationLosses(const std::vector<float>& a,
                                            const std::vector<const std::vector<float>*>& bs, double sampleRate,
                                            long long start, long long end, double loHz, double hiHz,
                                            long long frameHop) {
    std::vector<Samples> views;
    views.reserve(bs.size());
    for (const std::vector<float>* b : bs) views.push_back({b->data(), static_cast<long long>(b->size())});
    return summationLossesOf({a.data(), static_cast<long long>(a.size())}, views, sampleRate, start, end, loHz, hiHz,
                             frameHop);
}

SummationStats summationLoss(const std::vector<float>& a, const std::vector<float>& b, double sampleRate,
                             long long start, long long end, double loHz, double hiHz) {
    return summationLosses(a, {&b}, sampleRate, start, end, loHz, hiHz).front();
}

}  // namespace vt
