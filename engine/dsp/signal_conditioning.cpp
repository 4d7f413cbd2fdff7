/*
 * Folds channels to one analysis signal, measures level and clipping, and filters without phase
 * shift. The energy, mean and RMS functions add through splitSum() or its paired form, so a sum's
 * bits depend on its own list alone and a paired call matches two single ones. RMS takes two
 * passes, the mean first and then the squared deviations from it; the band-pass likewise removes
 * the mean before its sections run. toDb() is the common scale of the silence tests, and
 * isClipped() the common test for counting and softening clipped samples.
 */
#include "dsp/signal_conditioning.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include "dsp/biquad.h"
#include "dsp/cpu_features.h"
#include "dsp/paired_sums.h"
#include "dsp/split_sum.h"
#include "dsp/zero_phase_lanes.h"
#include "parallel/worker_pool.h"

namespace vt::pre {

namespace {

// A fold of the channels with less than this share of their mean energy (20 dB below)
// means they cancel each other, as channels in opposite polarity do.
constexpr double kCancellingFoldEnergy = 0.01;

// The signal with its mean `m` removed.
[[gnu::always_inline]] inline void withoutMeanOf(const float* x, size_t n, double m, float* y) {
    // The subtraction runs in double and narrows to float once, so m is not rounded to float
    // first.
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) - m);
}

// Clipped samples among x[0, n), by 32-bit counts over blocks: whole vectors of compares.
[[gnu::always_inline]] inline long long clippedOf(const float* x, long long n) {
    long long clipped = 0;
    // A block holds at most 16,777,216 samples, so its int count cannot overflow; only the total
    // across blocks needs 64 bits.
    for (long long from = 0; from < n; from += 1 << 24) {
        const long long to = std::min(n, from + (1 << 24));
        int count = 0;
        for (long long i = from; i < to; ++i) count += isClipped(x[i]) ? 1 : 0;
        clipped += count;
    }
    return clipped;
}

#if VT_X86_DISPATCH
// The same loops in AVX2 registers: every value's own arithmetic, wider vectors only.
__attribute__((target("avx2"))) void withoutMeanAvx2(const float* x, size_t n, double m, float* y) {
    // The forced inlining matters: it compiles the shared loop inside this function, and so for
    // its AVX2 target.
    withoutMeanOf(x, n, m, y);
}
__attribute__((target("avx2"))) long long clippedAvx2(const float* x, long long n) { return clippedOf(x, n); }
#endif

long long clippedIn(const float* x, long long n) {
#if VT_X86_DISPATCH
    if (hasAvx2()) return clippedAvx2(x, n);
#endif
    return clippedOf(x, n);
}

std::vector<float> withoutMean(const std::vector<float>& signal, double m) {
    const size_t n = signal.size();
    std::vector<float> y(n);
#if VT_X86_DISPATCH
    // The check must come before the call, as AVX2 instructions fault on a processor without them.
    if (hasAvx2()) {
        withoutMeanAvx2(signal.data(), n, m, y.data());
        return y;
    }
#endif
    withoutMeanOf(signal.data(), n, m, y.data());
    return y;
}

}  // namespace

std::vector<float> analysisMono(const AudioBuffer& audio, std::vector<std::string>* warnings, WorkerPool* pool) {
    const size_t k = audio.channels.size();
    if (k == 0) return {};
    // A single channel is copied as it is, with no gain and no cancellation test.
    if (k == 1) return audio.channels[0];

    // The mix follows channel 0; a shorter channel contributes nothing past its end.
    const size_t n = audio.channels[0].size();
    std::vector<float> mix(n);
    const float g = 1.0f / static_cast<float>(k);
    // Each sample's sum runs over the channels in order, whatever part of the mix it is in.
    constexpr size_t kPart = size_t{1} << 18;
    // Rounds up so that the last, shorter part counts: 600,000 samples make 3 parts of up to
    // 262,144, and an empty channel 0 makes none.
    const size_t parts = (n + kPart - 1) / kPart;
    std::vector<double> channelE(k, 0.0);
    // Items 0 to k - 1 measure one channel each, and the later ones mix one part each. An item
    // writes only its own channelE slot or its own stretch of mix, so the items need no lock and
    // may run in any order.
    forEachItem(pool, k + parts, [&](size_t item) {
        if (item < k) {
            channelE[item] = energy(audio.channels[item]);
            return;
        }
        const size_t from = (item - k) * kPart, to = std::min(n, from + kPart);
        for (const auto& ch : audio.channels) {
            // For a channel that ended before this part, m is below from and the loop does not
            // run. Samples past the end of channel 0 are left out, since to never exceeds n.
            const size_t m = std::min(to, ch.size());
            for (size_t i = from; i < m; ++i) mix[i] += ch[i] * g;
        }
    });

    const std::optional<size_t> loudest = cancellingFold(channelE, energy(mix), warnings);
    // The channel comes back whole and without the gain g, so its length can differ from channel
    // 0's.
    if (loudest) return audio.channels[*loudest];
    return mix;
}

