/*
 * Checks the steps that prepare audio for analysis: folding channels to mono, window and level
 * helpers, clipping and silence tests, and a band-pass that runs forwards and backwards to leave
 * phase unchanged. Variants that process two signals at once or use a worker pool must return
 * exactly what the plain calls return, so those comparisons use equality, not tolerances. The
 * band-pass is judged by measuring sines before and after it, through small helpers for RMS level
 * and zero crossings.
 */
#include "dsp/signal_conditioning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include "parallel/worker_pool.h"
#include "support/test_signals.h"

namespace vt::pre {
namespace {

// The phase is in radians, and each sample is computed from its own index, so rounding does not
// build up over long signals.
std::vector<float> sine(long long n, double sampleRate, double hz, double amplitude = 0.5, double phase = 0.0) {
    std::vector<float> x(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sampleRate + phase));
    return x;
}

// Covers [from, to); to must be greater than from, or the unsigned difference gives a zero or huge
// divisor.
double rmsOver(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Upward zero crossings of x in [from, to), located by linear interpolation.
std::vector<double> upCrossings(const std::vector<float>& x, size_t from, size_t to) {
    std::vector<double> z;
    // Samples -0.25 and 0.75 give i + (-0.25 / -1.0), that is i + 0.25. The strict test on one
    // side only means a sample of exactly zero is counted once, and the divisor is never zero.
    for (size_t i = from; i + 1 < to; ++i)
        if (x[i] < 0.0f && x[i + 1] >= 0.0f) z.push_back(static_cast<double>(i) + x[i] / (x[i] - x[i + 1]));
    return z;
}

// The text stops right before the channel number, which the test appends counted from 1.
const std::string kWarningHead = "声道求和能量比单声道平均低 20 dB 以上（疑似声道间反相），改用能量最大的第 ";

// ---------------------------------------------------------------- analysisMono

TEST(AnalysisMono, CancellingChannelsFallBackToTheLoudest) {
    const auto left = testing::whiteNoise(1000, 7);
    struct Row {
        float rightGain;
        size_t expectedChannel;
    };
    // With gain -1 the mix is zero and the equal energies go to channel 0. With -1.05 the mix is
    // 0.025 of the left channel, about 32 dB down, and the second channel is louder; with -0.95
    // the first one is.
    for (const Row row : {Row{-1.0f, 0}, Row{-1.05f, 1}, Row{-0.95f, 0}}) {
        SCOPED_TRACE(row.rightGain);
        AudioBuffer audio{{left, testing::scaled(left, row.rightGain)}};
        // The existing entry shows that warnings are appended to the caller's list and do not
        // replace it.
        std::vector<std::string> warnings{"earlier"};
        const auto mono = analysisMono(audio, &warnings);
        EXPECT_EQ(mono, audio.channels[row.expectedChannel]);
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0], "earlier");
        EXPECT_EQ(warnings[1], kWarningHead + std::to_string(row.expectedChannel + 1) + " 声道做分析");
        EXPECT_EQ(analysisMono(audio, nullptr), mono);  // null warnings are allowed
    }
}

TEST(AnalysisMono, MixesWithoutWarning) {
    const auto a = testing::whiteNoise(500, 1);
    const auto b = testing::whiteNoise(500, 2);
    std::vector<std::string> warnings;

    EXPECT_TRUE(analysisMono(AudioBuffer{}, &warnings).empty());
    EXPECT_EQ(analysisMono(AudioBuffer{{a}}, &warnings), a);
    EXPECT_EQ(analysisMono(AudioBuffer{{a, a}}, &warnings), a);  // equal channels: the channel itself

    const auto silent =
        analysisMono(AudioBuffer{{std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)}}, &warnings);
    // Silence has a zero mix too, but must not be reported as cancellation; the empty warning list
    // is checked at the end.
    EXPECT_EQ(silent, std::vector<float>(64, 0.0f));

    const auto three = analysisMono(AudioBuffer{{a, b, a}}, &warnings);
    ASSERT_EQ(three.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(three[i], (2.0 * a[i] + b[i]) / 3.0, 1e-6);
    EXPECT_TRUE(warnings.empty());
}

