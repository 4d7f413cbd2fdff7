// Laying windows over a region and screening them before correlation.
#include <gtest/gtest.h>

#include <optional>

#include "analysis/windows/window_planning.h"
#include "support/test_signals.h"

namespace vt::analysis {
namespace {

// A region with window and hop in milliseconds, followed by the plan expected for it in samples at
// 48000.
struct PlanCase {
    long long regionStart, regionEnd;
    double windowMs, hopMs;
    int windowLength;
    size_t count;
    long long firstStart, lastStart;
    bool shortRegion;
    // For a short region this is its length over 7200 samples, kept between 0.2 and 1: 4800 gives
    // 0.667, while 1000 would give 0.139 and is raised to 0.2.
    double confidenceScale;
};

TEST(WindowPlanning, LaysWindowsAndCoversTheTail) {
    const std::vector<PlanCase> cases = {
        // 5 s, 1 s windows every 0.5 s: the last ends exactly at the region's end.
        {0, 240000, 1000, 500, 48000, 9, 0, 192000, false, 1.0},
        // 10 000 samples left over is less than half a step: no tail window.
        {0, 250000, 1000, 500, 48000, 9, 0, 192000, false, 1.0},
        // 15 000 left over: a tail window ending at the region's end.
        {0, 255000, 1000, 500, 48000, 10, 0, 207000, false, 1.0},
        // Offset regions keep absolute positions.
        {1000, 241000, 1000, 500, 48000, 9, 1000, 193000, false, 1.0},
        // Shorter than one window: a single window over the region.
        {0, 4800, 1000, 500, 4800, 1, 0, 0, true, 4800.0 / 7200.0},
        {0, 1000, 1000, 500, 1000, 1, 0, 0, true, 0.2},
        {0, 48000, 1000, 500, 48000, 1, 0, 0, false, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.regionStart << ".." << c.regionEnd);
        const WindowPlan plan = planWindows(c.regionStart, c.regionEnd, 48000, c.windowMs, c.hopMs);
        EXPECT_EQ(plan.windowLength, c.windowLength);
        ASSERT_EQ(plan.starts.size(), c.count);
        EXPECT_EQ(plan.starts.front(), c.firstStart);
        EXPECT_EQ(plan.starts.back(), c.lastStart);
        EXPECT_EQ(plan.shortRegion, c.shortRegion);
        EXPECT_NEAR(plan.confidenceScale, c.confidenceScale, 1e-12);
        // Holds for tail windows too: one starting at 207000 with 48000 samples ends exactly at
        // 255000.
        for (long long s : plan.starts) EXPECT_LE(s + plan.windowLength, c.regionEnd);
    }
}

// A hop of zero would never advance, so the step has to be raised to one sample. Starts then run
// from 0 to 110 - 96 = 14, which makes 15 windows.
TEST(WindowPlanning, ZeroHopStepsOneSample) {
    const WindowPlan plan = planWindows(0, 110, 48000, 2, 0);  // 96-sample windows
    ASSERT_EQ(plan.windowLength, 96);
    ASSERT_EQ(plan.starts.size(), 15u);
    for (size_t i = 0; i < plan.starts.size(); ++i) EXPECT_EQ(plan.starts[i], static_cast<long long>(i));
}

// 1e12 ms at 48000 is 4.8e13 samples, far beyond a 32-bit integer, so the length must be limited
// to the region before it is narrowed.
TEST(WindowPlanning, AbsurdWindowLengthDoesNotWrap) {
    const WindowPlan plan = planWindows(0, 96000, 48000, 1e12, 500);
    EXPECT_EQ(plan.windowLength, 96000);
    EXPECT_TRUE(plan.shortRegion);
}

// Prepares a context for evalWindows over two seconds of noise and a copy delayed by 25 samples,
// which is the delay a valid window should find. The context only points at the other members, so
// they must stay in place while it is used.
class EvalWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ref = testing::whiteNoise(96000, 3);
        tgt = testing::delayed(ref, 25);
        // The set gets its own copies. Tests that later silence ref or tgt reach the analysis
        // through the borrowing signals and refMono, not through these tracks.
        set.tracks = {{"ref", {{ref}}}, {"tgt", {{tgt}}}};
        options.referenceId = "ref";
        options.targetIds = {"tgt"};
        options.useBandpassGcc = false;
        ctx.set = &set;
        ctx.options = &options;
        // Made after the noise is in place, because the signals borrow its storage. Tests may
        // overwrite samples but must not resize the vectors.
        refSignal.emplace(ref);
        tgtSignal.emplace(tgt);
        ctx.refMono = &ref;
        ctx.refPlain = &*refSignal;
        ctx.refConditioned = &*refSignal;
        ctx.reference = &set.tracks[0];
        ctx.regionEnd = 96000;
        ctx.sampleRate = 48000;
    }
    std::vector<float> ref, tgt;
    std::optional<AnalysisSignal> refSignal, tgtSignal;  // borrow ref and tgt
    AudioSet set;
    AnalysisOptions options;
    Ctx ctx;
};