double energy(const std::vector<float>& x) {
    return splitSum(static_cast<long long>(x.size()), [&](long long i) {
        // Widened before squaring, so the product is not rounded to float.
        const double v = x[static_cast<size_t>(i)];
        return v * v;
    });
}

std::optional<size_t> cancellingFold(const std::vector<double>& channelEnergies, double mixEnergy,
                                     std::vector<std::string>* warnings) {
    const size_t k = channelEnergies.size();
    double sumE = 0.0;
    // Starting below zero lets a silent first channel be chosen, and the strict comparison keeps
    // the lowest index on a tie.
    double loudestE = -1.0;
    size_t loudest = 0;
    for (size_t c = 0; c < k; ++c) {
        const double e = channelEnergies[c];
        sumE += e;
        if (e > loudestE) {
            loudestE = e;
            loudest = c;
        }
    }
    const double meanE = sumE / static_cast<double>(k);
    // Written as a negation so that NaN also means no cancellation: with no channels meanE is 0 /
    // 0. All-silent channels stop here too. For two channels of energy 100 the limit is 1, so a
    // mix of energy 0.5 cancels, while identical channels give a mix of energy 100.
    if (!(meanE > 0.0 && mixEnergy < kCancellingFoldEnergy * meanE)) return std::nullopt;
    if (warnings) {
        // Derived from the threshold so that the message follows it: 0.01 gives 20 dB.
        const long lossDb = std::lround(-10.0 * std::log10(kCancellingFoldEnergy));
        // The message counts channels from 1, while the returned index counts from 0.
        warnings->push_back("声道求和能量比单声道平均低 " + std::to_string(lossDb) +
                            " dB 以上（疑似声道间反相），改用能量最大的第 " + std::to_string(loudest + 1) +
                            " 声道做分析");
    }
    return loudest;
}

std::vector<float> hann(int n) {
    if (n <= 0) return {};
    // Handled apart because span would be 0 and the formula would divide 0 by 0.
    if (n == 1) return {1.0f};
    std::vector<float> w(static_cast<size_t>(n));
    // Dividing by n - 1 puts a zero at both ends: n = 5 gives 0, 0.5, 1, 0.5, 0.
    const double span = static_cast<double>(n - 1);
    for (int i = 0; i < n; ++i)
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / span));
    return w;
}

double mean(const float* values, long long count) {
    if (count <= 0) return 0.0;
    return splitSum(count, [&](long long i) { return static_cast<double>(values[i]); }) / static_cast<double>(count);
}

double rmsNoDc(const float* values, long long count) {
    double m = 0.0;
    return rmsNoDc(values, count, m);
}

double rmsNoDc(const float* values, long long count, double& meanOut) {
    // Set before the early return, so an empty list still hands over a mean of 0.
    meanOut = mean(values, count);
    if (count < 1) return 0.0;
    const double m = meanOut;
    const double s = splitSum(count, [&](long long i) {
        const double d = static_cast<double>(values[i]) - m;
        return d * d;
    });
    return std::sqrt(s / static_cast<double>(count));
}

namespace {

// The terms of mean() and of rmsNoDc()'s squared deviations.
struct SampleTerm {
    const float* x;
    double term(long long i) const { return static_cast<double>(x[i]); }
#if VT_X86_DISPATCH
    // Widening float to double is exact, so each lane equals term(). The load takes any address
    // but reads x[i] to x[i + 3], all of which must exist.
    __attribute__((target("avx2"))) __m256d quad(long long i) const { return _mm256_cvtps_pd(_mm_loadu_ps(x + i)); }
#endif
};

struct DeviationTerm {
    const float* x;
    // Must be the finished mean of the same list, which is why the means take a pass of their own.
    double m;
    double term(long long i) const {
        const double d = static_cast<double>(x[i]) - m;
        return d * d;
    }
#if VT_X86_DISPATCH
    __attribute__((target("avx2"))) __m256d quad(long long i) const {
        // The same subtraction and multiplication as term(), in the same order, to keep the bits
        // equal.
        const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i)), _mm256_set1_pd(m));
        return _mm256_mul_pd(d, d);
    }