TEST(AnalysisMono, UnequalChannelsFollowChannelZero) {
    const auto a = testing::whiteNoise(300, 3);
    const auto b = testing::whiteNoise(100, 4);  // shorter: nothing past its end
    const auto longer = testing::whiteNoise(900, 5);
    const auto mix = analysisMono(AudioBuffer{{a, b}}, nullptr);
    ASSERT_EQ(mix.size(), a.size());
    // Past the end of the shorter channel the divisor is still the channel count, so sample 150 is
    // a[150] * 0.5, not a[150].
    for (size_t i = 0; i < a.size(); ++i) EXPECT_FLOAT_EQ(mix[i], a[i] * 0.5f + (i < b.size() ? b[i] * 0.5f : 0.0f));
    // A longer second channel is cut to channel 0's length: 100 samples here, not 900.
    EXPECT_EQ(analysisMono(AudioBuffer{{b, longer}}, nullptr).size(), b.size());
}

// On a pool the fold is made in parts, beside the channels' energies: the same samples
// and the same choice, for mixes longer than a part and channels of unequal length.
TEST(AnalysisMono, FoldsTheSameOnAPool) {
    WorkerPool pool(4);
    // This is 525065 samples, while b has 225065 and runs out before the first 2^18 samples are
    // over.
    const long long n = (1LL << 18) * 2 + 777;
    const auto a = testing::whiteNoise(n, 8);
    const auto b = testing::whiteNoise(n - 300000, 9);
    const AudioBuffer inputs[] = {AudioBuffer{{a, b, testing::scaled(a, 0.5f)}},
                                  AudioBuffer{{a, testing::scaled(a, -1.02f)}}};  // cancelling: the loudest
    // The warnings are compared as well as the samples, since the second input takes the fallback:
    // gain -1.02 leaves a mix about 40 dB down.
    for (const AudioBuffer& audio : inputs) {
        std::vector<std::string> alone, shared;
        EXPECT_EQ(analysisMono(audio, &shared, &pool), analysisMono(audio, &alone));
        EXPECT_EQ(shared, alone);
    }
}

// ---------------------------------------------------------------- scalar helpers

TEST(Hann, PointsAndSymmetry) {
    EXPECT_TRUE(hann(0).empty());
    EXPECT_TRUE(hann(-3).empty());
    // A single point is a case of its own, because a symmetric window divides by n - 1.
    EXPECT_EQ(hann(1), std::vector<float>({1.0f}));
    EXPECT_EQ(hann(3), std::vector<float>({0.0f, 1.0f, 0.0f}));
    // The window is symmetric with both ends at zero: point 1 of 5 is 0.5 - 0.5 cos(2 pi / 4) =
    // 0.5. Dividing by n instead of n - 1 would leave the last point above zero.
    const auto w5 = hann(5);
    ASSERT_EQ(w5.size(), 5u);
    EXPECT_FLOAT_EQ(w5[1], 0.5f);
    EXPECT_FLOAT_EQ(w5[3], 0.5f);
    const auto w = hann(1024);
    EXPECT_EQ(w.front(), 0.0f);
    EXPECT_NEAR(w.back(), 0.0f, 1e-7);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], w[w.size() - 1 - i], 1e-6);
}

TEST(Levels, MeanRmsAndDecibels) {
    const std::vector<float> x = {1.0f, 2.0f, 3.0f, 6.0f};
    EXPECT_DOUBLE_EQ(mean(x.data(), 4), 3.0);
    EXPECT_EQ(mean(x.data(), 0), 0.0);
    EXPECT_EQ(mean(x.data(), -1), 0.0);
    // The deviations from the mean 3 are -2, -1, 0 and 3, so the mean square is 14 / 4 = 3.5.
    EXPECT_DOUBLE_EQ(rmsNoDc(x.data(), 4), std::sqrt((4.0 + 1.0 + 0.0 + 9.0) / 4.0));
    EXPECT_EQ(rmsNoDc(x.data(), 0), 0.0);

    // A whole number of sine periods on a DC offset: the RMS is amplitude / sqrt 2.
    auto s = sine(4800, 48000.0, 100.0, 0.4);
    // 100 Hz at 48000 Hz is 480 samples a period, so 4800 samples hold exactly ten and the sine's
    // own mean vanishes.
    for (float& v : s) v += 0.25f;
    EXPECT_NEAR(rmsNoDc(s.data(), 4800), 0.4 / std::sqrt(2.0), 1e-6);

    struct Row {
        double x, db;
    };
    // Levels are 20 log10(x) with a floor at 1e-12, so zero and negative values give -240 instead
    // of an infinity or NaN.
    for (const Row r :
         {Row{1.0, 0.0}, Row{0.0, -240.0}, Row{1e-12, -240.0}, Row{-1.0, -240.0}, Row{0.1, -20.0}, Row{10.0, 20.0}})
        EXPECT_NEAR(toDb(r.x), r.db, 1e-12) << r.x;
}