TEST_F(EvalWindows, ScreensLevelsAndClipBoundaries) {
    // Silence both tracks over the second window: the reference test comes first.
    for (long long i = 24000; i < 96000; ++i) ref[i] = 0.0f;
    for (long long i = 24000; i < 96000; ++i) tgt[i] = 0.0f;
    // Windows are 12000 samples long, so these boundaries fall on the starts of windows 1 and 4.
    set.clipBoundaries = {12000, 48000};
    const WindowPlan plan = planWindows(0, 96000, 48000, 250, 250);  // 12 000-sample windows
    std::vector<vt::TrajectoryWindowInput> out;
    ASSERT_TRUE(evalWindows(ctx, *tgtSignal, *tgtSignal, plan, 100, out));
    ASSERT_EQ(out.size(), 8u);
    // A boundary exactly at a window's start does not invalidate it.
    EXPECT_TRUE(out[0].window.valid) << toString(out[0].window.invalidReason);
    EXPECT_TRUE(out[1].window.valid) << toString(out[1].window.invalidReason);
    EXPECT_STREQ(toString(out[2].window.invalidReason), "参考轨能量不足");
    EXPECT_FALSE(out[2].window.valid);
    // A window rejected by the screening has no correlation curve, so users of the curve must
    // check for an empty one.
    EXPECT_TRUE(out[2].curve.sums.empty());
    EXPECT_EQ(out[0].window.delay, 25);
    EXPECT_GT(out[0].window.confidence, 0.9);

    // 6000 lies in the middle of window 0, whose samples are still noise, so the boundary is the
    // only reason left to reject it.
    set.clipBoundaries = {6000};
    out.clear();
    ASSERT_TRUE(evalWindows(ctx, *tgtSignal, *tgtSignal, plan, 100, out));
    EXPECT_STREQ(toString(out[0].window.invalidReason), "跨越剪辑边界");
}

// Windows are 24000 samples here. Window 0 is silent in the target only, so the reference test
// passes and the target is named; window 3 starts at 72000, well past the silence.
TEST_F(EvalWindows, TargetSilenceIsReportedAsTarget) {
    for (long long i = 0; i < 48000; ++i) tgt[i] = 0.0f;
    const WindowPlan plan = planWindows(0, 96000, 48000, 500, 500);
    std::vector<vt::TrajectoryWindowInput> out;
    ASSERT_TRUE(evalWindows(ctx, *tgtSignal, *tgtSignal, plan, 100, out));
    EXPECT_STREQ(toString(out[0].window.invalidReason), "目标轨能量不足");
    EXPECT_TRUE(out[3].window.valid);
}

// The flag is already set on entry, so evalWindows must return false and leave no partial output
// behind.
TEST_F(EvalWindows, CancelledBeforeTheFirstWindow) {
    std::atomic<bool> cancel{true};
    ctx.cancel = &cancel;
    const WindowPlan plan = planWindows(0, 96000, 48000, 500, 500);
    std::vector<vt::TrajectoryWindowInput> out;
    EXPECT_FALSE(evalWindows(ctx, *tgtSignal, *tgtSignal, plan, 100, out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vt::analysis
