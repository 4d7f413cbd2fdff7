/*
 * Exercises the whole-buffer renderer from single channels up to complete analysis results. The
 * first tests call renderChannel or renderChannelCurve on noise or constant sources and compare
 * with plain indexing, the interpolator called directly, or a delayed copy of the source. The
 * later ones build a small set of tracks with a matching result and check samples, notes and
 * refusals. That result carries a version of the audio and a digest of its options, so a test that
 * edits either must renew the stamp before calling Render or expect a refusal. Default cross-fades
 * last 20 ms, 960 samples at 48 kHz.
 */
#include "render/track_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "dsp/fractional_delay.h"
#include "phase/allpass.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000.0;

// Output position n takes the source at n + whole + frac, so a positive shift moves the sound
// earlier: with whole = 5, output 500 is source sample 505.
AlignParams shiftParams(long long whole, double frac = 0.0, int polarity = 1) {
    AlignParams p;
    p.delaySamples = whole;
    p.fractionalDelay = frac;
    p.polarity = polarity;
    return p;
}

RenderOptions zeroPad() {
    RenderOptions o;
    o.edgeMode = EdgeMode::ZeroPad;
    return o;
}

// edgeMode keeps its default, which is UseHandles; protect chooses between a mirrored tail and
// plain zeros where the source ends.
RenderOptions handles(bool protect) {
    RenderOptions o;
    o.protectEdges = protect;
    return o;
}

// Root of the squared error over the squared reference on [from, to), so 2e-3 means an error about
// 54 dB below the signal. want must not be silent over that stretch, or the division has no
// meaning. Samples are widened to double before subtracting, which keeps small differences.
double relativeRmsError(const std::vector<float>& got, const std::vector<float>& want, size_t from, size_t to) {
    double e = 0.0, s = 0.0;
    for (size_t i = from; i < to; ++i) {
        e += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        s += double(want[i]) * want[i];
    }
    return std::sqrt(e / s);
}

// The end and the rate cannot trade places at a call: a rate where the end belongs, or
// a variable end where the rate belongs, does not compile.
template <class... A>
concept SpanFrom = requires(A... a) {
    // Braces refuse narrowing. For values that are not constants that covers double to long long
    // as well as long long to double, so the swapped order fails on both arguments. An integer
    // literal that a double can hold exactly still converts.
    ChannelSpan{a...};
};
static_assert(SpanFrom<long long, long long, double>);
static_assert(!SpanFrom<long long, double, long long>);

// ------------------------------------------------------------ hostile values

