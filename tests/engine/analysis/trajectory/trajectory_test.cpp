// The delay trajectory on made-up correlation curves: each window's normalised
// correlation is a parabolic peak (whose vertex the refinement recovers exactly)
// on a zero floor, so every expected delay is known in advance.
#include "analysis/trajectory/trajectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vt {
namespace {

constexpr double kRate = 48000;
constexpr long long kHop = 12000;  // 0.25 s
constexpr long long kLength = 24000;
constexpr int kMaxLag = 400;

struct Peak {
    double lag;
    double height = 0.9;
};

// A window of the test: one or more peaks, its confidence and strength, levels.
struct WindowSketch {
    std::vector<Peak> peaks;
    double confidence = 0.9;
    double strength = 0.9;
    WindowInvalid reason = WindowInvalid::None;  // other than None: invalid
    double levelDb = 0.0;
};

WindowSketch good(double lag) { return {{{lag}}, 0.9, 0.9, WindowInvalid::None, 0.0}; }
WindowSketch doubtful(double lag) {
    return {{{lag, 0.03}}, 0.1, 0.0, WindowInvalid::None, 0.0};
}  // valid, untrusted, unconfirmed
WindowSketch invalid(WindowInvalid reason) { return {{}, 0.0, 0.0, reason, 0.0}; }

TrajectoryWindowInput makeWindow(long long start, long long length, int maxLag, const WindowSketch& s) {
    TrajectoryWindowInput in;
    in.window.start = start;
    in.window.length = length;
    in.window.invalidReason = s.reason;
    in.window.valid = s.reason == WindowInvalid::None;
    in.refLevelDb = s.levelDb;
    in.tgtLevelDb = s.levelDb;
    if (!in.window.valid) return in;
    in.window.confidence = s.confidence;
    in.peakStrength = s.strength;
    in.curve.maxLag = maxLag;
    in.curve.gccWeighted = true;
    in.curve.norm = 1.0;
    in.curve.sums.assign(static_cast<size_t>(2 * maxLag + 1), 0.0);
    for (const Peak& p : s.peaks)
        for (int k = 0; k <= 2 * maxLag; ++k) {
            const double t = (k - maxLag - p.lag) / 3.0;
            const double v = p.height * (1.0 - t * t);
            if (v > 0.0 && std::abs(v) > std::abs(in.curve.sums[static_cast<size_t>(k)]))
                in.curve.sums[static_cast<size_t>(k)] = v;
        }
    return in;
}

AnalysisOptions options(double maxSpeedMsPerSec = 0.3) {  // 0.3 ms/s at 0.25 s hops: v = 4 samples
    AnalysisOptions o;
    o.maxSpeedMsPerSec = maxSpeedMsPerSec;
    o.lowConfidenceRun = 3;
    o.confidenceThreshold = 0.5;
    return o;
}

struct Tracked {
    std::vector<TrajectoryWindowInput> windows;
    TrajectoryResult result;
};

Tracked track(const std::vector<WindowSketch>& sketches, const std::vector<long long>& boundaries = {},
              const AnalysisOptions& o = options(), double scale = 1.0, bool severe = false, int maxLag = kMaxLag) {
    Tracked r;
    for (size_t i = 0; i < sketches.size(); ++i)
        r.windows.push_back(makeWindow(static_cast<long long>(i) * kHop, kLength, maxLag, sketches[i]));
    const long long end = static_cast<long long>(sketches.size() - 1) * kHop + kLength;
    r.result = optimizeTrajectory({}, {}, r.windows, {boundaries, 0, end, kRate, o, scale, severe});
    return r;
}

// '-' kept, 'H' held, 'B' bypassed (window flags), per window.
std::string flags(const TrajectoryResult& r) {
    std::string s;
    for (const auto& w : r.windows) s += w.bypassed ? 'B' : w.held ? 'H' : '-';
    return s;
}

TEST(Trajectory, EmptyInputGivesTheDefaults) {
    std::vector<TrajectoryWindowInput> none;
    const auto r = optimizeTrajectory({}, {}, none, {{}, 0, 1000, kRate, options(), 1.0, false});
    EXPECT_TRUE(r.delayCurve.empty());
    EXPECT_EQ(r.polarity, 1);
    EXPECT_EQ(r.polarityConsistency, 1.0);
    EXPECT_FALSE(r.hasTrusted);
}

TEST(Trajectory, SingleWindowWithAClearPeak) {
    const Tracked r = track({good(37.3)}, {}, options(), 0.8);
    ASSERT_EQ(r.result.delayCurve.size(), 1u);
    const DelayPoint& node = r.result.delayCurve[0];
    EXPECT_NEAR(node.delaySamples, 37.3, 1e-6);
    EXPECT_TRUE(node.valid);
    EXPECT_FALSE(node.bypassed);
    EXPECT_EQ(node.pos, kLength / 2);
    EXPECT_NEAR(node.confidence, 0.72, 1e-12);  // scaled
    EXPECT_TRUE(r.result.hasTrusted);
    EXPECT_EQ(r.result.medianDelay, node.delaySamples);
    EXPECT_NEAR(r.result.confidence, 0.72, 1e-12);
    const WindowResult& w = r.result.windows[0];
    EXPECT_EQ(w.delay, 37);
    EXPECT_NEAR(w.measuredDelaySamples, 37.3, 1e-6);
    EXPECT_TRUE(w.trusted);
}

TEST(Trajectory, FollowsADriftOfOneSamplePerWindow) {
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 20; ++i) sketches.push_back(good(10 + i));
    // A stronger decoy in one window is not worth two jumps.
    sketches[9].peaks.push_back({-250.0, 1.0});
    sketches[9].peaks[0].height = 0.6;
    const Tracked r = track(sketches);
    ASSERT_EQ(r.result.delayCurve.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(r.result.windows[static_cast<size_t>(i)].delay, 10 + i) << i;
        EXPECT_EQ(r.result.delayCurve[static_cast<size_t>(i)].segmentId, r.result.delayCurve[0].segmentId);
        // A straight line is kept by the symmetric smoothing inside; the ends are pulled by one side.
        const double tolerance = i >= 2 && i <= 17 ? 1e-9 : 0.7;
        EXPECT_NEAR(r.result.delayCurve[static_cast<size_t>(i)].delaySamples, 10 + i, tolerance) << i;
    }
    EXPECT_EQ(flags(r.result), std::string(20, '-'));
}