#endif
};

}  // namespace

std::pair<double, double> meanPair(const float* a, long long countA, const float* b, long long countB) {
    double sa = 0.0, sb = 0.0;
    // A negative count is treated as an empty list, and one empty list leaves the other's result
    // unchanged.
    pairedSplitSums(std::max(countA, 0LL), SampleTerm{a}, sa, std::max(countB, 0LL), SampleTerm{b}, sb);
    return {countA > 0 ? sa / static_cast<double>(countA) : 0.0, countB > 0 ? sb / static_cast<double>(countB) : 0.0};
}

RmsPair rmsNoDcPair(const float* a, long long countA, const float* b, long long countB) {
    RmsPair r;
    // The means must be known before the next pass, because each DeviationTerm copies its mean
    // when built.
    std::tie(r.meanA, r.meanB) = meanPair(a, countA, b, countB);
    double sa = 0.0, sb = 0.0;
    pairedSplitSums(std::max(countA, 0LL), DeviationTerm{a, r.meanA}, sa, std::max(countB, 0LL),
                    DeviationTerm{b, r.meanB}, sb);
    r.rmsA = countA < 1 ? 0.0 : std::sqrt(sa / static_cast<double>(countA));
    r.rmsB = countB < 1 ? 0.0 : std::sqrt(sb / static_cast<double>(countB));
    return r;
}

// The floor meets the curve, as 20 log10(1e-12) is -240. Zero, negative values and NaN fail the
// comparison and also give -240, so the logarithm never sees them.
double toDb(double x) { return x > 1e-12 ? 20.0 * std::log10(x) : -240.0; }

double clipFraction(const AudioBuffer& audio, long long start, long long end) {
    const long long first = std::max(start, 0LL);
    long long clipped = 0;
    long long examined = 0;
    for (const auto& ch : audio.channels) {
        const long long last = std::min(static_cast<long long>(ch.size()), end);
        // A channel that ends before the range adds to neither count, so it does not dilute the
        // share.
        if (last <= first) continue;
        clipped += clippedIn(ch.data() + first, last - first);
        examined += last - first;
    }
    // Weighted by samples, not by channel: 3 clipped among 100 + 50 examined gives 0.02.
    return examined > 0 ? static_cast<double>(clipped) / static_cast<double>(examined) : 0.0;
}

bool crossesBoundary(long long start, long long end, const std::vector<long long>& boundaries) {
    return std::any_of(boundaries.begin(), boundaries.end(), [&](long long b) { return start < b && b < end; });
}

bool isLowEnergy(double level, double referenceLevel, const AnalysisOptions& options) {
    const double l = toDb(level);
    if (l < options.silenceAbsDb) return true;
    // Without a positive reference only the absolute floor decides; a NaN reference ends here too.
    if (!(referenceLevel > 0.0)) return false;
    // silenceRelDb is added, so a negative value puts the limit below the reference: at -40, a
    // reference of 0.1 (-20 dB) sets it at -60 dB.
    return l < toDb(referenceLevel) + options.silenceRelDb;
}

EnvelopeStats computeEnvelopeStats(const std::vector<double>& levels) {
    EnvelopeStats st;
    if (levels.empty()) return st;
    // Sorting a copy keeps the caller's levels in frame order. They must hold no NaN, which
    // std::sort cannot order.
    std::vector<double> s = levels;
    std::sort(s.begin(), s.end());
    const size_t a = s.size() - 1;
    // Interpolates between neighbouring ranks: with 11 levels, q = 0.15 falls at position 1.5,
    // halfway between s[1] and s[2]. The cap on i + 1 keeps a single level inside the array.
    auto at = [&](double q) {
        const double pos = q * static_cast<double>(a);
        const size_t i = static_cast<size_t>(std::floor(pos));
        const double f = pos - static_cast<double>(i);
        return s[i] * (1.0 - f) + s[std::min(i + 1, a)] * f;
    };
    st.p15 = at(0.15);
    st.p90 = at(0.9);
    st.maxLevel = s.back();
    return st;
}

bool isFrameActive(double level, const EnvelopeStats& stats, const AnalysisOptions& options) {
    const double l = toDb(level);
    if (l < options.silenceAbsDb) return false;
    // When at least nine tenths of the frames are near silent, p90 says nothing about the loud
    // ones, so the maximum stands in. With 95 zeros and 5 levels of 0.1, p90 is 0 and the
    // reference becomes 0.1.
    const double typical = stats.p90 > 1e-6 ? stats.p90 : stats.maxLevel;
    if (typical > 0.0 && l < toDb(typical) + options.silenceRelDb) return false;
    return true;
}

