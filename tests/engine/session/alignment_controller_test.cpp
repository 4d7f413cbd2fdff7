/*
 * Drives an AlignmentController through its cycle of input, options, analysis, preview, apply and
 * undo, checking the reported state after the steps that matter. Most tests start from a
 * controller that has already analysed a target known to lag its reference by 37 samples, so the
 * expected delay and audio are known exactly. The state follows from whether the held result still
 * matches the current audio and options, so it can leave Ready and return without a new analysis.
 * Cancelled work keeps an earlier result, while failed work discards it.
 */
#include "session/alignment_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "analysis/analyze.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000.0;
constexpr long long kLength = 96000;  // 2 s
constexpr long long kLag = 37;        // the target lags the reference by this much

// Reference noise and a target that is the same noise arriving kLag samples later.
AudioSet lagSet() {
    // The fixed seed matters: tests call lagSet() again and expect identical samples, and so an
    // identical input version.
    const std::vector<float> ref = testing::whiteNoise(kLength, 101);
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"ref", {{ref}}}, {"tgt", {{testing::delayed(ref, static_cast<double>(kLag))}}}};
    return set;
}

AnalysisOptions lagOptions() {
    AnalysisOptions o;
    o.referenceId = "ref";
    o.targetIds = {"tgt"};
    // The 4000-sample margins exceed the largest delay searched, 50 ms or 2400 samples at 48 kHz,
    // and leave audio outside the region for the apply test to compare.
    o.regionStart = 4000;
    o.regionEnd = kLength - 4000;
    o.maxDelayMs = 50.0;
    return o;
}

// A controller that has analysed lagSet() successfully.
AlignmentController readyController() {
    AlignmentController c;
    c.setInput(lagSet());
    c.setOptions(lagOptions());
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(c.analyze(nullptr), ResultStatus::Ready);
    return c;
}

TEST(AlignmentController, FreshControllerHasNothingToRender) {
    AlignmentController c;
    EXPECT_EQ(c.state(), ControllerState::NotAnalyzed);
    EXPECT_EQ(c.preview(RenderOptions{}, nullptr).error, "尚未分析");
    std::string error;
    EXPECT_FALSE(c.apply(RenderOptions{}, &error, nullptr));
    EXPECT_EQ(error, "尚未分析");
    EXPECT_FALSE(c.undo());
    c.setInput(lagSet());
    EXPECT_EQ(c.state(), ControllerState::NotAnalyzed);
    EXPECT_EQ(c.inputVersion(), computeInputVersion(lagSet()));
}

TEST(AlignmentController, OptionChangesMakeTheResultStaleAndBack) {
    AlignmentController c = readyController();
    ASSERT_EQ(c.state(), ControllerState::Ready);
    ASSERT_TRUE(c.result().has_value());
    // Result tracks hold targets only, so index 0 here is "tgt", which is index 1 in the input. A
    // positive delay means the target is late.
    EXPECT_EQ(c.result()->tracks[0].params.delaySamples, kLag);

    AnalysisOptions changed = lagOptions();
    changed.maxDelayMs = 60.0;
    c.setOptions(changed);
    EXPECT_EQ(c.state(), ControllerState::Stale);
    EXPECT_EQ(c.preview(RenderOptions{}, nullptr).error, "结果过期，请重新分析");
    std::string error;
    EXPECT_FALSE(c.apply(RenderOptions{}, &error, nullptr));
    EXPECT_EQ(error, "结果过期，请重新分析");

    // Restoring the analysed options is enough to be Ready again: the stale result was kept, not
    // thrown away.
    c.setOptions(lagOptions());
    EXPECT_EQ(c.state(), ControllerState::Ready);
}

TEST(AlignmentController, PreviewChangesNothing) {
    AlignmentController c = readyController();
    const std::string version = c.inputVersion();
    const RenderResult r = c.preview(RenderOptions{}, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.tracks.size(), 1u);
    EXPECT_TRUE(r.tracks[0].applied);
    EXPECT_EQ(c.state(), ControllerState::Ready);
    EXPECT_EQ(c.inputVersion(), version);
    EXPECT_EQ(computeInputVersion(c.input()), version);
}