TEST(Levels, PairsGiveEachListTheBitsItGetsAlone) {
    // Lengths either side of whole quads, equal and unequal, and empty lists.
    const auto a = testing::whiteNoise(40, 5), b = testing::whiteNoise(40, 6);
    // A negative length stands for an empty list, as in the single-list functions.
    const std::pair<long long, long long> lengths[] = {{0, 0}, {1, 0},   {0, 3},   {4, 4},   {5, 7},
                                                       {8, 3}, {13, 37}, {37, 13}, {40, 40}, {-1, 6}};
    for (const auto& [na, nb] : lengths) {
        SCOPED_TRACE(::testing::Message() << na << " " << nb);
        const auto [ma, mb] = meanPair(a.data(), na, b.data(), nb);
        EXPECT_EQ(ma, mean(a.data(), na));
        EXPECT_EQ(mb, mean(b.data(), nb));
        const RmsPair r = rmsNoDcPair(a.data(), na, b.data(), nb);
        // The third argument of rmsNoDc receives the mean, which the pair version returns beside
        // each RMS.
        double aloneA = 0.0, aloneB = 0.0;
        EXPECT_EQ(r.rmsA, rmsNoDc(a.data(), na, aloneA));
        EXPECT_EQ(r.rmsB, rmsNoDc(b.data(), nb, aloneB));
        EXPECT_EQ(r.meanA, aloneA);
        EXPECT_EQ(r.meanB, aloneB);
    }
}

TEST(ClipFraction, CountsOverAllChannels) {
    std::vector<float> a(10, 0.5f), b(10, 0.1f);
    a[3] = -1.0f;
    a[7] = -1.0f;
    const AudioBuffer audio{{a, b}};
    struct Row {
        long long start, end;
        double expected;
    };
    // Two of 20 samples are clipped, hence 0.1. Ranges are cut to the signal, the end is exclusive
    // (4..7 misses the mark at 7), and an empty range gives 0 rather than dividing by zero.
    for (const Row r : {Row{0, 10, 0.1}, Row{-5, 10, 0.1}, Row{0, 100, 0.1}, Row{3, 4, 0.5}, Row{4, 7, 0.0},
                        Row{5, 5, 0.0}, Row{20, 30, 0.0}})
        EXPECT_DOUBLE_EQ(clipFraction(audio, r.start, r.end), r.expected) << r.start << ".." << r.end;

    // 0.999 is clipped, a hair below in single precision is not; channels of different length.
    const AudioBuffer edge{{{0.999f, std::nextafter(0.999f, 0.0f)}, {0.0f, 0.0f, 0.0f, 0.0f}}};
    // One clipped sample out of 2 + 4: each channel adds only the samples it really has.
    EXPECT_DOUBLE_EQ(clipFraction(edge, 0, 4), 1.0 / 6.0);
    EXPECT_EQ(clipFraction(AudioBuffer{}, 0, 10), 0.0);
}

TEST(CrossesBoundary, StrictOnBothSides) {
    struct Row {
        std::vector<long long> boundaries;
        bool expected;
    };
    // A boundary equal to the start or the end does not count; one strictly inside is enough, and
    // the list need not be sorted.
    const std::vector<Row> rows = {{{100}, false}, {{200}, false}, {{150}, true}, {{}, false}, {{50, 250, 199}, true}};
    for (const auto& r : rows) EXPECT_EQ(crossesBoundary(100, 200, r.boundaries), r.expected);
}

TEST(Silence, LowEnergyAndFrameActivity) {
    const AnalysisOptions opt;  // -80 dB absolute, -40 dB relative
    const double atAbs = std::pow(10.0, opt.silenceAbsDb / 20.0);
    // -80 dB is an amplitude of 1e-4, and this value lies just under it, to test the strict
    // comparison.
    const double below = atAbs * (1.0 - 1e-9);

    EXPECT_TRUE(isLowEnergy(below, 0.0, opt));
    EXPECT_FALSE(isLowEnergy(0.001, 0.0, opt));  // no reference level: only the absolute test
    EXPECT_FALSE(isLowEnergy(0.001, -1.0, opt));
    // 40 dB below a reference of 0.1 is 0.001, so 0.0009 and 0.0011 fall on either side of it;
    // both are above the absolute limit.
    EXPECT_TRUE(isLowEnergy(0.0009, 0.1, opt));  // more than 40 dB below the reference
    EXPECT_FALSE(isLowEnergy(0.0011, 0.1, opt));

    // The threshold follows p90: 0.1 gives 0.001. Had it followed the maximum 0.5, it would be
    // 0.005 and the frame at 0.0011 would not be active.
    const EnvelopeStats typical{0.0, 0.1, 0.5};
    EXPECT_FALSE(isFrameActive(0.0009, typical, opt));
    EXPECT_TRUE(isFrameActive(0.0011, typical, opt));
    // Here the maximum 0.2 sets the threshold at 0.002, between the two levels tested.
    const EnvelopeStats quietP90{0.0, 1e-7, 0.2};  // p90 too small: the maximum is the typical level
    EXPECT_FALSE(isFrameActive(0.0019, quietP90, opt));
    EXPECT_TRUE(isFrameActive(0.0021, quietP90, opt));
    const EnvelopeStats empty{};
    EXPECT_TRUE(isFrameActive(atAbs, empty, opt));  // exactly on the threshold is active
    EXPECT_FALSE(isFrameActive(below, empty, opt));
}

