#include "dsp/delay_estimator.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>

#include "dsp/abs_sum.h"
#include "dsp/cpu_features.h"
#include "dsp/paired_sums.h"
#include "dsp/signal_conditioning.h"
#include "dsp/split_sum.h"

#if VT_X86_DISPATCH
#include <immintrin.h>
#endif

namespace vt {
namespace {

// Zeroes `v` outside [lo, hi), the part a frame load writes itself (all of it when empty).
template <class Floats>
void zeroOutside(Floats& v, long long lo, long long hi) {
    const auto size = static_cast<long long>(v.size());
    if (lo >= hi) lo = hi = size;
    lo = std::clamp(lo, 0LL, size);
    hi = std::clamp(hi, lo, size);
    std::fill(v.begin(), v.begin() + lo, 0.0f);
    std::fill(v.begin() + hi, v.end(), 0.0f);
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// How a peak is scored. Each score rises linearly from 0 at its floor to 1 a span later.
//
// Weighted (GCC) curves: the peak's height above the other lags in standard deviations.
// Over the few thousand lags of a search, noise alone reaches about 4 to 5 sigma, so a
// peak starts to count just above that and counts fully at a clear 10.7 sigma.
constexpr double kGccZFloor = 5.2;
constexpr double kGccZSpan = 5.5;
// The peak must stand this far (as a share of its height) above the highest other lag
// to count as fully isolated; a sidelobe as high as the peak scores 0.
constexpr double kGccIsolationSpan = 0.35;
// A whitened peak this low carries no usable delay whatever its shape: below 0.025 of
// the coherent maximum it is noise, from 0.075 it is a genuine shared source.
constexpr double kGccHeightFloor = 0.025;
constexpr double kGccHeightSpan = 0.05;
// Plain normalised correlation, and weighted curves too short for a z-score: a
// coefficient of 0.1 says nothing, from 0.5 the signals clearly share a source.
constexpr double kRhoFloor = 0.1;
constexpr double kRhoSpan = 0.4;
// Plain curves: the peak counts fully isolated once the highest other lag is half its height.
constexpr double kPlainIsolationSpan = 0.5;

// Valid index range [lo, hi) of a signal of length len limited to [validStart, validEnd).
struct ValidRange {
    long long lo;
    long long hi;
};

ValidRange validRange(long long len, long long validStart, long long validEnd) {
    return {std::max(validStart, 0LL), std::min(len, validEnd)};
}

// The energy terms of a reference frame (windowed, mean removed, written to `out`) and
// of a target frame (mean removed, rounded to float, written to `out`), as
// loadReferenceFrame() and loadTargetFrame() compute them.
struct ReferenceTerm {
    const float* x;
    const float* w;
    float* out;
    double c;
    double term(long long k) const {
        const double d = x[k] - c;
        out[k] = static_cast<float>(w[k] * d);
        return w[k] * d * d;
    }
#if VT_X86_DISPATCH
    __attribute__((target("avx2"))) __m256d quad(long long k) const {
        const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), _mm256_set1_pd(c));
        const __m256d wd = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + k)), d);
        _mm_storeu_ps(out + k, _mm256_cvtpd_ps(wd));
        return _mm256_mul_pd(wd, d);
    }
#endif
};

struct TargetTerm {
    const float* x;
    float* out;
    double e;
    double term(long long k) const {
        const auto t = static_cast<float>(x[k] - e);
        out[k] = t;
        return static_cast<double>(t) * t;
    }
#if VT_X86_DISPATCH
    __attribute__((target("avx2"))) __m256d quad(long long k) const {
        const __m128 t = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), _mm256_set1_pd(e)));
        _mm_storeu_ps(out + k, t);
        const __m256d td = _mm256_cvtps_pd(t);
        return _mm256_mul_pd(td, td);
    }
#endif
};

// The magnitudes of bins [first, first + count) of a cross-spectrum, into `mags`, and
// their sum over the bins at lo0 ... hi1 Hz in splitSum()'s order, with how many those are.
struct BandMagnitudes {
    double sum = 0.0;
    long long count = 0;
};

struct MagnitudeTerm {
    const float* re;
    const float* im;
    double binHz, lo0, hi1;
    float* mags;
    long long* count;