TEST(AlignmentController, ApplyWritesTheRegionAndUndoRestores) {
    AlignmentController c = readyController();
    // A copy taken before apply, since apply rewrites the controller's own audio.
    const AudioSet original = c.input();
    std::string error;
    ASSERT_TRUE(c.apply(RenderOptions{}, &error, nullptr)) << error;
    // The result describes the audio before the shift; applying it again would move the target a
    // second time.
    EXPECT_EQ(c.state(), ControllerState::Stale);
    EXPECT_TRUE(c.canUndo());
    EXPECT_EQ(c.inputVersion(), computeInputVersion(c.input()));

    // Inside the region the target now lines up with the reference; outside it is untouched.
    const std::vector<float>& ref = c.input().tracks[0].audio.channels[0];
    const std::vector<float>& tgt = c.input().tracks[1].audio.channels[0];
    const std::vector<float>& before = original.tracks[1].audio.channels[0];
    // Output sample 4000 comes from old target sample 4037, which holds reference sample 4000.
    // ASSERT stops at the first mismatch instead of reporting up to 88000 of them.
    for (long long n = 4000; n < kLength - 4000; ++n) ASSERT_NEAR(tgt[n], ref[n], 1e-3) << n;
    for (long long n = 0; n < 4000; ++n) ASSERT_EQ(tgt[n], before[n]) << n;
    for (long long n = kLength - 4000; n < kLength; ++n) ASSERT_EQ(tgt[n], before[n]) << n;
    EXPECT_EQ(c.input().tracks[0].audio.channels, original.tracks[0].audio.channels);

    ASSERT_TRUE(c.undo());
    EXPECT_EQ(c.input().tracks[1].audio.channels, original.tracks[1].audio.channels);
    EXPECT_EQ(c.inputVersion(), computeInputVersion(c.input()));
    EXPECT_EQ(c.state(), ControllerState::Ready);
    // The single apply has already been undone, so nothing is left to restore.
    EXPECT_FALSE(c.undo());
}

TEST(AlignmentController, SetInputDropsTheUndoLevel) {
    AlignmentController c = readyController();
    ASSERT_TRUE(c.apply(RenderOptions{}, nullptr, nullptr));
    c.setInput(lagSet());
    EXPECT_FALSE(c.canUndo());
    EXPECT_FALSE(c.undo());
    EXPECT_EQ(c.state(), ControllerState::Ready);  // the analysed audio is back
}

TEST(AlignmentController, CancelledWorkLeavesEverythingAsItWas) {
    AlignmentController c = readyController();
    const std::string digest = c.result()->optionsDigest;
    // Set before the call, so cancellation is certain and needs no second thread or timing.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(c.analyze(&cancel), ResultStatus::Cancelled);
    EXPECT_EQ(c.state(), ControllerState::Ready);
    ASSERT_TRUE(c.result().has_value());
    EXPECT_EQ(c.result()->optionsDigest, digest);

    const AudioSet before = c.input();
    std::string error;
    EXPECT_FALSE(c.apply(RenderOptions{}, &error, &cancel));
    EXPECT_EQ(error, "渲染已取消");
    EXPECT_EQ(c.state(), ControllerState::Ready);
    EXPECT_FALSE(c.canUndo());
    EXPECT_EQ(c.input().tracks[1].audio.channels, before.tracks[1].audio.channels);

    AlignmentController fresh;
    fresh.setInput(lagSet());
    fresh.setOptions(lagOptions());
    EXPECT_EQ(fresh.analyze(&cancel), ResultStatus::Cancelled);
    // With no earlier result to fall back on, cancelling leaves NotAnalyzed, not Failed.
    EXPECT_EQ(fresh.state(), ControllerState::NotAnalyzed);
}

TEST(AlignmentController, FailedAnalysisDropsTheResult) {
    AlignmentController c = readyController();
    AnalysisOptions bad = lagOptions();
    bad.referenceId = "nobody";
    c.setOptions(bad);
    EXPECT_EQ(c.analyze(nullptr), ResultStatus::Failed);
    EXPECT_EQ(c.state(), ControllerState::Failed);
    EXPECT_FALSE(c.result().has_value());
    // The message is the one for no analysis, not the stale one, because the failure removed the
    // result.
    EXPECT_EQ(c.preview(RenderOptions{}, nullptr).error, "尚未分析");

    // A later good analysis recovers.
    c.setOptions(lagOptions());
    // Good options alone cannot bring back a dropped result, unlike the stale case; analyze must
    // run again.
    EXPECT_EQ(c.state(), ControllerState::Failed);
    EXPECT_EQ(c.analyze(nullptr), ResultStatus::Ready);
    EXPECT_EQ(c.state(), ControllerState::Ready);
}

// Unrelated audio: a result exists but may not be applied, so apply passes the target through.
TEST(AlignmentController, LowConfidenceResultIsShownAndNotApplied) {
    AudioSet set;
    set.sampleRate = kRate;
    // Different seeds give unrelated noise, so no delay fits well.
    set.tracks = {{"ref", {{testing::whiteNoise(kLength, 5)}}}, {"tgt", {{testing::whiteNoise(kLength, 6)}}}};
    AlignmentController c;
    c.setInput(set);
    c.setOptions(lagOptions());
    ASSERT_EQ(c.analyze(nullptr), ResultStatus::LowConfidence);
    EXPECT_EQ(c.state(), ControllerState::LowConfidence);
    const RenderResult r = c.preview(RenderOptions{}, nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.tracks[0].applied);
    // Passing a target through still counts as success, so callers must read each track's applied
    // flag to learn whether it moved.
    ASSERT_TRUE(c.apply(RenderOptions{}, nullptr, nullptr));
    // Nothing changed, so the result still matches its input.
    EXPECT_EQ(c.input().tracks[1].audio.channels, set.tracks[1].audio.channels);
    EXPECT_EQ(c.state(), ControllerState::LowConfidence);
}

}  // namespace
}  // namespace vt