TEST(EnvelopeStatsTest, InterpolatedPercentiles) {
    struct Row {
        std::vector<double> levels;
        double p15, p90, maxLevel;
    };
    // The rank is p * (count - 1), interpolated between neighbours: for five levels 0.15 * 4 = 0.6
    // gives 1 + 0.6 = 1.6, and 0.9 * 4 = 3.6 gives 4.6.
    const std::vector<Row> rows = {
        {{1, 2, 3, 4, 5}, 1.6, 4.6, 5},
        {{5, 3, 1, 4, 2}, 1.6, 4.6, 5},  // order does not matter
        {{0.25}, 0.25, 0.25, 0.25},
        {{}, 0, 0, 0},
    };
    for (const auto& r : rows) {
        const auto st = computeEnvelopeStats(r.levels);
        EXPECT_NEAR(st.p15, r.p15, 1e-12);
        EXPECT_NEAR(st.p90, r.p90, 1e-12);
        EXPECT_EQ(st.maxLevel, r.maxLevel);
    }
}

TEST(SoftenClipped, AttenuatesEachMarkedSampleOnce) {
    struct Row {
        std::vector<size_t> clipped;
        int radius;
        size_t lo, hi;  // expected attenuated range [lo, hi)
    };
    // A mark at c covers c - radius to c + radius inclusive, cut to the signal: 2 with radius 8
    // gives [0, 11). Marks 5 and 9 with radius 3 both cover 6 to 8, which must still be scaled by
    // 0.25 once, not twice. A negative radius changes nothing.
    const std::vector<Row> rows = {
        {{2}, 8, 0, 11},   {{19}, 8, 11, 20}, {{5, 9}, 3, 2, 13},  // overlapping marks merge
        {{10}, 0, 10, 11}, {{10}, -1, 0, 0},
    };
    for (const auto& r : rows) {
        std::vector<float> x(20, 0.5f);
        // Odd marks use a full-scale negative value and even ones the positive threshold itself,
        // so both signs and the exact limit are covered.
        for (size_t c : r.clipped) x[c] = c % 2 ? -1.0f : 0.999f;
        const auto before = x;
        softenClippedSamples(x, r.radius);
        for (size_t i = 0; i < x.size(); ++i) {
            const bool inside = i >= r.lo && i < r.hi;
            EXPECT_EQ(x[i], inside ? before[i] * 0.25f : before[i]) << "index " << i;
        }
    }
    std::vector<float> none = {0.998f, -0.998f, 0.0f};
    softenClippedSamples(none, 8);
    EXPECT_EQ(none, std::vector<float>({0.998f, -0.998f, 0.0f}));
    std::vector<float> empty;
    softenClippedSamples(empty, 8);
    EXPECT_TRUE(empty.empty());
}

// ---------------------------------------------------------------- zero-phase band-pass

TEST(ZeroPhaseBandpass, ShortOrDegenerateInputs) {
    const std::vector<float> five = {0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    EXPECT_EQ(zeroPhaseBandpass(five, 48000.0, 120.0, 6000.0), five);  // not even the mean is removed
    const auto noise = testing::whiteNoise(256, 9);
    // A sample rate of zero returns the input untouched, mean included.
    EXPECT_EQ(zeroPhaseBandpass(noise, 0.0, 120.0, 6000.0), noise);
    EXPECT_TRUE(zeroPhaseBandpass({}, 48000.0, 120.0, 6000.0).empty());

    // A constant is all mean, so nothing but rounding may remain, including near the ends.
    for (float v : zeroPhaseBandpass(std::vector<float>(100, 0.7f), 48000.0, 120.0, 6000.0))
        EXPECT_NEAR(v, 0.0f, 1e-6f);

    // No stage active: only the mean goes.
    auto y = zeroPhaseBandpass(noise, 48000.0, 0.0, 0.0);
    const double m = mean(noise.data(), 256);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], static_cast<float>(noise[i] - m));
}