    // Float components squared in double cannot overflow, so hypot's care is not needed.
    double operator()(long long k) const {
        const double r = re[k];
        const double i = im[k];
        const double mag = std::sqrt(r * r + i * i);
        mags[k] = static_cast<float>(mag);
        const double f = static_cast<double>(k) * binHz;
        if (!(f >= lo0 && f <= hi1)) return 0.0;
        ++*count;
        return mag;
    }
};

// Bin k weighted in place by gains[k - first] / (eps + |X_k|)^b, or cleared where that
// gain is not positive; gives twice the weighted magnitude (the bin and its mirror image).
struct WeightTerm {
    float* re;
    float* im;
    const float* mags;
    const double* gains;  // from bin `first` on
    long long first;
    double eps;
    float b;

    double operator()(long long k) const {
        const double g = gains[k - first];
        if (!(g > 0.0)) {
            re[k] = im[k] = 0.0f;
            return 0.0;
        }
        const double mag = mags[k];
        // The spectral weight in single precision: the weighted bins are stored as floats anyway,
        // and powf is several times cheaper than the double pow over tens of thousands of bins.
        const double weight = g / static_cast<double>(std::pow(static_cast<float>(eps + mag), b));
        re[k] = static_cast<float>(re[k] * weight);
        im[k] = static_cast<float>(im[k] * weight);
        return 2.0 * mag * weight;
    }
};

#if VT_X86_DISPATCH
// splitSum()'s four partial sums in one register: lane q sums the terms j = q mod 4 of
// the whole quads; the terms after the last quad go to lane 0 one by one, as there.
template <class Term>
__attribute__((target("avx2"))) double finishQuads(__m256d acc, long long j, long long count, long long first,
                                                   const Term& term) {
    alignas(32) double s[4];
    _mm256_store_pd(s, acc);
    for (; j < count; ++j) s[0] += term(first + j);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

__attribute__((target("avx2"))) BandMagnitudes bandMagnitudesAvx2(const float* re, const float* im, long long first,
                                                                  long long count, double binHz, double lo0, double hi1,
                                                                  float* mags) {
    BandMagnitudes b;
    __m256d acc = _mm256_setzero_pd();
    const __m256d lo = _mm256_set1_pd(lo0), hi = _mm256_set1_pd(hi1), hz = _mm256_set1_pd(binHz);
    const __m256d lane = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    long long j = 0;
    for (; j + 4 <= count; j += 4) {
        const long long k = first + j;
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(re + k));
        const __m256d i = _mm256_cvtps_pd(_mm_loadu_ps(im + k));
        const __m256d mag = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(i, i)));
        _mm_storeu_ps(mags + k, _mm256_cvtpd_ps(mag));
        // Bin numbers are exact in double, so k + lane is the bin's own number.
        const __m256d f = _mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(static_cast<double>(k)), lane), hz);
        const __m256d in = _mm256_and_pd(_mm256_cmp_pd(f, lo, _CMP_GE_OQ), _mm256_cmp_pd(f, hi, _CMP_LE_OQ));
        acc = _mm256_add_pd(acc, _mm256_and_pd(mag, in));
        b.count += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(in)));
    }
    b.sum = finishQuads(acc, j, count, first, MagnitudeTerm{re, im, binHz, lo0, hi1, mags, &b.count});
    return b;
}

__attribute__((target("avx2"))) double weighBandAvx2(const WeightTerm& term, long long count, float* powers) {
    // The powers first, by the same scalar powf; the rest of each bin's arithmetic four at a time.
    const long long first = term.first;
    for (long long j = 0; j < count; ++j)
        powers[j] = std::pow(static_cast<float>(term.eps + static_cast<double>(term.mags[first + j])), term.b);
    __m256d acc = _mm256_setzero_pd();
    const __m256d zero = _mm256_setzero_pd(), two = _mm256_set1_pd(2.0);
    long long j = 0;
    for (; j + 4 <= count; j += 4) {
        const long long k = first + j;
        const __m256d g = _mm256_loadu_pd(term.gains + j);
        // A bin without gain is cleared to +0 and adds +0, as the scalar term does.
        const __m256d keep = _mm256_cmp_pd(g, zero, _CMP_GT_OQ);
        const __m256d weight = _mm256_div_pd(g, _mm256_cvtps_pd(_mm_loadu_ps(powers + j)));
        const __m256d r = _mm256_and_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(term.re + k)), weight), keep);
        const __m256d i = _mm256_and_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(term.im + k)), weight), keep);
        _mm_storeu_ps(term.re + k, _mm256_cvtpd_ps(r));
        _mm_storeu_ps(term.im + k, _mm256_cvtpd_ps(i));
        const __m256d mag = _mm256_cvtps_pd(_mm_loadu_ps(term.mags + k));
        acc = _mm256_add_pd(acc, _mm256_and_pd(_mm256_mul_pd(_mm256_mul_pd(two, mag), weight), keep));
    }
    return finishQuads(acc, j, count, first, term);
}
#endif