TEST(Trajectory, TakesAJumpAndStartsANewSegment) {
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 10; ++i) sketches.push_back(good(i < 5 ? 50 : 250));
    const Tracked r = track(sketches);
    const auto& c = r.result.delayCurve;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(c[static_cast<size_t>(i)].delaySamples, i < 5 ? 50.0 : 250.0) << i;  // never smoothed across
        EXPECT_EQ(c[static_cast<size_t>(i)].segmentId, i < 5 ? c[0].segmentId : c[5].segmentId);
    }
    EXPECT_NE(c[4].segmentId, c[5].segmentId);
    EXPECT_EQ(r.result.windows[5].delay, 250);
}

TEST(Trajectory, AStepWithinTheJumpThresholdKeepsTheSegment) {
    // 8 samples is below T = 10: the path moves (within J = 4 per window, or jumps), the id stays.
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 8; ++i) sketches.push_back(good(i < 4 ? 50 : 58));
    const Tracked r = track(sketches);
    ASSERT_EQ(r.result.delayCurve.size(), 8u);
    for (const auto& node : r.result.delayCurve) EXPECT_EQ(node.segmentId, r.result.delayCurve[0].segmentId);
}

TEST(Trajectory, HoldsDoubtfulWindowsThenBypasses) {
    const Tracked r = track({good(20), doubtful(20), doubtful(20), doubtful(20), good(30)});
    EXPECT_EQ(flags(r.result), "-HHB-");
    const auto& c = r.result.delayCurve;
    EXPECT_EQ(c[1].delaySamples, c[0].delaySamples);  // held at the last trusted delay
    EXPECT_EQ(c[2].delaySamples, c[0].delaySamples);
    EXPECT_GT(c[3].delaySamples, c[0].delaySamples + 1.0);  // bypassed with its own (filled, smoothed) delay
    EXPECT_LT(c[3].delaySamples, c[4].delaySamples);
    EXPECT_TRUE(c[3].bypassed);
    EXPECT_FALSE(c[1].bypassed);
    EXPECT_FALSE(r.result.windows[1].trusted);
    EXPECT_TRUE(r.result.windows[4].trusted);
}

