/*
 * Tests delay measurement from the correlation curve through to the peak, the polarity decision
 * and the final shift. The oracle tests rebuild both frames from their definition and compare the
 * plain and weighted curves with brute-force sums. Noise with known delays then goes through the
 * estimator and findPeak, and hand-made curves pin the normalisation and confidence figures.
 * Throughout, index k of a curve with maximum lag M stands for lag k - M, and a positive lag means
 * that the target is late.
 */
#include "dsp/delay_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/signal_conditioning.h"
#include "support/test_signals.h"

namespace {

using vt::CorrelationCurve;
using vt::DelayEstimator;

constexpr double kFs = 48000.0;

// Both frames as the oracle defines them. Only the reference is windowed here; the window reaches
// the target's energy later, lag by lag.
struct Frame {
    std::vector<double> r;  // windowed, mean-removed reference (L values)
    std::vector<double> t;  // mean-removed target frame (L + 2M values)
    double refEnergy = 0.0;
};

// Direct construction of both frames from their definition: out-of-range samples are zero
// and do not enter the means.
Frame buildFrame(const std::vector<float>& ref, const std::vector<float>& tgt, int L, int M, long long start,
                 long long vs, long long ve) {
    // A sample counts only if it lies in [vs, ve) and inside the vector. Both checks are needed,
    // as some rows start before index 0 or end past the data.
    auto valid = [&](long long i, size_t len) {
        return i >= vs && i < ve && i >= 0 && i < static_cast<long long>(len);
    };
    const auto w = vt::pre::hann(L);
    Frame f;
    double sum = 0.0;
    int cnt = 0;
    for (int i = 0; i < L; ++i)
        if (valid(start + i, ref.size())) sum += ref[start + i], ++cnt;
    // With no valid sample, as in the row {40, 60, 60}, the mean is taken as 0 and the frame stays
    // all zero instead of dividing by zero.
    const double c = cnt ? sum / cnt : 0.0;
    f.r.assign(L, 0.0);
    for (int i = 0; i < L; ++i)
        if (valid(start + i, ref.size())) {
            // The mean is the plain average of the valid samples, removed before windowing.
            // Removing it afterwards would leave a window-shaped remainder of the offset.
            const double d = ref[start + i] - c;
            f.r[i] = w[i] * d;
            // The window enters once, not squared, which matches the single window factor in the
            // correlation sums and in the target energy.
            f.refEnergy += w[i] * d * d;
        }
    sum = 0.0;
    cnt = 0;
    // The target frame begins M samples early, so f.t[i + k] lines up with f.r[i] at lag k - M,
    // and k = M is no shift.
    const long long first = start - M;
    for (int j = 0; j < L + 2 * M; ++j)
        if (valid(first + j, tgt.size())) sum += tgt[first + j], ++cnt;
    const double e = cnt ? sum / cnt : 0.0;
    f.t.assign(L + 2 * M, 0.0);
    for (int j = 0; j < L + 2 * M; ++j)
        if (valid(first + j, tgt.size())) f.t[j] = tgt[first + j] - e;
    return f;
}

// A frame start together with the half-open range of samples that may be used.
struct ValidRow {
    long long start, validStart, validEnd;
};

// Windows fully inside, cut on either side, reaching before index 0 and past the end.
const ValidRow kValidRows[] = {
    {40, 0, 1000}, {40, 45, 70}, {40, 20, 52}, {3, -10, 1000}, {70, 0, 85}, {40, 60, 60},
};

// Compares sums and energies at every lag with their definitions, for frames that are whole, cut
// or entirely empty.
TEST(DelayEstimatorOracle, PlainCurveMatchesBruteForceSums) {
    const int L = 48, M = 8;
    const auto ref = vt::testing::whiteNoise(90, 11u);
    auto tgt = vt::testing::whiteNoise(90, 12u);
    for (auto& v : tgt) v += 0.2f;  // a DC offset the frame mean must remove
    DelayEstimator est(L, M);
    // L + 2M = 48 + 16 = 64 is enough: the highest index used is i + k = 47 + 16 = 63, so no lag
    // wraps round.
    EXPECT_EQ(est.fftSize(), 64);
    const auto w = vt::pre::hann(L);
    for (const auto& row : kValidRows) {
        SCOPED_TRACE(::testing::Message()
                     << "start " << row.start << " valid [" << row.validStart << ", " << row.validEnd << ")");
        const Frame f = buildFrame(ref, tgt, L, M, row.start, row.validStart, row.validEnd);
        const CorrelationCurve c = est.correlate(ref, tgt, row.start, row.validStart, row.validEnd);
        ASSERT_EQ(c.maxLag, M);
        EXPECT_FALSE(c.gccWeighted);
        ASSERT_EQ(c.sums.size(), size_t(2 * M + 1));
        ASSERT_EQ(c.targetEnergy.size(), size_t(2 * M + 1));
        EXPECT_NEAR(c.refEnergy, f.refEnergy, 1e-9 * (1.0 + f.refEnergy));
        // A plain curve is normalised by the reference energy and, per lag, by the target energy.
        EXPECT_EQ(c.norm, c.refEnergy);
        for (int k = 0; k <= 2 * M; ++k) {
            double s = 0.0, e = 0.0;
            for (int i = 0; i < L; ++i) {
                // The target is windowed at the position of the reference, so its energy has to be
                // summed anew for each lag.
                s += f.r[i] * f.t[i + k];
                e += w[i] * f.t[i + k] * f.t[i + k];
            }
            EXPECT_NEAR(c.sums[k], s, 1e-5) << "lag " << k - M;
            EXPECT_NEAR(c.targetEnergy[k], e, 1e-5) << "lag " << k - M;
            // A sum of squares under a window that is never negative cannot fall below zero, not
            // even where the valid range leaves the frame empty.
            EXPECT_GE(c.targetEnergy[k], 0.0);
        }
    }
}

// With beta = 0 and a band that passes every bin but DC and Nyquist (N = 16), the weighted
// curve is the plain correlation sum with those two bins taken out, and norm is the
// magnitude sum of the cross spectrum.
TEST(DelayEstimatorOracle, WeightedCurveWithFlatBandMatchesBruteForceSums) {
    const int L = 8, M = 4, N = 16;
    const auto ref = vt::testing::whiteNoise(90, 21u);
    const auto tgt = vt::testing::whiteNoise(90, 22u);
    DelayEstimator est(L, M);
    ASSERT_EQ(est.fftSize(), N);
    const ValidRow rows[] = {{40, 0, 1000}, {40, 38, 47}, {5, -3, 1000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "start " << row.start);
        const Frame f = buildFrame(ref, tgt, L, M, row.start, row.validStart, row.validEnd);
        // The weighting holds the sample rate, beta and the lower and upper band edges; 1e9 lies
        // far above Nyquist, so the upper edge removes nothing.
        const CorrelationCurve c =
            est.correlateGccPhat(ref, tgt, row.start, row.validStart, row.validEnd, {kFs, 0.0, 0.0, 1e9});
        ASSERT_TRUE(c.gccWeighted);
        ASSERT_EQ(c.sums.size(), size_t(2 * M + 1));
        // The weighted curve has one normaliser for all lags, so it carries no energy per lag.
        EXPECT_TRUE(c.targetEnergy.empty());
        EXPECT_NEAR(c.refEnergy, f.refEnergy, 1e-9);

        // The reference fills 8 of the 16 places and is padded with zeros; the target frame, L +
        // 2M = 16 long, fills them all.
        std::vector<double> padR(N, 0.0), padT(N, 0.0);
        std::copy(f.r.begin(), f.r.end(), padR.begin());
        std::copy(f.t.begin(), f.t.end(), padT.begin());
        // sumR and sumT are the DC bins of the two frames. altR and altT, with alternating signs,
        // are their Nyquist bins.
        double sumR = 0, sumT = 0, altR = 0, altT = 0;
        for (int i = 0; i < N; ++i) {
            sumR += padR[i], sumT += padT[i];
            altR += (i % 2 ? -1 : 1) * padR[i], altT += (i % 2 ? -1 : 1) * padT[i];
        }
        for (int k = 0; k <= 2 * M; ++k) {
            double s = 0.0;
            for (int i = 0; i < L; ++i) s += padR[i] * padT[i + k];
            // In the inverse transform the DC bin adds sumR * sumT / N at every lag, while the
            // Nyquist bin adds its product over N with a sign that flips from one lag to the next.
            // Taking both off leaves bins 1 to 7 and their mirror images.
            s -= (sumR * sumT + altR * altT * (k % 2 ? -1 : 1)) / N;
            EXPECT_NEAR(c.sums[k], s, 1e-5) << "lag " << k - M;
        }
        double mags = 0.0;
        for (int b = 1; b < N / 2; ++b) {
            double rr = 0, ri = 0, tr = 0, ti = 0;
            for (int i = 0; i < N; ++i) {
                // The transform is written out from its definition so that the check does not
                // depend on the FFT being tested.
                const double a = -2.0 * std::numbers::pi * b * i / N;
                rr += padR[i] * std::cos(a), ri += padR[i] * std::sin(a);
                tr += padT[i] * std::cos(a), ti += padT[i] * std::sin(a);
            }
            mags += std::hypot(rr, ri) * std::hypot(tr, ti);
        }
        // The factor 2 counts the mirrored bins of a real signal and 1 / N is the scale of the
        // inverse transform. No lag can exceed this value, since it is the sum reached when all
        // bins are in phase.
        EXPECT_NEAR(c.norm, 2.0 * mags / N, 1e-5);
    }
}

// ---------------------------------------------------------------------------------------
// Known delays on noise: L = 4800, M = 1200.

constexpr int kL = 4800, kM = 1200;
// The target frame spans 3000 - 1200 = 1800 to 3000 + 4800 + 1200 = 9000, well inside the 10000
// samples, so neither the valid range nor the signal's ends cut these windows.
constexpr long long kStart = 3000;

enum class Kind { Plain, Weighted };

// Runs either curve over the same window, so tests can hold both kinds to the same expected delay.
CorrelationCurve run(DelayEstimator& est, Kind kind, const std::vector<float>& ref, const std::vector<float>& tgt) {
    const auto end = static_cast<long long>(ref.size());
    if (kind == Kind::Plain) return est.correlate(ref, tgt, kStart, 0, end);
    return est.correlateGccPhat(ref, tgt, kStart, 0, end, {kFs, 0.65, 100.0, 6000.0});
}

// An inverted copy must give the same lag, fraction and confidence as the upright one; only the
// signs of rho and of the peak change.
TEST(DelayEstimatorKnownDelay, WholeDelayAndInvertedCopy) {
    const auto ref = vt::testing::whiteNoise(10000, 5u);
    const auto tgt = vt::testing::delayed(ref, 37.0);
    const auto inverted = vt::testing::scaled(tgt, -1.0f);
    DelayEstimator est(kL, kM);
    // L + 2M = 7200, rounded up to the next power of two.
    EXPECT_EQ(est.fftSize(), 8192);
    for (Kind kind : {Kind::Plain, Kind::Weighted}) {
        SCOPED_TRACE(kind == Kind::Plain ? "plain" : "weighted");
        const auto p = est.findPeak(run(est, kind, ref, tgt));
        EXPECT_EQ(p.lag, 37);
        EXPECT_NEAR(p.measuredDelaySamples, 37.0, 0.1);
        EXPECT_EQ(p.sign, 1);
        // The weighted normaliser counts the whole unwindowed target frame (L + 2M samples),
        // so even an exact copy peaks near 0.63 there; the plain curve reaches 1.
        EXPECT_GT(p.rho, kind == Kind::Plain ? 0.999 : 0.5);
        EXPECT_LE(p.rho, 1.0);
        EXPECT_DOUBLE_EQ(p.confidence, 1.0);
        EXPECT_FALSE(p.atEdge);

        const auto q = est.findPeak(run(est, kind, ref, inverted));
        EXPECT_EQ(q.lag, 37);
        EXPECT_EQ(q.sign, -1);
        EXPECT_NEAR(q.rho, -p.rho, 1e-6);
        EXPECT_NEAR(q.measuredDelaySamples, p.measuredDelaySamples, 1e-6);
        EXPECT_DOUBLE_EQ(q.confidence, p.confidence);
    }
}

// The delays cover a quarter, a half, a negative and a larger value, and each must be found to
// within a tenth of a sample by both kinds of curve.
TEST(DelayEstimatorKnownDelay, FractionalDelayIsRefined) {
    // Band-limited as the analysis feeds it, so the peak spans several lags.
    const auto ref = vt::pre::zeroPhaseBandpass(vt::testing::whiteNoise(10000, 9u), kFs, 120.0, 6000.0);
    DelayEstimator est(kL, kM);
    for (double delay : {37.25, 37.5, -12.7, 400.4}) {
        const auto tgt = vt::testing::delayed(ref, delay);
        for (Kind kind : {Kind::Plain, Kind::Weighted}) {
            const auto p = est.findPeak(run(est, kind, ref, tgt));
            EXPECT_NEAR(p.measuredDelaySamples, delay, 0.1) << (kind == Kind::Plain ? "plain " : "weighted ") << delay;
        }
    }
}

// The pass band decides which component is measured: low band lags by 37, high band leads by 100.
TEST(DelayEstimatorKnownDelay, WeightedCurveMeasuresOnlyItsBand) {
    // The two components lie far apart, 150 to 1500 Hz and 12000 to 20000 Hz, so each pass band
    // used below takes in one and leaves out the other.
    const auto low = vt::pre::zeroPhaseBandpass(vt::testing::whiteNoise(10000, 31u), kFs, 150.0, 1500.0);
    const auto high = vt::pre::zeroPhaseBandpass(vt::testing::whiteNoise(10000, 32u), kFs, 12000.0, 20000.0);
    const auto ref = vt::testing::mixed(low, high);
    const auto tgt = vt::testing::mixed(vt::testing::delayed(low, 37.0), vt::testing::delayed(high, -100.0));
    DelayEstimator est(kL, kM);
    const long long end = static_cast<long long>(ref.size());
    const auto lowBand = est.findPeak(est.correlateGccPhat(ref, tgt, kStart, 0, end, {kFs, 0.65, 100.0, 3000.0}));
    EXPECT_EQ(lowBand.lag, 37);
    const auto highBand = est.findPeak(est.correlateGccPhat(ref, tgt, kStart, 0, end, {kFs, 0.65, 10000.0, 21000.0}));
    EXPECT_EQ(highBand.lag, -100);
}

// A reference transformed once and measured against other targets, in between other
// windows of the same estimator, gives the curve of the whole call bit for bit; so does
// a silent one, and a band above Nyquist that leaves nothing to keep.
TEST(DelayEstimatorKeptReference, GivesTheCurveOfTheWholeCall) {
    const auto ref = vt::testing::whiteNoise(12000, 31);
    const auto end = static_cast<long long>(ref.size());
    const std::vector<float> silence(ref.size(), 0.0f);
    // At 48000 Hz Nyquist is 24000, so the second band, 30000 to 40000, holds no bins.
    const vt::GccWeighting bands[] = {{kFs, 0.65, 100.0, 6000.0}, {kFs, 0.0, 30000.0, 40000.0}};
    for (const vt::GccWeighting& band : bands) {
        for (const std::vector<float>* reference : {&ref, &silence}) {
            DelayEstimator est(kL, kM);
            vt::GccReference kept;
            // The window and band given here are the ones used again with the kept reference; it
            // is made once and serves both delays.
            est.gccReference(vt::SignalSpan::whole(*reference), kStart, 0, end, band, kept);
            for (const double delay : {3.0, -41.5}) {
                const auto tgt = vt::testing::delayed(ref, delay);
                const CorrelationCurve whole = est.correlateGccPhat(*reference, tgt, kStart, 0, end, band);
                est.correlateGccPhat(tgt, ref, 1000, 0, end, band);  // another window between
                const CorrelationCurve again =
                    est.correlateGccPhat(kept, vt::SignalSpan::whole(tgt), kStart, 0, end, band);
                // Compared exactly, not within a tolerance, so the kept path has to do the same
                // arithmetic as the whole call.
                EXPECT_EQ(again.sums, whole.sums);
                EXPECT_EQ(again.norm, whole.norm);
                EXPECT_EQ(again.refEnergy, whole.refEnergy);
            }
        }
    }
}

// Values outside 0 to 0.95 must act as the nearer limit. The last check shows that beta changes
// the curve at all; without it the two equalities could hold for a beta that was ignored.
TEST(DelayEstimatorKnownDelay, BetaIsClampedToItsRange) {
    const auto ref = vt::testing::whiteNoise(4000, 41u);
    const auto tgt = vt::testing::delayed(ref, 5.0);
    DelayEstimator est(1024, 64);
    auto curve = [&](double beta) { return est.correlateGccPhat(ref, tgt, 1000, 0, 4000, {kFs, beta, 100, 6000}); };
    EXPECT_EQ(curve(5.0).sums, curve(0.95).sums);
    EXPECT_EQ(curve(-1.0).sums, curve(0.0).sums);
    EXPECT_NE(curve(0.5).sums, curve(0.0).sums);
}

// At rates this low the 70 Hz lower band edge lies above Nyquist: the band is empty, and
// the curve must be all zero without touching anything past the spectrum.
TEST(DelayEstimatorKnownDelay, BandAboveNyquistGivesEmptyCurve) {
    const auto ref = vt::testing::whiteNoise(900, 43u);
    const auto tgt = vt::testing::delayed(ref, 3.0);
    // Half of each rate, 25, 50 and 68.5 Hz, stays below the 70 Hz edge; 137 is the closest to it.
    for (const double rate : {50.0, 100.0, 137.0}) {
        SCOPED_TRACE(rate);
        DelayEstimator est(256, 8);
        const auto c = est.correlateGccPhat(ref, tgt, 100, 0, 900, {rate, 0.65, 100.0, 0.45 * rate});
        EXPECT_EQ(c.norm, 0.0);
        EXPECT_EQ(c.sums, std::vector<double>(2 * 8 + 1, 0.0));
    }
    // Just above the limit the band holds bins again and the delay is found.
    DelayEstimator est(256, 8);
    // At 400 Hz Nyquist is 200, which leaves room for the band of 100 to 180 Hz.
    const auto c = est.correlateGccPhat(ref, tgt, 100, 0, 900, {400.0, 0.0, 100.0, 180.0});
    EXPECT_GT(c.norm, 0.0);
}

// With the peak on the first lag there is no neighbour on its left to fit a parabola through, so
// the measured delay must be exactly -64 and the edge flagged.
TEST(DelayEstimatorPeak, PeakAtNegativeEdge) {
    const int L = 1024, M = 64;
    const auto ref = vt::testing::whiteNoise(4000, 51u);
    const auto tgt = vt::testing::delayed(ref, -M);
    DelayEstimator est(L, M);
    for (Kind kind : {Kind::Plain, Kind::Weighted}) {
        const auto c = kind == Kind::Plain ? est.correlate(ref, tgt, 1000, 0, 4000)
                                           : est.correlateGccPhat(ref, tgt, 1000, 0, 4000, {kFs, 0.65, 100, 6000});
        const auto p = est.findPeak(c);
        EXPECT_EQ(p.lag, -M);
        EXPECT_TRUE(p.atEdge);
        EXPECT_EQ(p.measuredDelaySamples, -static_cast<double>(M));
    }
}

TEST(DelayEstimatorPeak, SilentReferenceGivesEmptyCurve) {
    const int L = 1024, M = 64;
    // 0.5 and its sums are exact in binary, so removing the mean leaves exact zeros and the
    // comparisons below need no tolerance.
    const std::vector<float> ref(4000, 0.5f);  // constant: nothing left after the mean
    const auto tgt = vt::testing::whiteNoise(4000, 61u);
    DelayEstimator est(L, M);
    const auto weighted = est.correlateGccPhat(ref, tgt, 1000, 0, 4000, {kFs, 0.65, 100, 6000});
    EXPECT_EQ(weighted.norm, 0.0);
    EXPECT_EQ(weighted.sums, std::vector<double>(2 * M + 1, 0.0));
    // A zero norm must read as zeros, not as the NaN that 0 / 0 would give.
    EXPECT_EQ(weighted.rho(), std::vector<float>(2 * M + 1, 0.0f));
    const auto plain = est.correlate(ref, tgt, 1000, 0, 4000);
    EXPECT_EQ(plain.rho(), std::vector<float>(2 * M + 1, 0.0f));
    for (const auto& c : {weighted, plain}) {
        const auto p = est.findPeak(c);
        // On a curve where all lags are equal the first one is kept, so a silent window reports -M
        // with no confidence. The lag alone therefore does not say whether anything was found.
        EXPECT_EQ(p.lag, -M);
        EXPECT_EQ(p.rho, 0.0);
        EXPECT_EQ(p.confidence, 0.0);
    }
}

// Hand-made curves with known rho; targetEnergy and norm of 1 make rho equal the sums.
CorrelationCurve handCurve(bool weighted, const std::vector<double>& rho) {
    CorrelationCurve c;
    // The size must be odd: 21 values give a maximum lag of 10, with index 10 as lag 0.
    c.maxLag = static_cast<int>(rho.size() / 2);
    c.gccWeighted = weighted;
    c.sums = rho;
    // The energies are left out for a weighted curve, which is normalised by norm alone.
    if (!weighted) c.targetEnergy.assign(rho.size(), 1.0);
    c.norm = 1.0;
    return c;
}

TEST(DelayEstimatorPeak, ConfidenceOfHandMadeCurves) {
    DelayEstimator est(64, 10);
    {
        // Plain: peak 0.3 among 0.1 everywhere else.
        std::vector<double> r(21, 0.1);
        // Index 13 is lag 13 - 10 = 3. Its neighbours are equal, so the refinement adds nothing
        // and the delay is exactly 3.
        r[13] = 0.3;
        const auto p = est.findPeak(handCurve(false, r));
        EXPECT_EQ(p.lag, 3);
        EXPECT_EQ(p.measuredDelaySamples, 3.0);
        EXPECT_NEAR(p.sidelobe, 0.1, 1e-7);
        EXPECT_NEAR(p.strength, 0.5, 1e-6);
        EXPECT_EQ(p.isolation, 1.0);
        EXPECT_NEAR(p.confidence, 0.5, 1e-6);
    }
    {
        // Plain: a main lobe falling past the guard zone stays excluded from the sidelobe.
        std::vector<double> r(21, 0.1);
        // Fills indices 5 to 11, so the peak is at lag -5 and the lobe still stands at 0.3 six
        // lags later. Were that tail counted as sidelobe, the value below would come out above
        // 0.1.
        const double lobe[] = {0.8, 0.7, 0.6, 0.5, 0.4, 0.35, 0.3};
        for (int i = 0; i < 7; ++i) r[5 + i] = lobe[i];
        r[4] = 0.1;
        const auto p = est.findPeak(handCurve(false, r));
        EXPECT_EQ(p.lag, -5);
        // Half of (0.1 - 0.7) over (0.1 - 1.6 + 0.7) is -0.3 / -0.8 = 0.375, towards the higher
        // neighbour.
        EXPECT_NEAR(p.measuredDelaySamples, -5 + 0.375, 1e-6);  // parabola through 0.1, 0.8, 0.7
        EXPECT_NEAR(p.sidelobe, 0.1, 1e-7);
        EXPECT_EQ(p.confidence, 1.0);
    }
    {
        // Weighted: peak 0.5 over magnitudes alternating 0 and 0.1 (mean 0.05, deviation 0.05).
        std::vector<double> r(41);
        // The odd values are negative, so the mean of 0.05 is reached only if magnitudes are used.
        for (int i = 0; i < 41; ++i) r[i] = (i % 2) ? -0.1 : 0.0;
        r[20] = 0.5;
        const auto p = est.findPeak(handCurve(true, r));
        EXPECT_EQ(p.lag, 0);
        // (0.5 - 0.05) / 0.05 = 9. The peak itself must stay out of the mean and deviation, or it
        // would lower its own score.
        EXPECT_NEAR(p.zScore, 9.0, 1e-5);
        EXPECT_NEAR(p.strength, (9.0 - 5.2) / 5.5, 1e-5);
        EXPECT_EQ(p.isolation, 1.0);
        EXPECT_NEAR(p.confidence, (9.0 - 5.2) / 5.5, 1e-5);
    }
}

// A curve whose sums do not fit its maximum lag, or whose lag is negative, must give the default
// peak (lag 0, no confidence, sign 1) without reading past the sums.
TEST(DelayEstimatorPeak, MalformedCurvesGiveDefaultPeak) {
    DelayEstimator est(64, 10);
    CorrelationCurve shortCurve = handCurve(false, std::vector<double>(21, 0.2));
    shortCurve.maxLag = 11;  // needs 23 sums
    const auto p = est.findPeak(shortCurve);
    EXPECT_EQ(p.lag, 0);
    EXPECT_EQ(p.confidence, 0.0);
    CorrelationCurve negative;
    negative.maxLag = -1;
    EXPECT_EQ(est.findPeak(negative).sign, 1);
}

TEST(CorrelationCurveTest, RhoNormalisation) {
    // Plain: lags with energy at most 1e-9 of the largest read 0; values are clamped.
    CorrelationCurve c;
    c.maxLag = 1;
    // Sums are divided by the root of norm times energy: 0.5 / 1 = 0.5, and 3 / 2 = 1.5 is clamped
    // to 1. The third energy, 4e-9, sits exactly on the limit for a largest energy of 4, so its
    // lag reads 0.
    c.sums = {0.5, 3.0, -0.2};
    c.targetEnergy = {1.0, 4.0, 4e-9};
    c.norm = 1.0;
    EXPECT_EQ(c.rho(), (std::vector<float>{0.5f, 1.0f, 0.0f}));
    c.norm = 0.0;
    EXPECT_EQ(c.rho(), std::vector<float>(3, 0.0f));

    CorrelationCurve w;
    w.maxLag = 1;
    w.gccWeighted = true;
    // Divided by norm alone: 0.25, -1.5 clamped to -1, and 0.125.
    w.sums = {0.5, -3.0, 0.25};
    w.norm = 2.0;
    EXPECT_EQ(w.rho(), (std::vector<float>{0.25f, -1.0f, 0.125f}));
    // A norm this small counts as silence, although dividing by it would still give finite
    // numbers.
    w.norm = 1e-19;
    EXPECT_EQ(w.rho(), std::vector<float>(3, 0.0f));
}

// The weight scales the sums only; energies and norm are added as they are. A curve added with
// weight 2 therefore moves the peak's shape and height but not the normaliser.
TEST(CorrelationCurveTest, AccumulateWeightsSumsOnly) {
    CorrelationCurve a;
    a.maxLag = 1;
    a.sums = {1.0, 2.0, 3.0};
    a.targetEnergy = {4.0, 5.0, 6.0};
    a.norm = 7.0;
    a.refEnergy = 8.0;

    // An empty total takes its lag range and kind from the first curve added to it.
    CorrelationCurve total;
    total.accumulate(a, 2);
    EXPECT_EQ(total.maxLag, 1);
    EXPECT_FALSE(total.gccWeighted);
    EXPECT_EQ(total.sums, (std::vector<double>{2.0, 4.0, 6.0}));
    EXPECT_EQ(total.targetEnergy, a.targetEnergy);
    EXPECT_EQ(total.norm, 7.0);
    EXPECT_EQ(total.refEnergy, 8.0);

    total.accumulate(a, 3);
    // Weights 2 and 3 give five times the sums, while the energies, norm and reference energy
    // below are only doubled.
    EXPECT_EQ(total.sums, (std::vector<double>{5.0, 10.0, 15.0}));
    EXPECT_EQ(total.targetEnergy, (std::vector<double>{8.0, 10.0, 12.0}));
    EXPECT_EQ(total.norm, 14.0);
    EXPECT_EQ(total.refEnergy, 16.0);
}

TEST(DecidePolarity, Table) {
    // Each vote is a weight and a sign. Weights 1 against and 3 for give (3 - 1) / 4 = 0.5, below
    // the threshold of 0.8 and so low; 2 against and 1 for give -1/3, whose size passes 0.3. With
    // no votes the sign of the fallback decides and the consistency is 1.
    const struct {
        double fallback;
        std::vector<vt::PolarityVote> votes;
        double threshold;
        int polarity;
        double consistency;
        bool low;
    } rows[] = {
        {0.2, {}, 0.8, 1, 1.0, false},
        {-0.2, {}, 0.8, -1, 1.0, false},
        {0.2, {{1.0, -1}, {3.0, 1}}, 0.8, 1, 0.5, true},
        {1.0, {{2.0, -1}, {1.0, 1}}, 0.3, -1, 1.0 / 3.0, false},
        {-1.0, {{0.0, 1}, {0.0, 1}}, 0.8, -1, 1.0, false},  // weightless votes: the fallback
        {-1.0, {{1.0, 1}, {1.0, -1}}, 0.1, 1, 0.0, true},   // a tie counts as +1
    };
    for (const auto& row : rows) {
        const auto d = vt::decidePolarity(row.fallback, row.votes, row.threshold);
        EXPECT_EQ(d.polarity, row.polarity);
        EXPECT_DOUBLE_EQ(d.consistency, row.consistency);
        EXPECT_EQ(d.lowConsistency, row.low);
    }
}

// Output i is the polarity times s[i + delay] where i + delay is in the valid range, and 0
// elsewhere. With delay -3 and range [2, 6), output 5 reads s[2] = 3 and output 9 would read s[6],
// so it is 0. The length stays that of the input, even when the delay of 20 moves everything out.
TEST(ShiftForAnalysis, Table) {
    const std::vector<float> s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const struct {
        long long delay;
        int polarity;
        long long validStart, validEnd;
        std::vector<float> expected;
    } rows[] = {
        {2, -1, 0, 10, {-3, -4, -5, -6, -7, -8, -9, -10, 0, 0}},
        {-3, 1, 2, 6, {0, 0, 0, 0, 0, 3, 4, 5, 6, 0}},
        {0, 1, -5, 100, s},
        {20, 1, 0, 10, std::vector<float>(10, 0.0f)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vt::shiftForAnalysis(s, row.delay, row.polarity, row.validStart, row.validEnd), row.expected)
            << "delay " << row.delay;
    // Empty input gives empty output, even with a valid range that is not empty.
    EXPECT_TRUE(vt::shiftForAnalysis({}, 3, -1, 0, 10).empty());
}

}  // namespace