TEST(ZeroPhaseBandpass, PairGivesEachSignalItsOwnSamples) {
    // Equal lengths, either one longer (the longer one's rest runs alone), and one too short to filter.
    const std::vector<std::pair<long long, long long>> lengths = {{5000, 5000}, {3000, 7001}, {7001, 3000}, {5, 900}};
    for (const auto& [na, nb] : lengths) {
        SCOPED_TRACE(std::to_string(na) + " and " + std::to_string(nb));
        auto a = testing::whiteNoise(na, 31);
        auto b = testing::whiteNoise(nb, 32);
        for (float& v : b) v += 0.1f;  // a mean of its own
        const auto [ya, yb] = zeroPhaseBandpassPair(a, b, 48000.0, 120.0, 6000.0);
        EXPECT_EQ(ya, zeroPhaseBandpass(a, 48000.0, 120.0, 6000.0));
        EXPECT_EQ(yb, zeroPhaseBandpass(b, 48000.0, 120.0, 6000.0));
    }
}

// The fields are filled by position in the table of cases; minDb and maxDb bound the measured
// gain, output over input.
struct GainCase {
    double sampleRate, loHz, hiHz, hz;
    double minDb, maxDb;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// GainCase; it names the failing case in readable form.
void PrintTo(const GainCase& c, std::ostream* os) {
    *os << c.hz << " Hz through " << c.loHz << ".." << c.hiHz << " Hz at " << c.sampleRate;
}

class BandpassGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(BandpassGain, MeasuredOnSines) {
    const auto& c = GetParam();
    // At least one second and at least 40 periods: 20 Hz at 48000 Hz gets two seconds, 96000
    // samples.
    const long long n = static_cast<long long>(std::max(1.0, 40.0 / c.hz) * c.sampleRate);
    const auto x = sine(n, c.sampleRate, c.hz, 0.5, 0.3);
    const auto y = zeroPhaseBandpass(x, c.sampleRate, c.loHz, c.hiHz);
    // Only the middle half is measured, which keeps the filter's behaviour near the signal's ends
    // out of the result.
    const size_t a = static_cast<size_t>(n / 4), b = static_cast<size_t>(3 * n / 4);
    const double db = 20.0 * std::log10(rmsOver(y, a, b) / rmsOver(x, a, b));
    EXPECT_GE(db, c.minDb);
    EXPECT_LE(db, c.maxDb);

    // Zero phase: where the sine still passes, its zero crossings stay put.
    if (db > -20.0) {
        // The output is searched 100 samples further on each side, so an input crossing near an
        // edge still finds its partner. The shortest signal has 8000 samples, so a - 100 cannot
        // wrap below zero.
        const auto zx = upCrossings(x, a, b), zy = upCrossings(y, a - 100, b + 100);
        ASSERT_FALSE(zx.empty());
        for (double z : zx) {
            // The crossings come out in ascending order, as the binary search needs. The nearest
            // one is either the first at or after z or the one before it; if there is none, the
            // infinity makes the check fail.
            const auto it = std::lower_bound(zy.begin(), zy.end(), z);
            double nearest = std::numeric_limits<double>::infinity();
            if (it != zy.end()) nearest = *it - z;
            if (it != zy.begin() && z - *(it - 1) < std::fabs(nearest)) nearest = *(it - 1) - z;
            EXPECT_NEAR(nearest, 0.0, 2e-3) << "crossing at " << z;
        }
    }
}

// Each stage runs twice, so a corner is at -6.02 dB.
INSTANTIATE_TEST_SUITE_P(
    Bands, BandpassGain,
    ::testing::Values(GainCase{48000, 120, 6000, 1000, -0.1, 0.05}, GainCase{48000, 120, 6000, 300, -0.3, 0.05},
                      GainCase{48000, 120, 6000, 120, -6.2, -5.85}, GainCase{48000, 120, 6000, 6000, -6.2, -5.85},
                      GainCase{48000, 120, 6000, 20, -300, -55}, GainCase{48000, 120, 6000, 15000, -300, -30},
                      GainCase{8000, 120, 3600, 3500, -0.1, 0.05},  // low-pass skipped at 0.45 fs
                      GainCase{48000, 1, 0, 5, -6.2, -5.85},        // corner held at 5 Hz
                      GainCase{48000, 0, 3, 10, -6.2, -5.85},       // corner held at 10 Hz
                      GainCase{48000, 20000, 0, 1000, -0.01, 0.01}  // high-pass skipped at 0.4 fs
                      ));

}  // namespace
}  // namespace vt::pre