// Values a hand-edited result document or option record may carry: nothing may read
// outside the source, and the output must stay finite.
TEST(RenderRobustness, AbsurdValuesStaySafe) {
    const std::vector<float> src = testing::whiteNoise(3000, 40);
    auto finite = [](const std::vector<float>& x) {
        return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
    };

    // A huge delay reads nothing and counts every position.
    ChannelRenderStats stats;
    // Half of LLONG_MAX leaves room to add a position below 3000 without signed overflow, while
    // the read still lands far past the source.
    const std::vector<float> far =
        renderChannel(src, {{0, 3000, shiftParams(LLONG_MAX / 2, 0.3)}}, {0, 3000, kRate}, zeroPad(), &stats);
    EXPECT_TRUE(std::all_of(far.begin(), far.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(stats.outOfRangeSamples, 3000);

    // A region starting before the source: zero there, the source after.
    const std::vector<float> early =
        renderChannel(src, {{-100, 500, shiftParams(0, 0.5)}}, {-100, 500, kRate}, zeroPad(), nullptr);
    EXPECT_EQ(early[0], 0.0f);
    // The reference has samples 0 to 499 on offer: the source's start and the region's end. Adding
    // 100 turns a position into its place in the output, so -100 is index 0.
    for (long long n : {-100LL, -10LL, 0LL, 5LL, 200LL, 495LL})
        EXPECT_EQ(early[n + 100], FractionalDelay::shared()->read(src.data(), 0, 500, n + 0.5, false, 0)) << n;

    // Negative margin and NaN cross-fade act as none; polarity 0 keeps the signal.
    AlignParams p = shiftParams(4, 0.25, 0);
    p.phase.enabled = true;
    p.phase.sections = {{0.5, 2000.0, 1}};
    RenderOptions odd;
    odd.phaseMarginMs = -100.0;
    odd.crossfadeMs = std::nan("");
    RenderOptions none;
    none.phaseMarginMs = 0.0;
    none.crossfadeMs = 0.0;
    // The two segments touch at 1500, so the NaN cross-fade comes into use there, and the chain on
    // the first one brings in the negative margin.
    const std::vector<Segment> segs = {{0, 1500, p}, {1500, 3000, shiftParams(2)}};
    const std::vector<float> a = renderChannel(src, segs, {0, 3000, kRate}, odd, nullptr);
    EXPECT_TRUE(finite(a));
    EXPECT_EQ(a, renderChannel(src, segs, {0, 3000, kRate}, none, nullptr));
    AlignParams positive = p;
    positive.polarity = 1;
    EXPECT_EQ(renderChannel(src, {{0, 3000, p}}, {0, 3000, kRate}, none, nullptr),
              renderChannel(src, {{0, 3000, positive}}, {0, 3000, kRate}, none, nullptr));

    // Edge modes other than UseHandles behave as ZeroPad, as the boundary note says.
    RenderOptions two;
    // The shift of -29.5 used below makes the mode visible: positions 100 to 129 read before the
    // region, where handles would supply samples and zero padding does not.
    two.edgeMode = static_cast<EdgeMode>(2);
    EXPECT_EQ(renderChannel(src, {{100, 2000, shiftParams(-30, 0.5)}}, {100, 2000, kRate}, two, nullptr),
              renderChannel(src, {{100, 2000, shiftParams(-30, 0.5)}}, {100, 2000, kRate}, zeroPad(), nullptr));

    // A zero sample rate leaves the chain out rather than filling the block with NaN.
    EXPECT_TRUE(finite(renderChannel(src, {{0, 3000, p}}, {0, 3000, 0.0}, RenderOptions{}, nullptr)));
}

// ------------------------------------------------------------------ cross-fades

// A constant source read with +1 before and -1 after a boundary shows the fade directly.
TEST(RenderCrossfade, TouchingSegmentsFadeLinearlyAroundTheBoundary) {
    const std::vector<float> ones(10000, 1.0f);
    // Opposite polarities turn a weight w of the later segment into an output of 1 - 2w, so the
    // fade's slope can be read off the samples.
    const std::vector<Segment> segs = {{0, 5000, shiftParams(0, 0.0, 1)}, {5000, 10000, shiftParams(0, 0.0, -1)}};
    const std::vector<float> out = renderChannel(ones, segs, {0, 10000, kRate}, RenderOptions{}, nullptr);
    ASSERT_EQ(out.size(), 10000u);
    // 20 ms at 48 kHz: 960 samples, 480 either side of sample 5000.
    for (long long p : {0LL, 4000LL, 4519LL}) EXPECT_EQ(out[p], 1.0f) << p;
    for (long long p : {5480LL, 6000LL, 9999LL}) EXPECT_EQ(out[p], -1.0f) << p;
    // Weights are taken at sample centres: the fade covers 4520 to 5479, and position p has weight
    // (p - 4520 + 0.5) / 960. At 5000 that is about 0.5005, for an output near -0.00104.
    const double wIn = (480.0 + 0.5) / 960.0;  // weight of the later segment at the boundary
    EXPECT_NEAR(out[5000], (1.0 - wIn) - wIn, 1e-6);
    // Ends at 5478 because the check looks at p + 1. The steps into and out of the fade are half
    // as large and are left out: 4519 gives 1 and 4520 gives 1 - 1/960.
    for (long long p = 4520; p < 5479; ++p) EXPECT_NEAR(out[p + 1] - out[p], -2.0 / 960.0, 1e-6) << p;
}

struct JoinCase {
    // Doubles as the suffix of the test's name, so it has to be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    std::vector<std::pair<long long, long long>> spans;
    // Lets a failing case print its name, where the framework would otherwise dump the object's
    // bytes.
    friend std::ostream& operator<<(std::ostream& os, const JoinCase& c) { return os << c.name; }
};

class RenderJoinTest : public ::testing::TestWithParam<JoinCase> {};

// Whatever the segment lengths, the weights at every position sum to 1: a constant source
// read by segments of different delays comes out constant.
TEST_P(RenderJoinTest, WeightsSumToOne) {
    // The source runs 2000 samples past the last segment, so with handles the shifted reads find a
    // 1 at the end too. With zero padding the last few positions read past 4000; the check stops
    // at 3000, well before them.
    const std::vector<float> ones(6000, 1.0f);
    std::vector<Segment> segs;
    long long d = 1;
    // Delays count up from 1 and stay positive, so reads at the region's start fall inside it
    // under zero padding as well.
    for (auto [a, b] : GetParam().spans) segs.push_back({a, b, shiftParams(d++)});
    for (const RenderOptions& o : {RenderOptions{}, zeroPad()}) {
        const std::vector<float> out = renderChannel(ones, segs, {0, 4000, kRate}, o, nullptr);
        ASSERT_EQ(out.size(), 4000u);
        for (size_t p = 0; p < 3000; ++p) ASSERT_NEAR(out[p], 1.0f, 1e-6) << "position " << p;
    }
}

// A fade takes 480 samples on both sides of a join, so the middle segments of 10, 300, 100 and 1
// samples are shorter than one fade and neighbouring fades overlap. Weights worked out join by
// join could then miss or double a share. Empty segments have to drop out without leaving a hole.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RenderJoinTest,
    ::testing::Values(JoinCase{"two", {{0, 2000}, {2000, 4000}}},
                      JoinCase{"shortMiddle", {{0, 2000}, {2000, 2010}, {2010, 4000}}},
                      JoinCase{"emptyMiddle", {{0, 2000}, {2000, 2000}, {2000, 4000}}},
                      JoinCase{"emptyFirst", {{0, 0}, {0, 4000}}},
                      JoinCase{"manyShort", {{0, 1000}, {1000, 1300}, {1300, 1400}, {1400, 1401}, {1401, 4000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderCrossfade, GapsStaySilent) {
    const std::vector<float> ones(4000, 1.0f);
    // The fades reach 480 samples into the gap, up to 1479 and from 2520, and leave silence
    // between them; 500 and 3700 lie clear of both.
    const std::vector<Segment> segs = {{0, 1000, shiftParams(0)}, {3000, 4000, shiftParams(0)}};
    const std::vector<float> out = renderChannel(ones, segs, {0, 4000, kRate}, RenderOptions{}, nullptr);
    EXPECT_EQ(out[500], 1.0f);
    EXPECT_EQ(out[2000], 0.0f);
    EXPECT_EQ(out[3700], 1.0f);
    EXPECT_NEAR(out[1000], 1.0 - 480.5 / 960.0, 1e-6);  // fading out into the gap
}

// ------------------------------------------------------------ polarity and edges

struct EdgeCase {
    const char* name;
    RenderOptions options;
    // What the positions past the source's end should hold: zeros, or the reflected source fading
    // out.
    enum Tail { Zero, Mirrored } tail;
    friend std::ostream& operator<<(std::ostream& os, const EdgeCase& c) { return os << c.name; }
};

class RenderEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RenderEdgeTest, InvertedShiftAndTail) {
    const std::vector<float> src = testing::whiteNoise(1000, 21);
    ChannelRenderStats stats;
    const std::vector<float> out =
        renderChannel(src, {{0, 1000, shiftParams(10, 0.0, -1)}}, {0, 1000, kRate}, GetParam().options, &stats);
    ASSERT_EQ(out.size(), 1000u);
    // Output n reads n + 10, so 989 takes the last source sample, 999, and the ten positions after
    // it have nothing to read.
    for (size_t n = 0; n < 990; ++n) ASSERT_EQ(out[n], -src[n + 10]) << n;
    const double fade = 192.0;  // 4 ms at 48 kHz
    for (size_t n = 990; n < 1000; ++n) {
        if (GetParam().tail == EdgeCase::Zero) {
            EXPECT_EQ(out[n], 0.0f) << n;
        } else {
            // The reflection repeats the last sample: position 1000 maps to 999 and 1009 to 990.
            // The gain is a raised cosine counted from 999, about 0.9999 at distance 1 and 0.9933
            // at distance 10.
            const long long pos = static_cast<long long>(n) + 10;
            const double dist = static_cast<double>(pos - 999);
            const double g = 0.5 * (1.0 + std::cos(std::numbers::pi * dist / fade));
            EXPECT_NEAR(out[n], -g * src[static_cast<size_t>(1999 - pos)], 1e-6) << n;  // mirrored
        }
    }
    // Mirrored positions count as out of range just as zeroed ones do, so the figure is the same
    // in all three modes.
    EXPECT_EQ(stats.outOfRangeSamples, 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, RenderEdgeTest,
                         ::testing::Values(EdgeCase{"zeroPad", zeroPad(), EdgeCase::Zero},
                                           EdgeCase{"handlesUnprotected", handles(false), EdgeCase::Zero},
                                           EdgeCase{"handlesProtected", handles(true), EdgeCase::Mirrored}),
                         [](const auto& info) { return std::string(info.param.name); });

// Source beyond the region is used only with handles.
TEST(RenderEdges, HandlesReachOutsideTheRegion) {
    const std::vector<float> src = testing::whiteNoise(2000, 22);
    for (long long shift : {-20LL, 20LL}) {
        // Both shifts stay inside the 2000 source samples: -20 reads from 80, +20 up to 1119. A
        // difference between the two modes therefore comes from the region's bounds, not from the
        // source running out.
        const std::vector<Segment> segs = {{100, 1100, shiftParams(shift)}};
        const std::vector<float> withHandles = renderChannel(src, segs, {100, 1100, kRate}, handles(true), nullptr);
        ChannelRenderStats stats;
        const std::vector<float> padded = renderChannel(src, segs, {100, 1100, kRate}, zeroPad(), &stats);
        for (long long n = 100; n < 1100; ++n) {
            const long long at = n + shift;
            EXPECT_EQ(withHandles[n - 100], src[at]) << n;
            EXPECT_EQ(padded[n - 100], at >= 100 && at < 1100 ? src[at] : 0.0f) << n;
        }
        // Positions 100 to 119 for the shift of -20, 1080 to 1099 for the shift of +20.
        EXPECT_EQ(stats.outOfRangeSamples, 20);
    }
}

TEST(RenderEdges, BypassAndNoSegmentsCopyTheSource) {
    const std::vector<float> src = testing::whiteNoise(500, 23);
    RenderOptions bypass;
    bypass.bypass = true;
    // The first pair has a shifted segment that the option must override; the second has no
    // segments, which means a plain copy and not silence. The region runs 100 samples past the
    // source, and those come out as zeros.
    for (const auto& [segs, o] : {std::pair{std::vector<Segment>{{0, 600, shiftParams(5)}}, bypass},
                                  std::pair{std::vector<Segment>{}, zeroPad()}}) {
        const std::vector<float> out = renderChannel(src, segs, {100, 600, kRate}, o, nullptr);
        ASSERT_EQ(out.size(), 500u);
        for (long long n = 100; n < 600; ++n) EXPECT_EQ(out[n - 100], n < 500 ? src[n] : 0.0f);
    }
    // A reversed range renders nothing instead of a negative size.
    EXPECT_TRUE(renderChannel(src, {{0, 10, shiftParams(1)}}, {50, 10, kRate}, RenderOptions{}, nullptr).empty());
}

// -------------------------------------------------------- shifts against oracles

TEST(RenderShift, WholeSampleFastPathOnlyWithoutMirror) {
    const std::vector<float> src = testing::smoothNoise(4000, 24);
    // A fraction of 4e-7 counts as whole, while the 1e-5 used further down does not. In zero mode
    // the near-whole shift is a plain copy, hence the exact comparison.
    const std::vector<Segment> nearWhole = {{0, 4000, shiftParams(3, 0.0000004)}};
    const std::vector<float> fast = renderChannel(src, nearWhole, {0, 4000, kRate}, zeroPad(), nullptr);
    for (size_t n = 0; n < 4000; ++n) ASSERT_EQ(fast[n], n + 3 < 4000 ? src[n + 3] : 0.0f) << n;
    // Mirror mode goes through the interpolator, which fades the reflected tail.
    const std::vector<float> mirrored = renderChannel(src, nearWhole, {0, 4000, kRate}, handles(true), nullptr);
    // Away from the ends the interpolator gives the source sample back exactly. Position 3998
    // reads 4001, past the end, and must hold a reflection where zero mode holds 0.
    EXPECT_EQ(mirrored[100], src[103]);
    EXPECT_NE(mirrored[3998], 0.0f);
    // Just beyond the tolerance the interpolator is used even in zero mode.
    const std::vector<Segment> off = {{0, 4000, shiftParams(3, 0.00001)}};
    const std::vector<float> interp = renderChannel(src, off, {0, 4000, kRate}, zeroPad(), nullptr);
    EXPECT_NEAR(interp[2000], src[2003], 1e-3);
}

struct ShiftCase {
    long long whole;
    double frac;
    friend std::ostream& operator<<(std::ostream& os, const ShiftCase& c) { return os << c.whole << " + " << c.frac; }
};

class RenderOracleTest : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(RenderOracleTest, FractionalShiftMatchesExactDelay) {
    const std::vector<float> src = testing::smoothNoise(20000, 25);
    const auto [whole, frac] = GetParam();
    const double shift = static_cast<double>(whole) + frac;
    const std::vector<float> out =
        renderChannel(src, {{2000, 18000, shiftParams(whole, frac)}}, {2000, 18000, kRate}, zeroPad(), nullptr);
    const std::vector<float> want = testing::delayed(src, -shift);  // want[n] = src(n + shift)
    std::vector<float> wantRegion(want.begin() + 2000, want.begin() + 18000);
    // Away from the zero-padded edges (and the oracle's own tails).
    const size_t lo = whole < 0 ? static_cast<size_t>(-whole) + 64 : 64;
    // For a shift of -57 the comparison starts at 57 + 64 = 121; for 100 it ends at 16000 - 164 =
    // 15836. The 64 spare samples keep the interpolator's reach clear of the padding.
    const size_t hi = 16000 - (whole > 0 ? static_cast<size_t>(whole) + 64 : 64);
    EXPECT_LT(relativeRmsError(out, wantRegion, lo, hi), 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Shifts, RenderOracleTest,
                         ::testing::Values(ShiftCase{100, 0.37}, ShiftCase{-57, -0.25}, ShiftCase{0, 0.5},
                                           ShiftCase{12, 0.031}));

// The all-pass chain with its bulk shift: the shifted signal through the same chain.
TEST(RenderShift, CompensatorAddsBulkShiftAndChain) {
    const std::vector<float> src = testing::smoothNoise(60000, 26);
    AlignParams p = shiftParams(40, 0.3);
    p.phase.enabled = true;
    p.phase.bulkShift = 3;
    p.phase.sections = {{0.9, 400.0, 1}, {0.7, 3000.0, -1}};
    const std::vector<float> out = renderChannel(src, {{15000, 45000, p}}, {15000, 45000, kRate}, zeroPad(), nullptr);
    // Zero mode reads only the region, so the oracle sees the region alone.
    std::vector<float> region(src.begin() + 15000, src.begin() + 45000);
    // The bulk shift adds to the delay before the chain runs: 40.3 + 3 = 43.3 samples in all. The
    // minus sign turns a read-ahead into the direction delayed() counts in.
    std::vector<float> want = testing::delayed(region, -(40.3 + 3.0));
    allpass::processChain(want, p.phase, kRate);
    // The first and last 3000 samples are left out: one section runs forward and one backward, so
    // the region's cut ends ring inward from both sides.
    EXPECT_LT(relativeRmsError(out, want, 3000, 27000), 2e-3);

    // Handles: the whole source is there to be read, margins included.
    const std::vector<float> withHandles =
        renderChannel(src, {{15000, 45000, p}}, {15000, 45000, kRate}, handles(false), nullptr);
    std::vector<float> full = testing::delayed(src, -(40.3 + 3.0));
    allpass::processChain(full, p.phase, kRate);
    std::vector<float> fullRegion(full.begin() + 15000, full.begin() + 45000);
    // With real samples around the region for the chain to settle on, all 30000 positions are
    // compared, ends included. The source leaves 15000 samples on both sides, which also keeps the
    // reference's own ends far away.
    EXPECT_LT(relativeRmsError(withHandles, fullRegion, 0, 30000), 2e-3);
}

// --------------------------------------------------------------------- curves

std::vector<DelayPoint> curveNodes(const std::vector<long long>& pos, const std::vector<double>& delay,
                                   const std::vector<int>& segment, const std::vector<int>& polarity,
                                   const std::vector<bool>& bypassed) {
    // The five lists run in parallel and are indexed by the length of pos, so the others must be
    // at least as long.
    std::vector<DelayPoint> c(pos.size());
    for (size_t i = 0; i < pos.size(); ++i) {
        c[i].pos = pos[i];
        c[i].delaySamples = delay[i];
        c[i].segmentId = segment[i];
        c[i].polarity = polarity[i];
        c[i].bypassed = bypassed[i];
        // Stays true on bypassed nodes too, so in these tests the bypassed flag alone takes a node
        // out.
        c[i].valid = true;
    }
    return c;
}

std::vector<float> primitiveCurve(const std::vector<float>& src, long long first, long long end,
                                  const std::vector<long long>& pos, const std::vector<double>& delay, int polarity) {
    std::vector<float> out;
    // The interpolator on its own, without fades, chain or mirror. The region is passed twice, as
    // the range to write and the range that may be read, which matches what zero padding allows.
    FractionalDelay::shared()->renderCurve(src, first, end, first, end, pos, delay, polarity, false, 0, out, nullptr);
    return out;
}

TEST(RenderCurve, OneRunIsTheRawCurveWithoutFades) {
    const std::vector<float> src = testing::smoothNoise(8000, 27);
    const std::vector<long long> pos = {500, 2000, 3500, 5000, 6500};
    const std::vector<double> delay = {10.0, 12.5, 15.25, 13.0, 11.75};
    // Node polarity 0 takes the polarity argument.
    const auto curve = curveNodes(pos, delay, {2, 2, 2, 2, 2}, {0, -1, -1, 0, -1}, {false, false, false, false, false});
    ChannelRenderStats stats;
    const std::vector<float> out =
        renderChannelCurve(src, curve, -1, PhaseParams{}, {0, 8000, kRate}, zeroPad(), &stats);
    EXPECT_EQ(out, primitiveCurve(src, 0, 8000, pos, delay, -1));
    // Position 7988 reads 7999.75, short of 8000, and is not counted, which leaves the eleven
    // positions 7989 to 7999.
    EXPECT_EQ(stats.outOfRangeSamples, 11);  // the held end delay 11.75 reads past 7999 from n = 7989
}

TEST(RenderCurve, RunsSplitAtSegmentPolarityAndBypassChanges) {
    const std::vector<float> src = testing::smoothNoise(12000, 28);
    const std::vector<long long> pos = {1000, 3000, 5000, 7000, 9000, 11000};
    const std::vector<double> delay = {20.0, 20.5, 30.0, 30.5, 0.0, 0.0};
    // Runs: nodes 0-1 (segment 0), nodes 2-3 (segment 1, inverted), nodes 4-5 bypassed.
    const auto curve =
        curveNodes(pos, delay, {0, 0, 1, 1, 7, 8}, {1, 1, -1, -1, 1, -1}, {false, false, false, false, true, true});
    const std::vector<float> out =
        renderChannelCurve(src, curve, 1, PhaseParams{}, {0, 12000, kRate}, zeroPad(), nullptr);
    const std::vector<float> run0 = primitiveCurve(src, 0, 12000, {1000, 3000}, {20.0, 20.5}, 1);
    const std::vector<float> run1 = primitiveCurve(src, 0, 12000, {5000, 7000}, {30.0, 30.5}, -1);
    // Runs meet halfway between their facing nodes: (3000 + 5000) / 2 = 4000 and (7000 + 9000) / 2
    // = 8000. Past its last node a run holds its delay, so run 0 keeps 20.5 from 3000 on and
    // through the fade.
    const long long join01 = 4000, join12 = 8000, half = 480;
    for (long long n = 0; n < join01 - half; ++n) ASSERT_EQ(out[n], run0[n]) << n;
    for (long long n = join01 + half; n < join12 - half; ++n) ASSERT_EQ(out[n], run1[n]) << n;
    // Nodes 4 and 5 differ in segment and polarity yet form one bypassed run: the source comes
    // through to the end, with no fade at 10000 and without the last node's sign.
    for (long long n = join12 + half; n < 12000; ++n) ASSERT_EQ(out[n], src[n]) << n;
    // Inside a fade the output lies between the two neighbours' renderings.
    const double w = 480.5 / 960.0;
    EXPECT_NEAR(out[join01], (1.0 - w) * run0[join01] + w * run1[join01], 1e-6);

    // On a constant source the weights across every join sum to 1.
    const std::vector<float> ones(12000, 1.0f);
    // The same runs with one sign throughout; with opposite signs the level would pass through
    // zero in the fade and say nothing about the sum of the weights.
    const auto flat =
        curveNodes(pos, delay, {0, 0, 1, 1, 7, 8}, {1, 1, 1, 1, 1, 1}, {false, false, false, false, true, true});
    const std::vector<float> level =
        renderChannelCurve(ones, flat, 1, PhaseParams{}, {0, 12000, kRate}, handles(false), nullptr);
    for (long long n = 0; n < 11000; ++n) ASSERT_NEAR(level[n], 1.0f, 1e-5) << n;
}

// The static renderer forms its kernel once per segment; a constant curve reads every
// position through the reader itself. Both must agree, edges included.
TEST(RenderCurve, ConstantCurveEqualsStaticSegment) {
    const std::vector<float> src = testing::smoothNoise(6000, 29);
    for (double delay : {-7.375, 100.4, 0.5, 3.9999, -0.03}) {
        const auto curve =
            curveNodes({1000, 3000, 5000}, {delay, delay, delay}, {0, 0, 0}, {1, 1, 1}, {false, false, false});
        // Splits the delay into the nearest whole number and a remainder of either sign: 3.9999
        // becomes 4 and -0.0001, and 0.5 becomes 1 and -0.5, because llround takes halves away
        // from zero.
        const long long whole = std::llround(delay);
        for (const RenderOptions& o : {zeroPad(), handles(true), handles(false)}) {
            const std::vector<float> a =
                renderChannelCurve(src, curve, 1, PhaseParams{}, {500, 5500, kRate}, o, nullptr);
            const std::vector<float> b =
                renderChannel(src, {{500, 5500, shiftParams(whole, delay - whole)}}, {500, 5500, kRate}, o, nullptr);
            ASSERT_EQ(a.size(), b.size());
            for (size_t n = 0; n < a.size(); ++n) ASSERT_NEAR(a[n], b[n], 1e-6) << delay << " at " << n;
        }
    }
}

// Margins rendered for the all-pass chain are discarded, so their reads are not counted.
TEST(RenderCurve, OutOfRangeCountsOnlyKeptPositions) {
    const std::vector<float> src = testing::smoothNoise(10000, 30);
    PhaseParams phase;
    phase.enabled = true;
    phase.sections = {{0.5, 1000.0, 1}};
    // Without a delay the kept positions 0 to 9999 read themselves, so a count above zero could
    // come from the margins alone.
    const auto still = curveNodes({2000, 8000}, {0.0, 0.0}, {0, 0}, {1, 1}, {false, false});
    ChannelRenderStats stats;
    renderChannelCurve(src, still, 1, phase, {0, 10000, kRate}, zeroPad(), &stats);
    EXPECT_EQ(stats.outOfRangeSamples, 0);
    const auto late = curveNodes({2000, 8000}, {25.0, 25.0}, {0, 0}, {1, 1}, {false, false});
    // Positions 9975 to 9999 read sample 10000 and beyond, 25 in all; the margin after them reads
    // past the end too and must not add to that.
    renderChannelCurve(src, late, 1, phase, {0, 10000, kRate}, zeroPad(), &stats);
    EXPECT_EQ(stats.outOfRangeSamples, 25);  // added to, not reset
}

TEST(RenderCurve, CurveCompensatorShiftsOnlyWithSections) {
    const std::vector<float> src = testing::smoothNoise(30000, 31);
    const auto curve = curveNodes({5000, 25000}, {10.0, 10.0}, {0, 0}, {1, 1}, {false, false});
    PhaseParams noSections;
    noSections.enabled = true;
    noSections.bulkShift = 4;  // ignored: nothing to compensate
    const std::vector<float> plain =
        renderChannelCurve(src, curve, 1, noSections, {0, 30000, kRate}, zeroPad(), nullptr);
    // The shift is 10 samples, not 14. The check stops at 29000 to stay clear of the last ten
    // positions, whose reads pass the source's end.
    for (size_t n = 0; n < 29000; ++n) ASSERT_EQ(plain[n], src[n + 10]) << n;
    // A fixed alignment follows the same rule.
    AlignParams fixed = shiftParams(10);
    fixed.phase = noSections;
    const std::vector<float> still = renderChannel(src, {{0, 30000, fixed}}, {0, 30000, kRate}, zeroPad(), nullptr);
    for (size_t n = 0; n < 29000; ++n) ASSERT_EQ(still[n], src[n + 10]) << n;

    PhaseParams chain = noSections;
    chain.sections = {{0.8, 2000.0, -1}};
    const std::vector<float> out = renderChannelCurve(src, curve, 1, chain, {0, 30000, kRate}, zeroPad(), nullptr);
    // A section brings the bulk shift into force, so the reference is moved by 10 + 4 = 14 samples
    // before it goes through the chain.
    std::vector<float> want = testing::delayed(src, -14.0);
    allpass::processChain(want, chain, kRate);
    EXPECT_LT(relativeRmsError(out, want, 100, 29000), 1e-4);
}

// ---------------------------------------------------------- tracks and guards

struct Fixture {
    // The result describes this very set: its input version is computed from the audio and its
    // digest from the options. After a change to either, the matching stamp is stale until it is
    // computed again.
    AudioSet set;
    AnalysisResult result;
};

TrackResult staticTarget(const std::string& id, ResultStatus status, const AlignParams& params, long long a,
                         long long b) {
    TrackResult t;
    t.trackId = id;
    t.status = status;
    t.params = params;
    // Below Ready the stored segment is a bypass while params keeps the measured shift. A forced
    // render depends on that difference: it has to take the shift from params.
    t.segments = {{a, b, status == ResultStatus::Ready ? params : bypassParams()}};
    return t;
}

// A reference and two targets of 4000 samples; target "a" has two channels.
Fixture makeFixture() {
    Fixture f;
    f.set.sampleRate = kRate;
    f.set.tracks = {{"ref", {{testing::whiteNoise(4000, 1)}}},
                    {"a", {{testing::whiteNoise(4000, 2), testing::whiteNoise(4000, 3)}}},
                    {"b", {{testing::whiteNoise(4000, 4)}}}};
    // One weak target makes the whole result low confidence here; Render() still accepts it and
    // decides track by track.
    f.result.status = ResultStatus::LowConfidence;
    f.result.sampleRate = kRate;
    f.result.regionStart = 500;
    f.result.regionEnd = 3500;
    f.result.options.referenceId = "ref";
    f.result.options.targetIds = {"a", "b"};
    f.result.tracks = {staticTarget("a", ResultStatus::Ready, shiftParams(5, 0.0, -1), 500, 3500),
                       staticTarget("b", ResultStatus::LowConfidence, shiftParams(-8), 500, 3500)};
    // The stamps come last, once the tracks and options they cover are filled in.
    f.result.inputVersion = computeInputVersion(f.set);
    f.result.optionsDigest = computeOptionsDigest(f.result.options);
    return f;
}

const std::string kUseHandlesNote = "边界策略：使用区域外源音频（UseHandles），无源音频处平滑保护/补零";

TEST(RenderTracks, AppliesReadyAndPassesLowConfidenceThrough) {
    const Fixture f = makeFixture();
    const RenderResult r = Render(f.set, f.result, RenderOptions{}, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.regionStart, 500);
    EXPECT_EQ(r.regionEnd, 3500);
    ASSERT_EQ(r.tracks.size(), 2u);
    const RenderedTrack& a = r.tracks[0];
    EXPECT_EQ(a.trackId, "a");
    EXPECT_TRUE(a.applied);
    ASSERT_EQ(a.channels.size(), 2u);
    for (size_t c = 0; c < 2; ++c) {
        const std::vector<float>& src = f.set.tracks[1].audio.channels[c];
        // The last position reads 3499 + 5 = 3504, inside the 4000 samples, so handles cover the
        // shift in full and the note reports 0 padded samples.
        for (long long n = 500; n < 3500; ++n) ASSERT_EQ(a.channels[c][n - 500], -src[n + 5]) << c << " " << n;
    }
    const RenderedTrack& b = r.tracks[1];
    EXPECT_FALSE(b.applied);
    const std::vector<float>& bsrc = f.set.tracks[2].audio.channels[0];
    EXPECT_EQ(b.channels[0], std::vector<float>(bsrc.begin() + 500, bsrc.begin() + 3500));
    // One note on the edge mode comes first, then one per target in order. The text is compared in
    // full, so a change of wording in the renderer has to be made here as well.
    EXPECT_EQ(r.notes, (std::vector<std::string>{kUseHandlesNote, "a：已处理，1 个参数区块，边界补零/保护 0 样本/声道",
                                                 "b：结果为低置信度，未应用，保留原音频"}));
}

// A forced low-confidence target is rendered with its measured alignment, not with the
// pass-through segment the analysis stored for it.
TEST(RenderTracks, ForcedLowConfidenceUsesItsParameters) {
    const Fixture f = makeFixture();
    RenderOptions o = zeroPad();
    o.forceLowConfidence = true;
    const RenderResult r = Render(f.set, f.result, o, nullptr);
    ASSERT_TRUE(r.ok);
    const RenderedTrack& b = r.tracks[1];
    EXPECT_TRUE(b.applied);
    // Outputs 500 to 507 would read 492 to 499, before the region. Target a loses 5 at the other
    // end, 3495 to 3499, as its note below says.
    EXPECT_EQ(b.outOfRangeSamples, 8);
    const std::vector<float>& src = f.set.tracks[2].audio.channels[0];
    for (long long n = 500; n < 3500; ++n) ASSERT_EQ(b.channels[0][n - 500], n - 8 >= 500 ? src[n - 8] : 0.0f) << n;
    EXPECT_EQ(r.notes, (std::vector<std::string>{"边界策略：区域外一律补零（ZeroPad）",
                                                 "a：已处理，1 个参数区块，边界补零/保护 5 样本/声道",
                                                 "b：已处理，1 个参数区块，边界补零/保护 8 样本/声道"}));

    // Out of range: even forced it stays untouched.
    Fixture g = makeFixture();
    g.result.tracks[1].outOfRange = true;
    // The out-of-range mark outranks the force option, and the note reads the same as for a weak
    // target that was not forced.
    const RenderResult s = renderTracks(g.set, g.result, o, nullptr);
    EXPECT_FALSE(s.tracks[1].applied);
    EXPECT_EQ(s.notes.back(), "b：结果为低置信度，未应用，保留原音频");
}

TEST(RenderTracks, BypassOptionPassesEverythingThrough) {
    const Fixture f = makeFixture();
    RenderOptions o;
    o.bypass = true;
    const RenderResult r = Render(f.set, f.result, o, nullptr);
    ASSERT_TRUE(r.ok);
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_FALSE(r.tracks[t].applied);
        const Track& track = f.set.tracks[t + 1];
        for (size_t c = 0; c < track.audio.channels.size(); ++c)
            EXPECT_EQ(r.tracks[t].channels[c], std::vector<float>(track.audio.channels[c].begin() + 500,
                                                                  track.audio.channels[c].begin() + 3500));
    }
    // The bypass note takes the place of the usual one for a, but b keeps its low-confidence note:
    // that reason is given even though the option alone would have passed it through.
    EXPECT_EQ(r.notes, (std::vector<std::string>{kUseHandlesNote, "旁通：输出为原始目标音频",
                                                 "b：结果为低置信度，未应用，保留原音频"}));
}

TEST(RenderTracks, DynamicResultRendersItsCurve) {
    Fixture f = makeFixture();
    f.result.options.processMode = ProcessMode::Dynamic;
    // The options changed after makeFixture() stamped them, so the digest is renewed; Render()
    // refuses a stale one.
    f.result.optionsDigest = computeOptionsDigest(f.result.options);
    TrackResult& a = f.result.tracks[0];
    // Node polarity 0 falls back on the track's own polarity, -1, which is the sign handed to the
    // reference below.
    a.delayCurve = curveNodes({1000, 2000, 3000}, {4.0, 4.5, 5.0}, {0, 0, 0}, {0, 0, 0}, {false, false, false});
    const RenderResult r = Render(f.set, f.result, zeroPad(), nullptr);
    ASSERT_TRUE(r.ok);
    const std::vector<float> want =
        primitiveCurve(f.set.tracks[1].audio.channels[1], 500, 3500, {1000, 2000, 3000}, {4.0, 4.5, 5.0}, -1);
    EXPECT_EQ(r.tracks[0].channels[1], want);
    // The last node's delay of 5 is held after 3000, so positions 3495 to 3499 read past the
    // region: 5 samples.
    EXPECT_EQ(r.notes[1], "a：已处理，连续分数延迟轨迹（3 节点），边界补零/保护 5 样本/声道");
}

// Forcing a dynamic result none of whose nodes was trusted would change nothing: it is
// reported as not applied, with the reason, and passes the audio through.
TEST(RenderTracks, ForcedDynamicResultWithEveryNodeBypassedIsNotApplied) {
    Fixture f = makeFixture();
    f.result.options.processMode = ProcessMode::Dynamic;
    f.result.optionsDigest = computeOptionsDigest(f.result.options);
    TrackResult& b = f.result.tracks[1];
    // The nodes carry a shift of -8, so a render that overlooked the bypass flags would differ
    // from the source.
    b.delayCurve = curveNodes({1000, 2000, 3000}, {-8.0, -8.0, -8.0}, {0, 0, 0}, {0, 0, 0}, {true, true, true});
    b.segments = {{500, 3500, bypassParams()}};
    RenderOptions o = zeroPad();
    o.forceLowConfidence = true;
    const RenderResult r = Render(f.set, f.result, o, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.tracks[1].applied);
    const std::vector<float>& src = f.set.tracks[2].audio.channels[0];
    EXPECT_EQ(r.tracks[1].channels[0], std::vector<float>(src.begin() + 500, src.begin() + 3500));
    EXPECT_EQ(r.notes.back(), "b：动态延迟轨迹的所有节点均已旁通（没有可信窗口），未应用，保留原音频");

    // One trusted node is enough for the curve to apply.
    b.delayCurve[1].bypassed = false;
    EXPECT_TRUE(Render(f.set, f.result, o, nullptr).tracks[1].applied);
}

TEST(RenderTracks, MissingTargetTrackStops) {
    Fixture f = makeFixture();
    f.set.tracks.pop_back();  // "b"
    // renderTracks() is called directly because the set is no longer the one the input version was
    // computed from, and Render() checks that version.
    const RenderResult r = renderTracks(f.set, f.result, RenderOptions{}, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "找不到目标轨 b");
}

TEST(RenderGuards, RefusesFailedStaleAndInconsistentResults) {
    struct Row {
        const char* name;
        // A plain function pointer, which the lambdas below convert to as long as they capture
        // nothing.
        void (*spoil)(Fixture&);
        const char* error;
    };
    // A row breaks one thing in a fresh fixture. One changed sample is enough to make the result
    // stale, and so is a new rate; a changed option leaves the audio version alone and trips the
    // digest instead.
    const Row rows[] = {
        {"failed", [](Fixture& f) { f.result.status = ResultStatus::Failed; }, "没有可渲染的分析结果（分析失败）"},
        {"cancelled", [](Fixture& f) { f.result.status = ResultStatus::Cancelled; }, "没有可渲染的分析结果（已取消）"},
        {"sampleChanged", [](Fixture& f) { f.set.tracks[1].audio.channels[1][7] += 0.25f; },
         "输入音频已变化，分析结果已过期，请重新分析"},
        {"rateChanged", [](Fixture& f) { f.set.sampleRate = 44100.0; }, "输入音频已变化，分析结果已过期，请重新分析"},
        {"optionsChanged", [](Fixture& f) { f.result.options.maxDelayMs = 50.0; },
         "分析结果与其选项摘要不一致，请重新分析"},
    };
    for (const Row& row : rows) {
        Fixture f = makeFixture();
        row.spoil(f);
        const RenderResult r = Render(f.set, f.result, RenderOptions{}, nullptr);
        EXPECT_FALSE(r.ok) << row.name;
        // The flag means that this render was stopped, so it stays false even for the row whose
        // analysis was cancelled.
        EXPECT_FALSE(r.cancelled) << row.name;
        EXPECT_EQ(r.error, row.error) << row.name;
        EXPECT_TRUE(r.tracks.empty()) << row.name;
        EXPECT_TRUE(r.notes.empty()) << row.name;
    }
}

// Releasing the input as it renders gives the samples and notes of Render(), for static
// and dynamic results alike; a refused result frees nothing.
TEST(RenderReleasing, RendersAsRenderDoesAndFreesWhatItHasRead) {
    for (const bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic);
        Fixture f = makeFixture();
        if (dynamic) {
            f.result.options.processMode = ProcessMode::Dynamic;
            f.result.optionsDigest = computeOptionsDigest(f.result.options);
            f.result.tracks[0].delayCurve =
                curveNodes({1000, 2000, 3000}, {4.0, 4.5, 5.0}, {0, 0, 0}, {0, 0, 0}, {false, false, false});
        }
        // Has to run first: RenderReleasing() empties the set it is given, and nothing would be
        // left to render for the comparison.
        const RenderResult want = Render(f.set, f.result, RenderOptions{}, nullptr);
        const RenderResult got = RenderReleasing(f.set, f.result, RenderOptions{}, nullptr);
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.tracks.size(), want.tracks.size());
        for (size_t i = 0; i < got.tracks.size(); ++i) {
            EXPECT_EQ(got.tracks[i].channels, want.tracks[i].channels);
            EXPECT_EQ(got.tracks[i].applied, want.tracks[i].applied);
        }
        EXPECT_EQ(got.notes, want.notes);
        // The reference loses its channel list, while targets keep theirs with empty vectors.
        // Capacity is checked because a vector that was merely cleared would still hold its
        // memory.
        EXPECT_TRUE(f.set.tracks[0].audio.channels.empty());
        for (size_t t = 1; t < f.set.tracks.size(); ++t)
            for (const auto& channel : f.set.tracks[t].audio.channels) EXPECT_EQ(channel.capacity(), 0u);
    }
    Fixture stale = makeFixture();
    stale.set.tracks[2].audio.channels[0][9] += 0.5f;
    // Copied after the sample was changed, so it equals the set that goes in. The refusal must
    // come before a channel is released.
    const AudioSet before = stale.set;
    EXPECT_EQ(RenderReleasing(stale.set, stale.result, RenderOptions{}, nullptr).error,
              "输入音频已变化，分析结果已过期，请重新分析");
    EXPECT_EQ(stale.set.tracks[0].audio.channels, before.tracks[0].audio.channels);
    EXPECT_EQ(stale.set.tracks[1].audio.channels, before.tracks[1].audio.channels);
}

TEST(RenderGuards, CancellationLeavesAnEmptyResult) {
    const Fixture f = makeFixture();
    // Raised before the call, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    const RenderResult r = Render(f.set, f.result, RenderOptions{}, &cancel);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, "渲染已取消");
    EXPECT_TRUE(r.tracks.empty());
    EXPECT_TRUE(r.notes.empty());
}

// ------------------------------------------------------ usability and write-back

TEST(RenderUsability, EffectiveSegmentsFollowStatusAndForce) {
    Fixture f = makeFixture();
    TrackResult& b = f.result.tracks[1];
    struct Row {
        ResultStatus status;
        bool force, outOfRange, bypass;
        ProcessMode mode;
        bool usable;
        enum { Stored, Params, Bypassed } segments;
    };
    // Ready is usable even when marked out of range, but the mark keeps a low-confidence target
    // out even when forced. Bypassed params and a failed status cannot be forced either. Among the
    // usable rows, a forced static target gets its params and a forced dynamic one its stored
    // segments.
    const Row rows[] = {
        {ResultStatus::Ready, false, true, false, ProcessMode::Static, true, Row::Stored},
        {ResultStatus::LowConfidence, false, false, false, ProcessMode::Static, false, Row::Bypassed},
        {ResultStatus::LowConfidence, true, false, false, ProcessMode::Static, true, Row::Params},
        {ResultStatus::LowConfidence, true, false, false, ProcessMode::Dynamic, true, Row::Stored},
        {ResultStatus::LowConfidence, true, true, false, ProcessMode::Static, false, Row::Bypassed},
        {ResultStatus::LowConfidence, true, false, true, ProcessMode::Static, false, Row::Bypassed},
        {ResultStatus::Failed, true, false, false, ProcessMode::Static, false, Row::Bypassed},
    };
    // Shifts of 1 and 2 here against -8 in params, so the delay that comes back tells which of
    // them a segment was taken from.
    b.segments = {{500, 2000, shiftParams(1)}, {2000, 3500, shiftParams(2)}};
    for (const Row& row : rows) {
        b.status = row.status;
        b.outOfRange = row.outOfRange;
        b.params = shiftParams(-8);
        b.params.bypass = row.bypass;
        f.result.options.processMode = row.mode;
        EXPECT_EQ(targetUsable(f.result, 1, row.force), row.usable);
        const std::vector<Segment> s = effectiveSegments(f.result, 1, row.force);
        if (row.segments == Row::Stored) {
            ASSERT_EQ(s.size(), 2u);
            EXPECT_EQ(s[1].params.delaySamples, 2);
        } else {
            // Both remaining outcomes give a single segment over the whole region, 500 to 3500,
            // and differ in the bypass flag.
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0].start, 500);
            EXPECT_EQ(s[0].end, 3500);
            EXPECT_EQ(s[0].params.bypass, row.segments == Row::Bypassed);
            if (row.segments == Row::Params) {
                EXPECT_EQ(s[0].params.delaySamples, -8);
            }
        }
    }
    // Index 2 is one past the two targets. It has to be answered as unusable, with a single
    // bypassed segment, instead of being looked up in the list.
    EXPECT_FALSE(targetUsable(f.result, 2, true));
    const std::vector<Segment> none = effectiveSegments(f.result, 2, true);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].params.bypass);
}

TEST(RenderWriteBack, WritesTheRegionOnlyAndStopsAtChannelEnds) {
    AudioSet set;
    // The second channel ends at 6, inside the region from 4 to 8, while the first goes on past
    // it.
    set.tracks = {{"t", {{std::vector<float>(10, 1.0f), std::vector<float>(6, 1.0f)}}}};
    RenderResult r;
    r.ok = true;
    r.regionStart = 4;
    r.regionEnd = 8;
    r.tracks = {{"t", {std::vector<float>(4, 2.0f), std::vector<float>(4, 3.0f)}, true, 0},
                {"missing", {std::vector<float>(4, 5.0f)}, true, 0}};
    // The result's second track has no counterpart in the set, which makes the return value false;
    // the first one is written all the same.
    EXPECT_FALSE(writeRendered(r, set));
    EXPECT_EQ(set.tracks[0].audio.channels[0], (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 1, 1}));
    // Of the four rendered samples two fit, at 4 and 5. Those for 6 and 7 lie past the channel's
    // end and are dropped: the channel does not grow.
    EXPECT_EQ(set.tracks[0].audio.channels[1], (std::vector<float>{1, 1, 1, 1, 3, 3}));
}

}  // namespace
}  // namespace vt
