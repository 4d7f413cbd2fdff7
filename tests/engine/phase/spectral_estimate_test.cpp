// The cross-spectrum estimate of a time-aligned pair: phase, coherence, weights and
// frame gates on pairs whose relation is known exactly, the weighted misfit and the
// logarithmic band summary.
#include "phase/spectral_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRate = 48000;
constexpr int kN = 4096;

double wrap(double a) { return std::remainder(a, 2.0 * kPi); }

AnalysisOptions defaults() { return AnalysisOptions{}; }

// Frames a region of `length` samples yields at hop N/2.
int framesFor(long long length, int n) {
    int count = 0;
    for (long long s = 0; s + n <= length; s += n / 2) ++count;
    return count;
}

TEST(PhaseFftSize, PowerOfTwoNearestToEightyFiveMilliseconds) {
    const struct {
        double rate;
        int size;
    } rows[] = {{8000, 512},   {16000, 1024}, {22050, 2048}, {32000, 2048},   {44100, 4096},
                {48000, 4096}, {88200, 8192}, {96000, 8192}, {176400, 16384}, {192000, 16384},
                {2000, 256},   {100, 256},    {0, 256},      {-48000, 256},   {std::nan(""), 256}};
    for (const auto& row : rows) EXPECT_EQ(phaseFftSize(row.rate), row.size) << row.rate;
}

TEST(SpectralEstimate, IdenticalPairHasZeroPhaseFullCoherenceAndPriorWeights) {
    const auto x = testing::whiteNoise(48000 * 2, 1);
    const SpectralEstimate est = estimateSpectrum(x, x, {0, 2 * 48000, kRate}, defaults(), {});
    EXPECT_EQ(est.fftSize, static_cast<unsigned>(kN));
    EXPECT_EQ(est.frames, framesFor(2 * 48000, kN));
    EXPECT_EQ(est.loHz, 80.0);
    EXPECT_EQ(est.hiHz, 18000.0);
    // Bins from ceil(80 N / fs) = 7 to floor(18000 N / fs) = 1536.
    ASSERT_EQ(est.freqHz.size(), 1536u - 7u + 1u);
    EXPECT_DOUBLE_EQ(est.freqHz.front(), 7 * kRate / kN);
    EXPECT_DOUBLE_EQ(est.omega.back(), 2 * kPi * 1536 / kN);
    for (size_t i = 0; i < est.freqHz.size(); ++i) {
        EXPECT_NEAR(est.phase[i], 0.0, 1e-9);
        EXPECT_NEAR(est.coherence[i], 1.0, 1e-9);
        EXPECT_DOUBLE_EQ(est.refPower[i], est.tgtPower[i]);
        const double f = est.freqHz[i];
        // Above the knee the weight falls as loHz / f; at the knee it has reached the full prior.
        if (f >= 180) {
            EXPECT_NEAR(est.weight[i] * f, 80.0, 1e-6) << f;
        }
        if (f < 180) {
            EXPECT_LT(est.weight[i], 80.0 / 180.0);
        }
    }
    // The ramp starts at a quarter of the prior at loHz (bin 7 lies just above 80 Hz).
    EXPECT_NEAR(est.weight.front(), 0.25 * 80.0 / 180.0, 0.01);
    EXPECT_NEAR(est.validWeightFraction, 1.0, 1e-12);
    double total = 0.0;
    for (double w : est.weight) total += w;
    EXPECT_NEAR(est.totalWeight, total, 1e-9);
    EXPECT_EQ(weightedError(est, PhaseParams{}), 0.0);
}

struct DelayCase {
    double delay;
    bool shiftedEntry;  // read the target back at the delay instead of measuring it
    int polarity;       // of the target
};

class DelayedPair : public ::testing::TestWithParam<DelayCase> {};