BandMagnitudes bandMagnitudes(const float* re, const float* im, long long first, long long count, double binHz,
                              double lo0, double hi1, float* mags) {
#if VT_X86_DISPATCH
    if (hasAvx2()) return bandMagnitudesAvx2(re, im, first, count, binHz, lo0, hi1, mags);
#endif
    BandMagnitudes b;
    const MagnitudeTerm term{re, im, binHz, lo0, hi1, mags, &b.count};
    b.sum = pre::splitSum(count, [&](long long j) { return term(first + j); });
    return b;
}

double weighBand(const WeightTerm& term, long long count, float* powers) {
#if VT_X86_DISPATCH
    if (hasAvx2()) return weighBandAvx2(term, count, powers);
#endif
    (void)powers;
    return pre::splitSum(count, [&](long long j) { return term(term.first + j); });
}

#if VT_X86_DISPATCH
// clamp(sums[k] / norm, -1, 1) as float, four at a time, for the whole quads; returns
// where it stopped. A NaN stays NaN, as std::clamp leaves it.
__attribute__((target("avx2"))) std::size_t weightedRhoAvx2(const double* sums, std::size_t n, double norm,
                                                            float* out) {
    const __m256d d = _mm256_set1_pd(norm), lo = _mm256_set1_pd(-1.0), hi = _mm256_set1_pd(1.0);
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_div_pd(_mm256_loadu_pd(sums + k), d);
        __m256d r = _mm256_blendv_pd(v, hi, _mm256_cmp_pd(hi, v, _CMP_LT_OQ));
        r = _mm256_blendv_pd(r, lo, _mm256_cmp_pd(v, lo, _CMP_LT_OQ));
        _mm_storeu_ps(out + k, _mm256_cvtpd_ps(r));
    }
    return k;
}
#endif