TEST(Trajectory, ConfirmedWindowsCountAsTrustedNextToATrustedOne) {
    // Distinct, high enough peaks but a confidence below the threshold: confirmed.
    WindowSketch confirmed = good(20);
    confirmed.confidence = 0.3;
    const Tracked r = track({good(20), confirmed, confirmed, confirmed, confirmed});
    EXPECT_EQ(flags(r.result), "-----");
    for (const auto& w : r.result.windows) EXPECT_TRUE(w.trusted);
}

TEST(Trajectory, ARunWithoutTrustedWindowsIsBypassed) {
    WindowSketch weak = good(20);
    weak.confidence = 0.3;
    const Tracked r = track({weak, weak, weak});
    EXPECT_EQ(flags(r.result), "BBB");
    for (const auto& node : r.result.delayCurve) EXPECT_TRUE(node.bypassed);
    EXPECT_FALSE(r.result.hasTrusted);
    EXPECT_NEAR(r.result.medianDelay, 20.0, 1e-9);  // from the searched windows
}

TEST(Trajectory, SevereClippingBypassesEverything) {
    const Tracked r = track({good(20), good(21), good(22)}, {}, options(), 1.0, true);
    EXPECT_EQ(flags(r.result), "BBB");
    EXPECT_FALSE(r.result.hasTrusted);
    for (const auto& w : r.result.windows) EXPECT_FALSE(w.trusted);
}

TEST(Trajectory, ReferenceSilenceShorterThanTheLimitIsHeldLongerIsBypassed) {
    // Hops of 0.25 s: n0 = max(3, ceil(0.8 / 0.25)) = 4 windows.
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 3; ++i) sketches.push_back(good(30));
    for (int i = 0; i < 3; ++i) sketches.push_back(invalid(WindowInvalid::ReferenceQuiet));
    for (int i = 0; i < 3; ++i) sketches.push_back(good(30));
    for (int i = 0; i < 4; ++i) sketches.push_back(invalid(WindowInvalid::ReferenceQuiet));
    for (int i = 0; i < 3; ++i) sketches.push_back(good(30));
    for (int i = 0; i < 5; ++i) sketches.push_back(invalid(WindowInvalid::TargetQuiet));  // not reference silence
    sketches.push_back(good(30));
    const Tracked r = track(sketches);
    EXPECT_EQ(flags(r.result), "---HHH---BBBB---HHHHH-");
    for (const auto& node : r.result.delayCurve) EXPECT_NEAR(node.delaySamples, 30.0, 1e-9);
}

TEST(Trajectory, WindowsAcrossAClipBoundaryBorrowFromTheirOwnSide) {
    // Windows start every 12000 and last 24000; the boundary at 63000 lies inside windows 4 and 5.
    // Window 4's centre (60000) is before it, window 5's (72000) after it.
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 12; ++i)
        sketches.push_back(i == 4 || i == 5 ? invalid(WindowInvalid::CrossesBoundary) : good(i < 4 ? 40 : 60));
    const Tracked r = track(sketches, {63000});
    const auto& c = r.result.delayCurve;
    EXPECT_EQ(c[3].delaySamples, 40.0);  // separate runs: nothing smoothed across the boundary
    EXPECT_EQ(c[6].delaySamples, 60.0);
    EXPECT_EQ(c[4].delaySamples, c[3].delaySamples);
    EXPECT_EQ(c[4].segmentId, c[3].segmentId);
    EXPECT_EQ(c[5].delaySamples, c[6].delaySamples);
    EXPECT_EQ(c[5].segmentId, c[6].segmentId);
    EXPECT_NE(c[3].segmentId, c[6].segmentId);
    for (size_t i : {4u, 5u}) {
        EXPECT_TRUE(r.result.windows[i].held);
        EXPECT_FALSE(r.result.windows[i].bypassed);
        EXPECT_FALSE(c[i].bypassed);
        EXPECT_FALSE(c[i].valid);
    }
}