// Target = reference delayed (and possibly inverted): the measured phase is +omega * D,
// or what remains after the shifted entry reads the target back.
TEST_P(DelayedPair, PhaseFollowsTheDelay) {
    const DelayCase c = GetParam();
    const auto ref = testing::whiteNoise(48000 * 2, 7);
    const auto tgt = testing::scaled(testing::delayed(ref, c.delay), static_cast<float>(c.polarity));
    const long long start = 200, end = 2 * 48000 - 200;
    const SpectralEstimate est =
        c.shiftedEntry ? estimateSpectrumShifted(ref, tgt, c.delay, c.polarity, {start, end, kRate}, defaults(), {})
                       : estimateSpectrum(ref, tgt, {start, end, kRate}, defaults(), {});
    EXPECT_EQ(est.frames, framesFor(end - start, kN));
    const double remaining = c.shiftedEntry ? 0.0 : c.delay;
    const double invert = !c.shiftedEntry && c.polarity < 0 ? kPi : 0.0;
    int checked = 0;
    for (size_t i = 0; i < est.freqHz.size(); ++i) {
        if (est.freqHz[i] > 16000) break;  // the short interpolator rolls off near the top
        ASSERT_GT(est.weight[i], 0.0) << est.freqHz[i];
        EXPECT_GT(est.coherence[i], 0.97) << est.freqHz[i];
        EXPECT_NEAR(wrap(est.phase[i] - est.omega[i] * remaining - invert), 0.0, 0.06) << est.freqHz[i];
        ++checked;
    }
    EXPECT_GT(checked, 1000);

    PhaseParams shift;
    shift.enabled = true;
    shift.bulkShift = static_cast<int>(std::lround(remaining));
    const double explained = weightedError(est, shift);
    if (remaining == std::round(remaining) && invert == 0.0) {
        EXPECT_LT(explained, 1e-3);
    }
    // A one-sample error in the shift is plainly visible.
    shift.bulkShift += 1;
    EXPECT_GT(weightedError(est, shift), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Cases, DelayedPair,
                         ::testing::Values(DelayCase{37.0, false, 1}, DelayCase{12.3, false, 1},
                                           DelayCase{37.0, false, -1}, DelayCase{37.4, true, 1},
                                           DelayCase{-21.7, true, -1}, DelayCase{5.0, true, 1}));

TEST(SpectralEstimate, InvertedPairHasPhasePi) {
    const auto x = testing::whiteNoise(48000, 3);
    const SpectralEstimate est = estimateSpectrum(x, testing::scaled(x, -1.0f), {0, 48000, kRate}, defaults(), {});
    ASSERT_FALSE(est.phase.empty());
    for (size_t i = 0; i < est.phase.size(); ++i) {
        EXPECT_NEAR(std::abs(est.phase[i]), kPi, 1e-9);
        EXPECT_NEAR(est.coherence[i], 1.0, 1e-9);
    }
    EXPECT_NEAR(weightedError(est, PhaseParams{}), 2.0, 1e-9);
}

TEST(SpectralEstimate, ShortRegionAndSingleFrame) {
    const auto x = testing::whiteNoise(48000, 4);
    const SpectralEstimate none = estimateSpectrum(x, x, {100, 100 + kN - 1, kRate}, defaults(), {});
    EXPECT_EQ(none.frames, 0);
    EXPECT_TRUE(none.freqHz.empty() && none.phase.empty() && none.weight.empty());
    EXPECT_EQ(none.totalWeight, 0.0);
    EXPECT_EQ(none.validWeightFraction, 0.0);
    EXPECT_EQ(weightedError(none, PhaseParams{}), 0.0);

    const SpectralEstimate one = estimateSpectrum(x, testing::delayed(x, 3.0), {100, 100 + kN, kRate}, defaults(), {});
    EXPECT_EQ(one.frames, 1);
    ASSERT_FALSE(one.freqHz.empty());
    for (size_t i = 0; i < one.freqHz.size(); ++i) {
        EXPECT_NEAR(one.coherence[i], 1.0, 1e-9);  // a single frame is always coherent
        EXPECT_EQ(one.weight[i], 0.0);
    }
    EXPECT_EQ(one.totalWeight, 0.0);
    EXPECT_EQ(one.validWeightFraction, 0.0);
}

TEST(SpectralEstimate, FramesCrossingBoundariesOrQuietAreLeftOut) {
    const long long len = 48000 * 2;
    const auto ref = testing::whiteNoise(len, 5);
    // Frames [s, s + N) with s < b < s + N are skipped; touching a boundary is fine.
    const std::vector<long long> boundaries = {30000, 2048 * 10};
    int expected = 0;
    for (long long s = 0; s + kN <= len; s += kN / 2)
        if (!(s < 30000 && 30000 < s + kN) && !(s < 20480 && 20480 < s + kN)) ++expected;
    EXPECT_EQ(estimateSpectrum(ref, ref, {0, len, kRate}, defaults(), boundaries).frames, expected);

    // Silence from 60000 on in the target, before 30000 in the reference: a frame holding
    // even a few loud samples is well within 40 dB of the loudest, a silent one is not.
    auto quietTail = ref;
    std::fill(quietTail.begin() + 60000, quietTail.end(), 0.0f);
    auto quietHead = ref;
    std::fill(quietHead.begin(), quietHead.begin() + 30000, 0.0f);
    int tailFrames = 0, headFrames = 0;
    for (long long s = 0; s + kN <= len; s += kN / 2) {
        tailFrames += s < 60000;
        headFrames += s + kN > 30000;
    }
    EXPECT_EQ(estimateSpectrum(ref, quietTail, {0, len, kRate}, defaults(), {}).frames, tailFrames);
    EXPECT_EQ(estimateSpectrum(quietHead, ref, {0, len, kRate}, defaults(), {}).frames, headFrames);
    EXPECT_EQ(estimateSpectrum(quietHead, quietTail, {0, len, kRate}, defaults(), {}).frames,
              tailFrames + headFrames - framesFor(len, kN));
}

TEST(SpectralEstimate, BandLimits) {
    const auto x = testing::whiteNoise(48000, 8);
    AnalysisOptions o;
    o.phaseHiHz = 30000;  // above 0.45 fs
    o.phaseLoHz = 0;
    const SpectralEstimate est = estimateSpectrum(x, x, {0, 48000, kRate}, o, {});
    EXPECT_DOUBLE_EQ(est.hiHz, 0.45 * kRate);
    EXPECT_EQ(est.loHz, 0.0);
    ASSERT_FALSE(est.freqHz.empty());
    EXPECT_DOUBLE_EQ(est.freqHz.front(), kRate / kN);  // bin 1, never DC
    EXPECT_DOUBLE_EQ(est.freqHz.back(), std::floor(0.45 * kN) * kRate / kN);
    // Limits beyond the bins leave nothing.
    o.phaseLoHz = 20000;
    o.phaseHiHz = 18000;
    EXPECT_TRUE(estimateSpectrum(x, x, {0, 48000, kRate}, o, {}).freqHz.empty());
}

// A hand-made estimate with known bins for the band summary and the misfit.
SpectralEstimate synthetic(const std::vector<double>& freqs) {
    SpectralEstimate est;
    est.sampleRate = kRate;
    est.fftSize = kN;
    est.frames = 10;
    est.loHz = 100;
    est.hiHz = 10000;
    for (double f : freqs) {
        est.freqHz.push_back(f);
        est.omega.push_back(2 * kPi * f / kRate);
        est.phase.push_back(0.0);
        est.coherence.push_back(1.0);
        est.weight.push_back(1.0);
        est.refPower.push_back(1.0);
        est.tgtPower.push_back(1.0);
    }
    est.totalWeight = static_cast<double>(freqs.size());
    return est;
}

TEST(BandSummaries, LogSpacedEdgesAndPerBandFigures) {
    // Bins: two in band 0 (one exactly on the lower edge), none in band 1, two in band 2,
    // one at hiHz (belongs to no band, the last band is open above).
    SpectralEstimate est = synthetic({100.0, 300.0, 2500.0, 9000.0, 10000.0});
    est.refPower = {1.0, 3.0, 10.0, 1000.0, 5.0};
    est.coherence = {0.9, 0.5, 0.8, 0.6, 1.0};
    est.phase = {0.3, 0.5, 2.0, -2.0, 1.0};
    est.weight = {1.0, 0.0, 2.0, 2.0, 1.0};  // bin 1 unweighted: it only breaks a tie
    const auto bands = bandSummaries(est, 3);
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_DOUBLE_EQ(bands[0].loHz, 100.0);
    EXPECT_NEAR(bands[0].hiHz, 464.1588833612779, 1e-9);
    EXPECT_NEAR(bands[1].hiHz, 2154.4346900318847, 1e-9);
    EXPECT_NEAR(bands[2].hiHz, 10000.0, 1e-9);
    EXPECT_DOUBLE_EQ(bands[1].loHz, bands[0].hiHz);

    EXPECT_NEAR(bands[0].energyDb, 10 * std::log10(2.0), 1e-12);
    EXPECT_NEAR(bands[0].coherence, 0.7, 1e-12);
    const double unweighted = 1e-9 * 0.5;
    EXPECT_NEAR(bands[0].phaseRad,
                std::atan2(std::sin(0.3) + unweighted * std::sin(0.5), std::cos(0.3) + unweighted * std::cos(0.5)),
                1e-12);
    EXPECT_EQ(bands[1].energyDb, -200.0);
    EXPECT_EQ(bands[1].coherence, 0.0);
    EXPECT_EQ(bands[1].phaseRad, 0.0);
    EXPECT_NEAR(bands[2].energyDb, 10 * std::log10(505.0), 1e-12);
    EXPECT_NEAR(bands[2].coherence, 0.7, 1e-12);
    // Phasors at +2 and -2 rad with equal weights point to pi.
    EXPECT_NEAR(std::abs(bands[2].phaseRad), kPi, 1e-12);

    EXPECT_TRUE(bandSummaries(est, 0).empty());
    EXPECT_TRUE(bandSummaries(est, -3).empty());
    EXPECT_TRUE(bandSummaries(SpectralEstimate{}, 3).empty());
    SpectralEstimate noLow = est;
    noLow.loHz = 0.0;  // log spacing from 0 Hz is undefined
    EXPECT_TRUE(bandSummaries(noLow, 3).empty());
}

TEST(WeightedError, CompensatorPhaseAgainstMeasuredPhase) {
    SpectralEstimate est = synthetic({500.0, 1000.0, 4000.0});
    PhaseParams comp;
    comp.enabled = true;
    comp.bulkShift = 2;
    comp.sections = {{0.6, 900.0, -1}};
    // Measured = model + 2 pi k on two bins, off by 0.4 rad on the third (weight 2).
    est.weight = {1.0, 0.0, 2.0};
    std::vector<double> model;
    for (double w : est.omega) {
        double m = comp.bulkShift * w;
        m -= -2.0 * std::atan2(2 * 0.6 * std::cos(2 * kPi * 900 / kRate) * std::sin(w) - 0.36 * std::sin(2 * w),
                               1 - 2 * 0.6 * std::cos(2 * kPi * 900 / kRate) * std::cos(w) + 0.36 * std::cos(2 * w)) +
             -2.0 * w;
        model.push_back(m);
    }
    est.phase = {model[0] + 2 * kPi, model[1] + 1.0, model[2] - 4 * kPi + 0.4};
    EXPECT_NEAR(weightedError(est, comp), 2.0 * (1 - std::cos(0.4)) / 3.0, 1e-12);
    // A disabled compensator counts as no correction at all, whatever it holds.
    PhaseParams off = comp;
    off.enabled = false;
    const double none = (1 * (1 - std::cos(est.phase[0])) + 2 * (1 - std::cos(est.phase[2]))) / 3.0;
    EXPECT_NEAR(weightedError(est, off), none, 1e-12);
    // Weights from a separate list: only bin 1, where the model is off by 1 rad.
    EXPECT_NEAR(weightedError(est, {0.0, 5.0, 0.0}, comp), 1 - std::cos(1.0), 1e-12);
    EXPECT_EQ(weightedError(est, {0.0, 0.0, 0.0}, comp), 0.0);
}

}  // namespace
}  // namespace vt