void softenClippedSamples(std::vector<float>& samples, int radius) {
    if (samples.empty()) return;
    // The copy is needed because the clipping test must read unsoftened values: a sample of 1.0
    // scaled to 0.25 would no longer mark its neighbours.
    const std::vector<float> source = samples;
    softenedRange(source, radius, 0, static_cast<long long>(source.size()), samples.data());
}

void softenedRange(const std::vector<float>& samples, int radius, long long first, long long count, float* out) {
    softenedRange(SignalSpan::whole(samples), radius, first, count, out);
}

void softenedRange(const SignalSpan& samples, int radius, long long first, long long count, float* out) {
    if (count <= 0) return;
    // Copied first because the loop below scales out in place; out must not overlap the source.
    std::copy_n(samples.at(first), count, out);
    if (radius < 0) return;  // a negative radius marks nothing
    const long long n = samples.length;
    const long long r = radius;
    const long long end = first + count;
    // Clipped samples within the radius of the range soften what they reach inside it.
    // Only the source is tested, so a softened sample never counts as clipped; the
    // reaches come in ascending order, so `done` makes overlapping ones soften once.
    long long done = first;
    // The scan goes radius samples beyond both ends of the range, clamped to the signal, so
    // adjoining ranges computed separately agree with one pass over the whole.
    for (long long j = std::max(first - r, 0LL); j < std::min(end + r, n); ++j) {
        if (!isClipped(samples[j])) continue;
        const long long hi = std::min(j + r + 1, end);
        // With first = 0, radius 2 and clipped samples at 3 and 5, the first reach scales 1 to 5
        // and sets done to 6; the second scales only 6 and 7. Without done, samples 3 to 5 would
        // be scaled twice, to 0.0625.
        for (long long i = std::max(j - r, done); i < hi; ++i) out[i - first] *= 0.25f;
        done = std::max(done, hi);
    }
}

std::vector<float> zeroPhaseBandpass(const std::vector<float>& signal, double sampleRate, double loHz, double hiHz) {
    // Such input comes back unchanged, its mean included; the negated test also catches a NaN
    // rate.
    if (!(sampleRate > 0.0) || signal.size() < 8) return signal;

    // The result is the one working buffer, filtered in place by both stages: long
    // material is then held only twice (input and result), never three times.
    const size_t n = signal.size();
    const double m = mean(signal.data(), static_cast<long long>(n));
    std::vector<float> y = withoutMean(signal, m);
    // Holds raw pointers into signal and y, so neither may be resized before the filter has run.
    const HeldSignal held{signal.data(), m, y.data(), n, zeroPhasePadding(n)};
    zeroPhaseInPlace({&held, 1}, bandpassSections(sampleRate, loHz, hiHz));
    return y;
}

std::pair<std::vector<float>, std::vector<float>> zeroPhaseBandpassPair(const std::vector<float>& a,
                                                                        const std::vector<float>& b, double sampleRate,
                                                                        double loHz, double hiHz) {
    // If either signal is too short for filtering, each goes alone: one of 5 samples returns
    // unchanged while the other is still filtered.
    if (!(sampleRate > 0.0) || a.size() < 8 || b.size() < 8)
        return {zeroPhaseBandpass(a, sampleRate, loHz, hiHz), zeroPhaseBandpass(b, sampleRate, loHz, hiHz)};
    const size_t na = a.size(), nb = b.size();
    const auto [meanA, meanB] = meanPair(a.data(), static_cast<long long>(na), b.data(), static_cast<long long>(nb));
    std::vector<float> ya = withoutMean(a, meanA), yb = withoutMean(b, meanB);
    // Both signals' chunks run as lanes of the same passes.
    const HeldSignal held[] = {{a.data(), meanA, ya.data(), na, zeroPhasePadding(na)},
                               {b.data(), meanB, yb.data(), nb, zeroPhasePadding(nb)}};
    // One set of sections serves both signals, so they share the sample rate and band edges but
    // may differ in length.
    zeroPhaseInPlace(held, bandpassSections(sampleRate, loHz, hiHz));
    // Moved because building the pair from named vectors would otherwise copy both.
    return {std::move(ya), std::move(yb)};
}

}  // namespace vt::pre