TEST(Trajectory, AClipBoundaryBetweenCentresSplitsTheRun) {
    // No window is marked, but the boundary falls between the centres of windows 2 and 3.
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 6; ++i) sketches.push_back(good(i < 3 ? 40 : 45));
    const Tracked r = track(sketches, {2 * kHop + kLength / 2 + 100});
    const auto& c = r.result.delayCurve;
    EXPECT_NE(c[2].segmentId, c[3].segmentId);  // 5 samples apart, yet separate runs
    EXPECT_EQ(c[2].delaySamples, 40.0);
    EXPECT_EQ(c[3].delaySamples, 45.0);
}

TEST(Trajectory, SnapsDelaysWithinReachOfAWholeSample) {
    // Parabolic refinement of y(-1) = 0.5, y(0) = 1, y(+1) = b puts the vertex at 12 + offset.
    const struct {
        double b;
        double expected;
    } rows[] = {{0.22 / 0.48, 12.0}, {0.19 / 0.46, 11.96}, {0.5, 12.0}};
    for (const auto& row : rows) {
        TrajectoryWindowInput in = makeWindow(0, kLength, kMaxLag, good(12));
        std::fill(in.curve.sums.begin(), in.curve.sums.end(), 0.0);
        in.curve.sums[static_cast<size_t>(kMaxLag + 11)] = 0.5;
        in.curve.sums[static_cast<size_t>(kMaxLag + 12)] = 1.0;
        in.curve.sums[static_cast<size_t>(kMaxLag + 13)] = row.b;
        std::vector<TrajectoryWindowInput> windows{in};
        const auto r = optimizeTrajectory({}, {}, windows, {{}, 0, kLength, kRate, options(), 1.0, false});
        if (row.expected == 12.0) EXPECT_EQ(r.delayCurve[0].delaySamples, 12.0) << row.b;
        else EXPECT_NEAR(r.delayCurve[0].delaySamples, row.expected, 1e-5) << row.b;
    }
}

TEST(Trajectory, HalvedGridStillFindsOddLags) {
    // M = 4000 > 3000: every second lag is on the grid; the neighbour maximum and the
    // refinement still land on an odd lag.
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 6; ++i) sketches.push_back(good(1001.25 + i));
    const Tracked r = track(sketches, {}, options(5.0), 1.0, false, 4000);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.result.windows[static_cast<size_t>(i)].delay, 1001 + i) << i;
    EXPECT_NEAR(r.result.delayCurve[3].delaySamples, 1004.25, 1e-9);
}

TEST(Trajectory, InvertedPeaksAreFollowedWithTheirSign) {
    std::vector<WindowSketch> sketches;
    for (int i = 0; i < 5; ++i) sketches.push_back(good(-60.5));
    Tracked r;
    for (size_t i = 0; i < sketches.size(); ++i) {
        r.windows.push_back(makeWindow(static_cast<long long>(i) * kHop, kLength, kMaxLag, sketches[i]));
        for (double& s : r.windows.back().curve.sums) s = -s;
        r.windows.back().curve.sums[static_cast<size_t>(kMaxLag + 100)] = 0.5;  // a weaker positive decoy
    }
    const auto result = optimizeTrajectory({}, {}, r.windows, {{}, 0, 100000, kRate, options(), 1.0, false});
    ASSERT_EQ(result.windows.size(), 5u);
    ASSERT_EQ(result.delayCurve.size(), 5u);
    for (const auto& w : result.windows) {
        EXPECT_EQ(w.delay, -61);  // halves round away from zero
        EXPECT_EQ(w.sign, -1);
    }
    for (const auto& node : result.delayCurve) EXPECT_NEAR(node.delaySamples, -60.5, 1e-9);
}

}  // namespace
}  // namespace vt
