#include "analysis/coarse_offset.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/analysis_texts.h"
#include "dsp/real_fft.h"

namespace vt::analysis {
namespace {

// The search runs near this rate: speech and hits keep enough of their spectrum there,
// and ten minutes fit a transform of a few million points.
constexpr double kCoarseRate = 8000.0;
// Longest reduced signal: beyond it the rate is halved again, to bound the memory.
constexpr long long kMaxReduced = 1LL << 23;
// Whitened band: below it hum and rumble, above it the block average's roll-off.
constexpr double kLowHz = 80.0;
constexpr double kHighShare = 0.4;
// A peak stands out when it is this many times the correlation's RMS over the range
// (unrelated noise peaks at about 5 over a few hundred thousand lags) ...
constexpr double kSignificance = 7.0;
// ... and is clear when it beats every peak outside the residual range by this factor.
constexpr double kClearRatio = 1.5;

long long ceilDiv(long long a, long long b) { return (a + b - 1) / b; }

}  // namespace

CoarseOffset findCoarseOffset(const AnalysisTrack& reference, long long regionStart, long long regionEnd,
                              const AnalysisTrack& target, double sampleRate, long long maxLag, long long residual,
                              long long minOverlap) {
    CoarseOffset out;
    const long long targetLength = target.length();
    if (regionEnd - regionStart <= 0 || targetLength <= 0 || reference.channels() == 0) return out;

    long long factor = std::max(1LL, static_cast<long long>(std::floor(sampleRate / kCoarseRate)));
    while (std::max(regionEnd - regionStart, targetLength) / factor > kMaxReduced) factor *= 2;
    const long long refReduced = ceilDiv(regionEnd - regionStart, factor);
    const long long tgtReduced = ceilDiv(targetLength, factor);
    // Reduced lag q pairs reference sample regionStart + i*factor with target sample
    // (i + q)*factor: a delay of q*factor - regionStart.
    const long long qLo = (regionStart - maxLag) / factor - 2;
    const long long qHi = (regionStart + maxLag) / factor + 2;
    const long long span = std::max(tgtReduced - qLo, refReduced + qHi) + 1;
    const int n = RealFft::nextPow2(std::max({span, refReduced, tgtReduced}));
    const int bins = n / 2 + 1;

    std::vector<float> a(static_cast<std::size_t>(n), 0.0f), b(static_cast<std::size_t>(n), 0.0f);
    reference.reduce(regionStart, regionEnd, factor, a.data());
    target.reduce(0, targetLength, factor, b.data());
    std::vector<float> aRe(static_cast<std::size_t>(bins)), aIm(aRe.size()), bRe(aRe.size()), bIm(aRe.size());
    RealFft fft(n);
    fft.forward(a.data(), aRe.data(), aIm.data());
    fft.forward(b.data(), bRe.data(), bIm.data());

    const double reducedRate = sampleRate / static_cast<double>(factor);
    const int lowBin = std::max(1, static_cast<int>(std::ceil(kLowHz * n / reducedRate)));
    const int highBin = std::min(bins - 1, static_cast<int>(std::floor(kHighShare * n)));
    double meanMagnitude = 0.0;
    for (int k = lowBin; k <= highBin; ++k) {
        const double re = double(aRe[k]) * bRe[k] + double(aIm[k]) * bIm[k];
        const double im = double(aRe[k]) * bIm[k] - double(aIm[k]) * bRe[k];
        aRe[k] = static_cast<float>(re);
        aIm[k] = static_cast<float>(im);
        meanMagnitude += std::hypot(re, im);
    }
    meanMagnitude /= std::max(1, highBin - lowBin + 1);
    if (!(meanMagnitude > 0.0)) return out;
    // Whitened, the peaks are sharp enough to place, but whitening also hides how alike
    // the offsets of a repeating signal are: the plain correlation in the same band shows
    // them, so both must single the peak out.
    const double floor = 1e-3 * meanMagnitude;
    for (int k = 0; k < bins; ++k) {
        if (k < lowBin || k > highBin) {
            aRe[k] = aIm[k] = bRe[k] = bIm[k] = 0.0f;
            continue;
        }
        const double magnitude = std::hypot(double(aRe[k]), double(aIm[k])) + floor;
        const double w = 1.0 / magnitude;
        bRe[k] = aRe[k];
        bIm[k] = aIm[k];
        aRe[k] = static_cast<float>(aRe[k] * w);
        aIm[k] = static_cast<float>(aIm[k] * w);
    }
    fft.inverse(aRe.data(), aIm.data(), a.data());
    b.assign(static_cast<std::size_t>(n), 0.0f);
    fft.inverse(bRe.data(), bIm.data(), b.data());

    const auto delayOf = [&](double q) { return q * static_cast<double>(factor) - static_cast<double>(regionStart); };
    const auto valid = [&](long long q) {
        const long long d = q * factor - regionStart;
        if (d < -maxLag || d > maxLag) return false;
        const long long overlap = std::min(regionEnd, targetLength - d) - std::max(regionStart, -d);
        return overlap >= minOverlap;
    };
    const auto index = [&](long long q) { return static_cast<std::size_t>(((q % n) + n) % n); };
    const auto at = [&](long long q) { return double(std::fabs(a[index(q)])); };
    const auto plainAt = [&](long long q) { return double(std::fabs(b[index(q)])); };

    long long best = 0;
    double peak = -1.0, sumSquares = 0.0;
    long long count = 0;
    for (long long q = qLo; q <= qHi; ++q) {
        if (!valid(q)) continue;
        const double v = at(q);
        sumSquares += v * v;
        ++count;
        if (v > peak) peak = v, best = q;
    }
    if (count == 0 || !(peak > 0.0)) return out;
    const double rms = std::sqrt(sumSquares / static_cast<double>(count));
    double runnerUp = 0.0, plainPeak = 0.0, plainRunnerUp = 0.0;
    long long second = best;
    for (long long q = qLo; q <= qHi; ++q) {
        if (!valid(q)) continue;
        if (std::llabs(q - best) * factor <= residual) {
            plainPeak = std::max(plainPeak, plainAt(q));
            continue;
        }
        if (at(q) > runnerUp) runnerUp = at(q), second = q;
        if (plainAt(q) > plainRunnerUp) plainRunnerUp = plainAt(q);
    }

    double frac = 0.0;
    if (valid(best - 1) && valid(best + 1)) {
        const double l = at(best - 1), c = at(best), r = at(best + 1);
        const double d = l - 2.0 * c + r;
        if (d < 0.0) frac = std::clamp(0.5 * (l - r) / d, -0.5, 0.5);
    }
    out.delay = std::llround(delayOf(static_cast<double>(best) + frac));
    out.runnerUpDelay = delayOf(static_cast<double>(second));
    out.peakRatio =
        std::min(runnerUp > 0.0 ? peak / runnerUp : 1e9, plainRunnerUp > 0.0 ? plainPeak / plainRunnerUp : 1e9);
    if (peak < kSignificance * rms) out.verdict = CoarseVerdict::None;
    else if (out.peakRatio < kClearRatio) out.verdict = CoarseVerdict::Ambiguous;
    else out.verdict = CoarseVerdict::Found;
    return out;
}

std::string ambiguousOffsetWarning(const CoarseOffset& c, double sampleRate) {
    return "整段互相关有多个相近的峰（" + secondsText(static_cast<double>(c.delay) / sampleRate) + " 与 " +
           secondsText(c.runnerUpDelay / sampleRate) + "，强度比 " + fixedText(c.peakRatio, 2) +
           "），无法确定偏移：未自动应用";
}

}  // namespace vt::analysis