// rho() without allocating when `out` already has the capacity.
void computeRho(const CorrelationCurve& curve, std::vector<float>& out) {
    const std::size_t n = curve.sums.size();
    out.assign(n, 0.0f);
    if (n == 0) return;
    if (curve.gccWeighted) {
        if (!(curve.norm > 1e-18)) return;
        std::size_t k = 0;
#if VT_X86_DISPATCH
        if (hasAvx2()) k = weightedRhoAvx2(curve.sums.data(), n, curve.norm, out.data());
#endif
        for (; k < n; ++k) out[k] = static_cast<float>(std::clamp(curve.sums[k] / curve.norm, -1.0, 1.0));
        return;
    }
    if (!(curve.norm > 0.0)) return;
    double emax = 0.0;
    for (double e : curve.targetEnergy) emax = std::max(emax, e);
    const double floor = 1e-9 * emax;
    // A lag without an energy entry (a malformed curve) has no energy and reads as 0.
    const std::size_t ne = std::min(n, curve.targetEnergy.size());
    for (std::size_t k = 0; k < ne; ++k) {
        const double e = curve.targetEnergy[k];
        if (!(e > floor)) continue;
        out[k] = static_cast<float>(std::clamp(curve.sums[k] / std::sqrt(e * curve.norm), -1.0, 1.0));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CorrelationCurve

void CorrelationCurve::accumulate(const CorrelationCurve& other, int weight) {
    if (sums.empty()) {
        *this = other;
        for (double& s : sums) s *= weight;
        return;
    }
    const std::size_t n = std::min(sums.size(), other.sums.size());
    for (std::size_t i = 0; i < n; ++i) sums[i] += weight * other.sums[i];
    if (!gccWeighted) {
        const std::size_t ne = std::min(targetEnergy.size(), other.targetEnergy.size());
        for (std::size_t i = 0; i < ne; ++i) targetEnergy[i] += other.targetEnergy[i];
    }
    norm += other.norm;
    refEnergy += other.refEnergy;
}

std::vector<float> CorrelationCurve::rho() const {
    std::vector<float> out;
    computeRho(*this, out);
    return out;
}

void CorrelationCurve::rho(std::vector<float>& out) const { computeRho(*this, out); }

// ---------------------------------------------------------------------------------------
// DelayEstimator

DelayEstimator::DelayEstimator(int windowLength, int maxLag)
    : windowLength_(std::max(windowLength, 0)),
      maxLag_(std::max(maxLag, 0)),
      fftSize_(RealFft::nextPow2(2LL * maxLag_ + windowLength_)),
      fft_(fftSize_),
      window_(pre::hann(windowLength_)) {
    const auto n = static_cast<std::size_t>(fftSize_);
    const std::size_t bins = n / 2 + 1;
    windowRe_.assign(bins, 0.0f);
    windowIm_.assign(bins, 0.0f);
    time_.assign(n, 0.0f);
    tgtTime_.assign(n, 0.0f);
    refRe_.assign(bins, 0.0f);
    refIm_.assign(bins, 0.0f);
    tgtRe_.assign(bins, 0.0f);
    tgtIm_.assign(bins, 0.0f);
    prodRe_.assign(bins, 0.0f);
    prodIm_.assign(bins, 0.0f);
    powers_.assign(bins, 0.0f);
    out_.assign(n, 0.0f);
    squares_.assign(static_cast<std::size_t>(windowLength_) + 2 * static_cast<std::size_t>(maxLag_), 0.0f);
    rho_.reserve(2 * static_cast<std::size_t>(maxLag_) + 1);
}

void DelayEstimator::makeWindowSpectrum() {
    // Only the plain correlator reads it: made at its first window, from a zero-padded window.
    if (windowSpectrumMade_) return;
    std::fill(time_.begin(), time_.end(), 0.0f);
    std::copy(window_.begin(), window_.end(), time_.begin());
    fft_.forward(time_.data(), windowRe_.data(), windowIm_.data());
    windowSpectrumMade_ = true;
}

void DelayEstimator::loadReferenceFrame(const SignalSpan& ref, long long start, long long validStart,
                                        long long validEnd, double& energy) {
    energy = 0.0;
    const ValidRange v = validRange(ref.length, validStart, validEnd);
    // A span too short for the frame is a caller's fault; it must not be read past.
    assert(ref.covers(std::max(start, v.lo), std::min(start + windowLength_, v.hi)));
    const long long a = std::max({start, v.lo, ref.first});
    const long long b = std::min({start + windowLength_, v.hi, ref.end()});
    zeroOutside(time_, a - start, b - start);
    if (a >= b) return;
    const float* x = ref.at(a);

    const double c = pre::mean(x, b - a);
    float* out = time_.data() + (a - start);
    const float* w = window_.data() + (a - start);
    energy = pre::splitSum(b - a, [&](long long k) {
        const double d = x[k] - c;
        out[k] = static_cast<float>(w[k] * d);
        return w[k] * d * d;
    });
}

double DelayEstimator::loadTargetFrame(const SignalSpan& tgt, long long start, long long validStart, long long validEnd,
                                       bool keepSquares) {
    const long long first = start - maxLag_;
    const long long frame = static_cast<long long>(windowLength_) + 2LL * maxLag_;
    const ValidRange v = validRange(tgt.length, validStart, validEnd);
    assert(tgt.covers(std::max(first, v.lo), std::min(first + frame, v.hi)));
    const long long a = std::max({first, v.lo, tgt.first});
    const long long b = std::min({first + frame, v.hi, tgt.end()});
    zeroOutside(time_, a - first, b - first);
    if (keepSquares) zeroOutside(squares_, a - first, b - first);
    if (a >= b) return 0.0;
    const float* x = tgt.at(a);

    const double e = pre::mean(x, b - a);
    float* out = time_.data() + (a - first);
    float* squares = keepSquares ? squares_.data() + (a - first) : nullptr;
    return pre::splitSum(b - a, [&](long long k) {
        const auto t = static_cast<float>(x[k] - e);
        out[k] = t;
        if (squares) squares[k] = t * t;
        return static_cast<double>(t) * t;
    });
}

void DelayEstimator::loadFramePair(const SignalSpan& ref, const SignalSpan& tgt, long long start, long long validStart,
                                   long long validEnd, double& refEnergy, double& tgtEnergy) {
    // The two frames of loadReferenceFrame() (into time_) and loadTargetFrame() (into
    // tgtTime_), their sums stepped in turn.
    const ValidRange vr = validRange(ref.length, validStart, validEnd);
    assert(ref.covers(std::max(start, vr.lo), std::min(start + windowLength_, vr.hi)));
    const long long ra = std::max({start, vr.lo, ref.first});
    const long long rb = std::min({start + windowLength_, vr.hi, ref.end()});
    zeroOutside(time_, ra - start, rb - start);

    const long long first = start - maxLag_;
    const long long frame = static_cast<long long>(windowLength_) + 2LL * maxLag_;
    const ValidRange vg = validRange(tgt.length, validStart, validEnd);
    assert(tgt.covers(std::max(first, vg.lo), std::min(first + frame, vg.hi)));
    const long long ta = std::max({first, vg.lo, tgt.first});
    const long long tb = std::min({first + frame, vg.hi, tgt.end()});
    zeroOutside(tgtTime_, ta - first, tb - first);

    const long long nr = std::max(rb - ra, 0LL), nt = std::max(tb - ta, 0LL);
    const float* xr = nr > 0 ? ref.at(ra) : nullptr;
    const float* xt = nt > 0 ? tgt.at(ta) : nullptr;
    const auto [c, e] = pre::meanPair(xr, nr, xt, nt);
    const ReferenceTerm rt{xr, window_.data() + (ra - start), time_.data() + (ra - start), c};
    const TargetTerm tt{xt, tgtTime_.data() + (ta - first), e};
    pre::pairedSplitSums(nr, rt, refEnergy, nt, tt, tgtEnergy);
}

CorrelationCurve DelayEstimator::correlate(const std::vector<float>& ref, const std::vector<float>& tgt,
                                           long long start, long long validStart, long long validEnd) {
    return correlate(SignalSpan::whole(ref), SignalSpan::whole(tgt), start, validStart, validEnd);
}

CorrelationCurve DelayEstimator::correlateGccPhat(const std::vector<float>& ref, const std::vector<float>& tgt,
                                                  long long start, long long validStart, long long validEnd,
                                                  const GccWeighting& weighting) {
    return correlateGccPhat(SignalSpan::whole(ref), SignalSpan::whole(tgt), start, validStart, validEnd, weighting);
}

CorrelationCurve DelayEstimator::correlate(const SignalSpan& ref, const SignalSpan& tgt, long long start,
                                           long long validStart, long long validEnd) {
    const int m = maxLag_;
    const std::size_t lags = 2 * static_cast<std::size_t>(m) + 1;
    const int bins = fftSize_ / 2 + 1;

    makeWindowSpectrum();
    CorrelationCurve curve;
    curve.maxLag = m;
    curve.gccWeighted = false;
    curve.sums.assign(lags, 0.0);
    curve.targetEnergy.assign(lags, 0.0);

    double er = 0.0;
    loadReferenceFrame(ref, start, validStart, validEnd, er);
    curve.norm = er;
    curve.refEnergy = er;
    fft_.forward(time_.data(), refRe_.data(), refIm_.data());

    loadTargetFrame(tgt, start, validStart, validEnd, true);
    fft_.forward(time_.data(), tgtRe_.data(), tgtIm_.data());

    // N >= L + 2M, so lags 0..2M of the circular correlation never wrap.
    zeroOutsideFirst_ = zeroOutsideLast_ = -1;
    conjMultiply(refRe_.data(), refIm_.data(), tgtRe_.data(), tgtIm_.data(), prodRe_.data(), prodIm_.data(), bins);
    fft_.inverse(prodRe_.data(), prodIm_.data(), out_.data());
    for (std::size_t k = 0; k < lags; ++k) curve.sums[k] = out_[k];

    // Windowed target energy under the window at every lag, by the same correlation.
    std::fill(time_.begin(), time_.end(), 0.0f);
    std::copy(squares_.begin(), squares_.end(), time_.begin());
    fft_.forward(time_.data(), tgtRe_.data(), tgtIm_.data());
    conjMultiply(windowRe_.data(), windowIm_.data(), tgtRe_.data(), tgtIm_.data(), prodRe_.data(), prodIm_.data(),
                 bins);
    fft_.inverse(prodRe_.data(), prodIm_.data(), out_.data());
    for (std::size_t k = 0; k < lags; ++k) curve.targetEnergy[k] = std::max(0.0, static_cast<double>(out_[k]));
    return curve;
}

namespace {

// The bins a weighted correlation of an n-point transform can give weight to: those of
// the tapered band, as correlateGccPhat() weights them.
struct GccBins {
    int first = 0;
    int last = -1;
};

GccBins gccBins(int n, const GccWeighting& weighting) {
    const int half = n / 2;
    const double lo = std::max(weighting.loHz, 20.0);
    const double fs = weighting.sampleRate > 0.0 ? weighting.sampleRate : 48000.0;
    const double hi = std::min(0.46 * fs, weighting.hiHz);
    const double hi1 = std::min(1.25 * hi, 0.49 * fs);
    const double binHz = fs / n;
    GccBins b;
    b.first = static_cast<int>(std::clamp(std::floor(0.7 * lo / binHz), 1.0, static_cast<double>(half)));
    b.last = std::max(b.first - 1, std::min(half - 1, static_cast<int>(std::ceil(std::max(hi1, 0.0) / binHz))));
    return b;
}

}  // namespace

void DelayEstimator::gccReference(const SignalSpan& ref, long long start, long long validStart, long long validEnd,
                                  const GccWeighting& weighting, GccReference& out) {
    loadReferenceFrame(ref, start, validStart, validEnd, out.energy);
    out.re.clear();
    out.im.clear();
    if (out.energy <= 1e-18) return;
    const GccBins bins = gccBins(fftSize_, weighting);
    fft_.forward(time_.data(), refRe_.data(), refIm_.data(), bins.first, bins.last);
    out.first = bins.first;
    out.re.assign(refRe_.begin() + bins.first, refRe_.begin() + bins.last + 1);
    out.im.assign(refIm_.begin() + bins.first, refIm_.begin() + bins.last + 1);
}

CorrelationCurve DelayEstimator::correlateGccPhat(const SignalSpan& ref, const SignalSpan& tgt, long long start,
                                                  long long validStart, long long validEnd,
                                                  const GccWeighting& weighting) {
    return correlateGccPhat(nullptr, &ref, tgt, start, validStart, validEnd, weighting);
}

CorrelationCurve DelayEstimator::correlateGccPhat(const GccReference& ref, const SignalSpan& tgt, long long start,
                                                  long long validStart, long long validEnd,
                                                  const GccWeighting& weighting) {
    return correlateGccPhat(&ref, nullptr, tgt, start, validStart, validEnd, weighting);
}

CorrelationCurve DelayEstimator::correlateGccPhat(const GccReference* spectrum, const SignalSpan* ref,
                                                  const SignalSpan& tgt, long long start, long long validStart,
                                                  long long validEnd, const GccWeighting& weighting) {
    const double sampleRate = weighting.sampleRate;
    const double beta = weighting.beta;
    const double loHz = weighting.loHz;
    const double hiHz = weighting.hiHz;
    const int m = maxLag_;
    const std::size_t lags = 2 * static_cast<std::size_t>(m) + 1;
    const int n = fftSize_;
    const int half = n / 2;

    CorrelationCurve curve;
    curve.maxLag = m;
    curve.gccWeighted = true;
    // A silent frame gives an all-zero curve; otherwise the inverse fills it at the end.
    const auto silent = [&]() -> CorrelationCurve& {
        curve.sums.assign(lags, 0.0);
        return curve;
    };

    const double lo = std::max(loHz, 20.0);
    const double lo0 = 0.7 * lo;
    const double fs = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double hi = std::min(0.46 * fs, hiHz);
    const double hi1 = std::min(1.25 * hi, 0.49 * fs);
    const double binHz = fs / n;

    // Only bins inside the tapered band can carry weight; everything else is zeroed.
    // At very low rates the band's lower edge lies above Nyquist: kFirst is capped at the
    // top bin so that the band is empty and nothing outside the spectrum is touched.
    const int kFirst = static_cast<int>(std::clamp(std::floor(lo0 / binHz), 1.0, static_cast<double>(half)));
    // An empty band (an upper edge at or below the lower one) leaves kLast below kFirst.
    const int kLast = std::max(kFirst - 1, std::min(half - 1, static_cast<int>(std::ceil(std::max(hi1, 0.0) / binHz))));
    const int bandBins = kLast - kFirst + 1;

    double er = 0.0, et = 0.0;
    const float* tgtFrame = time_.data();
    if (spectrum != nullptr) {
        er = spectrum->energy;
    } else {
        // Both frames at once: the target's is wasted only on a silent reference window.
        loadFramePair(*ref, tgt, start, validStart, validEnd, er, et);
        tgtFrame = tgtTime_.data();
    }
    curve.refEnergy = er;
    if (er <= 1e-18) return silent();
    if (spectrum != nullptr) {
        // Only the band's bins are read below; the others' products are cleared unread.
        std::copy(spectrum->re.begin(), spectrum->re.end(), refRe_.begin() + spectrum->first);
        std::copy(spectrum->im.begin(), spectrum->im.end(), refIm_.begin() + spectrum->first);
        et = loadTargetFrame(tgt, start, validStart, validEnd, false);
    } else {
        fft_.forward(time_.data(), refRe_.data(), refIm_.data(), kFirst, kLast);
    }
    if (et <= 1e-18) return silent();
    // Only the band's bins are read from either spectrum.
    fft_.forward(tgtFrame, tgtRe_.data(), tgtIm_.data(), kFirst, kLast);

    // The product of the band's bins only: the others are zero, and stay so from one
    // window to the next as long as the band does.
    conjMultiply(refRe_.data() + kFirst, refIm_.data() + kFirst, tgtRe_.data() + kFirst, tgtIm_.data() + kFirst,
                 prodRe_.data() + kFirst, prodIm_.data() + kFirst, bandBins);
    if (zeroOutsideFirst_ != kFirst || zeroOutsideLast_ != kLast) {
        std::fill(prodRe_.begin(), prodRe_.begin() + kFirst, 0.0f);
        std::fill(prodIm_.begin(), prodIm_.begin() + kFirst, 0.0f);
        std::fill(prodRe_.begin() + kLast + 1, prodRe_.end(), 0.0f);
        std::fill(prodIm_.begin() + kLast + 1, prodIm_.end(), 0.0f);
        zeroOutsideFirst_ = kFirst;
        zeroOutsideLast_ = kLast;
    }

    // Magnitudes once, kept in the output buffer until the inverse needs it.
    float* mags = out_.data();
    const BandMagnitudes band = bandMagnitudes(prodRe_.data(), prodIm_.data(), kFirst, bandBins, binHz, lo0, hi1, mags);
    // Floor against division by near-empty bins: a thousandth of the mean in-band magnitude.
    const double eps = std::max(band.count > 0 ? 0.001 * band.sum / static_cast<double>(band.count) : 0.0, 1e-12);
    // A non-number exponent falls back to the unweighted correlation.
    const double b = beta > 0.0 ? std::min(beta, 0.95) : 0.0;
    const auto bf = static_cast<float>(b);

    // The band's taper is the same for every window of a size and band: made once per
    // thread for the last one asked.
    struct Taper {
        int n = 0;
        double fs = 0.0, lo = 0.0, hi = 0.0;
        std::vector<double> gains;  // bins kFirst..kLast
    };
    thread_local Taper taper;
    if (taper.n != n || taper.fs != fs || taper.lo != lo || taper.hi != hi ||
        taper.gains.size() != static_cast<std::size_t>(bandBins)) {
        taper = {n, fs, lo, hi, {}};
        for (int k = kFirst; k <= kLast; ++k) {
            const double f = k * binHz;
            double g = 0.0;
            if (f >= lo && f <= hi) g = 1.0;
            else if (f > lo0 && f < lo) g = 0.5 * (1.0 - std::cos(std::numbers::pi * (f - lo0) / (lo - lo0)));
            else if (f > hi && f < hi1) g = 0.5 * (1.0 + std::cos(std::numbers::pi * (f - hi) / (hi1 - hi)));
            taper.gains.push_back(g);
        }
    }
    const double s = weighBand({prodRe_.data(), prodIm_.data(), mags, taper.gains.data(), kFirst, eps, bf}, bandBins,
                               powers_.data());

    fft_.inverse(prodRe_.data(), prodIm_.data(), out_.data(), static_cast<int>(lags));
    curve.sums.assign(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(lags));
    curve.norm = s / n;
    return curve;
}

DelayEstimator::Peak DelayEstimator::findPeak(const CorrelationCurve& curve) { return findPeak(curve, rho_); }

DelayEstimator::Peak DelayEstimator::findPeak(const CorrelationCurve& curve, std::vector<float>& rho) {
    Peak peak;
    const long long m = curve.maxLag;
    if (m < 0 || static_cast<long long>(curve.sums.size()) < 2 * m + 1) return peak;
    computeRho(curve, rho);
    const float* r = rho.data();
    const int last = static_cast<int>(2 * m);

    const int p = maxAbsIndex(r, last + 1);
    const float v = r[p];
    peak.lag = p - m;
    peak.sign = v < 0.0f ? -1 : 1;
    peak.rho = v;
    peak.atEdge = p == 0 || p == last;

    peak.measuredDelaySamples = static_cast<double>(peak.lag);
    if (!peak.atEdge) {
        const double s = v < 0.0f ? -1.0 : 1.0;
        peak.measuredDelaySamples += parabolicOffset(s * r[p - 1], s * v, s * r[p + 1]);
    }

    // The main lobe is the monotone descent on either side of the peak.
    int a = p;
    while (a > 0 && std::fabs(r[a - 1]) < std::fabs(r[a])) --a;
    int b = p;
    while (b < last && std::fabs(r[b + 1]) < std::fabs(r[b])) ++b;
    const int guard = curve.gccWeighted ? 6 : 4;
    const int zoneLo = std::min(std::max(p - guard, 0), a);
    const int zoneHi = std::max(std::min(p + guard, last), b);

    const long long count = zoneLo + (last - zoneHi);
    pre::AbsSum outside;
    outside.add(r, zoneLo);
    outside.add(r + zoneHi + 1, last - zoneHi);
    const std::optional<double> exact = outside.exactSum();
    double sum = exact.value_or(0.0);
    double sidelobe = exact ? outside.peak() : 0.0;
    if (!exact) {
        for (int i = 0; i <= last; ++i) {
            if (i >= zoneLo && i <= zoneHi) continue;
            const double mag = std::fabs(r[i]);
            sum += mag;
            sidelobe = std::max(sidelobe, mag);
        }
    }
    double mu = 0.0;
    double sigma = 0.0;
    if (count > 0) {
        mu = sum / static_cast<double>(count);
        double var = 0.0;
        for (int i = 0; i <= last; ++i) {
            if (i >= zoneLo && i <= zoneHi) continue;
            const double dev = std::fabs(r[i]) - mu;
            var += dev * dev;
        }
        sigma = std::sqrt(var / static_cast<double>(count));
    }
    peak.sidelobe = sidelobe;

    const double t = std::fabs(static_cast<double>(v));
    if (count > 2) peak.zScore = (t - mu) / std::max(sigma, 1e-9);
    if (curve.gccWeighted) {
        peak.strength =
            count > 2 ? clamp01((peak.zScore - kGccZFloor) / kGccZSpan) : clamp01((t - kRhoFloor) / kRhoSpan);
        peak.isolation = t > 1e-9 ? clamp01((1.0 - sidelobe / t) / kGccIsolationSpan) : 0.0;
        const double height = clamp01((t - kGccHeightFloor) / kGccHeightSpan);
        peak.confidence = peak.strength * peak.isolation * height;
    } else {
        peak.strength = clamp01((t - kRhoFloor) / kRhoSpan);
        peak.isolation = v == 0.0f ? 0.0 : clamp01((1.0 - sidelobe / t) / kPlainIsolationSpan);
        peak.confidence = peak.strength * peak.isolation;
    }
    return peak;
}

// ---------------------------------------------------------------------------------------
// Free functions

PolarityDecision decidePolarity(double fallbackSign, const std::vector<PolarityVote>& votes, double threshold) {
    PolarityDecision d;
    d.polarity = fallbackSign < 0.0 ? -1 : 1;
    d.consistency = 1.0;
    if (!votes.empty()) {
        double s = 0.0;
        double w = 0.0;
        for (const PolarityVote& vote : votes) {
            s += vote.weight * vote.sign;
            w += vote.weight;
        }
        if (w > 0.0) {
            d.polarity = s < 0.0 ? -1 : 1;
            d.consistency = std::fabs(s) / w;
        }
    }
    d.lowConsistency = threshold > d.consistency;
    return d;
}

std::vector<float> shiftForAnalysis(const std::vector<float>& signal, long long delay, int polarity,
                                    long long validStart, long long validEnd) {
    std::vector<float> out(signal.size(), 0.0f);
    const ValidRange v = validRange(signal.size(), validStart, validEnd);
    const auto gain = static_cast<float>(polarity);
    const auto n = static_cast<long long>(signal.size());
    // Output indices i whose source i + delay lies in [lo, hi).
    const long long first = std::max(0LL, v.lo - delay);
    const long long end = std::min(n, v.hi - delay);
    for (long long i = first; i < end; ++i)
        out[static_cast<std::size_t>(i)] = gain * signal[static_cast<std::size_t>(i + delay)];
    return out;
}

}  // namespace vt
