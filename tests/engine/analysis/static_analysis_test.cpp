// Static analysis of generated two-microphone material: speech as the boom, the
// same speech delayed, coloured and with a little hiss as the lavalier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/analyze.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000;

// Does not skip by itself: GTEST_SKIP would leave only this function, so each test checks for an
// empty vector in its own body.
std::vector<float> speechOrSkip(double seconds) { return testing::speech(kRate, seconds); }

// A lavalier-like copy: delayed, coloured without delay of its own, a little hiss.
std::vector<float> lavalier(const std::vector<float>& boom, double delay, int polarity) {
    return testing::lavalier(boom, kRate, delay, polarity, 0.002f, 99);
}

AudioSet pair(const std::vector<float>& ref, const std::vector<float>& tgt) {
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"boom", {{ref}}}, {"lav", {{tgt}}}};
    return set;
}

// The default of 50 ms is 2400 samples at 48 kHz, which covers the delays in the table below, the
// largest being 1200.25.
AnalysisOptions options(double maxDelayMs = 50) {
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.maxDelayMs = maxDelayMs;
    return o;
}

bool has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The expected split adds up to the delay, with a fraction that is not negative: -37.7 becomes -38
// and 0.3, not -37 and -0.7.
struct DelayCase {
    double delay;
    int polarity;
    long long wholeSamples;
    double fraction;  // expected fractionalDelay (0 means exactly zero)
};

class StaticDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(StaticDelays, FindsDelayAndPolarity) {
    const auto boom = speechOrSkip(5);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    const DelayCase c = GetParam();
    const AnalysisResult r = Analyze(pair(boom, lavalier(boom, c.delay, c.polarity)), options(), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    EXPECT_EQ(t.status, ResultStatus::Ready);
    EXPECT_EQ(t.params.delaySamples, c.wholeSamples);
    // Zero is compared exactly because a tiny remainder must be dropped, not merely be small. For
    // 100.02 the parameters hold 100 and 0.0, while the measured delay is still checked against
    // 100.02.
    if (c.fraction == 0.0) EXPECT_EQ(t.params.fractionalDelay, 0.0);
    else EXPECT_NEAR(t.params.fractionalDelay, c.fraction, 0.06);
    EXPECT_NEAR(t.measuredDelaySamples, c.delay, 0.06);
    EXPECT_EQ(t.params.polarity, c.polarity);
    EXPECT_DOUBLE_EQ(t.polarityConsistency, 1.0);
    EXPECT_GE(t.confidence, 0.5);
    ASSERT_EQ(t.segments.size(), 1u);
    // A static result is one segment over the whole clip, with the same parameters as the track.
    EXPECT_EQ(t.segments[0].start, 0);
    EXPECT_EQ(t.segments[0].end, static_cast<long long>(boom.size()));
    EXPECT_TRUE(t.segments[0].params == t.params);
    EXPECT_FALSE(t.outOfRange);
}

// The tests are numbered because their names may not contain the dots and minus signs of the
// delays.
INSTANTIATE_TEST_SUITE_P(Speech, StaticDelays,
                         ::testing::Values(DelayCase{100.4, 1, 100, 0.4}, DelayCase{100.02, 1, 100, 0.0},
                                           DelayCase{100.4, -1, 100, 0.4}, DelayCase{-37.7, 1, -38, 0.3},
                                           DelayCase{1200.25, -1, 1200, 0.25}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StaticAnalysis, SevereClippingNeverReady) {
    const auto boom = speechOrSkip(5);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    auto lav = lavalier(boom, 60, 1);
    // Three samples in every ten are driven to full scale, keeping their sign, which gives the
    // 30.0% named in the warning.
    for (size_t i = 0; i < lav.size(); ++i)
        if (i % 10 < 3) lav[i] = lav[i] < 0 ? -1.0f : 1.0f;
    const AnalysisResult r = Analyze(pair(boom, lav), options(), nullptr);
    const TrackResult& t = r.tracks.at(0);
    EXPECT_EQ(t.status, ResultStatus::LowConfidence);
    ASSERT_FALSE(t.warnings.empty());
    // rfind with position 0 finds the text only at the very start, so this tests the prefix and
    // leaves the rest of the message free. The clipping warning must also come first in the list.
    EXPECT_EQ(t.warnings[0].rfind("严重削波（30.0% 超过 20%），不生成可应用结果", 0), 0u) << t.warnings[0];
    // The low-confidence hint invites the user to widen the search or force the result, which
    // would contradict a warning that no applicable result is produced.
    EXPECT_FALSE(has(t.warnings, "置信度不足，未自动应用；可扩大搜索范围或点击强制应用"));
    // The segment, which is what would be rendered, is bypassed, while the track's own parameters
    // are not marked so. The two therefore differ here, unlike in a ready result.
    EXPECT_TRUE(t.segments.at(0).params.bypass);
    EXPECT_FALSE(t.params.bypass);
}

TEST(StaticAnalysis, ModerateClippingIsSoftenedAndWeighted) {
    const auto boom = speechOrSkip(5);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    auto lav = lavalier(boom, 60.5, 1);
    // One sample in a hundred is set to full scale, the 1.00% of the warning. That is under the
    // 20% limit, so the result is weighted down and not refused.
    for (size_t i = 0; i < lav.size(); i += 100) lav[i] = 1.0f;
    const AnalysisResult r = Analyze(pair(boom, lav), options(), nullptr);
    const TrackResult& t = r.tracks.at(0);
    EXPECT_TRUE(has(t.warnings, "检测到削波（1.00%），已做软降权处理"));
    EXPECT_EQ(t.status, ResultStatus::Ready);
    EXPECT_NEAR(t.measuredDelaySamples, 60.5, 0.1);
    // The penalty is a factor of exp(-2.5 * clipped fraction): for 0.01 about 0.975, so light
    // clipping costs roughly 2.5% of the confidence.
    EXPECT_NEAR(t.confidence, t.delayConfidence * std::exp(-2.5 * 0.01), 1e-9);
}

TEST(StaticAnalysis, DelayBeyondTheSearchRange) {
    const auto boom = speechOrSkip(5);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    // Just beyond the range the peak's flank rises to the edge of the search.
    const AnalysisResult r = Analyze(pair(boom, lavalier(boom, 2401.5, 1)), options(50), nullptr);
    const TrackResult& t = r.tracks.at(0);
    EXPECT_TRUE(t.outOfRange);
    // The delay stops at the limit of the range and does not go beyond it, which is why the flag
    // and the warning are needed to tell it from a real result.
    EXPECT_EQ(t.params.delaySamples, 2400);
    EXPECT_TRUE(has(t.warnings, "延迟可能超出搜索范围（±2400 样本），请扩大搜索范围"));
    EXPECT_EQ(t.status, ResultStatus::LowConfidence);
    // With a single target the status of the whole analysis follows that of the track.
    EXPECT_EQ(r.status, ResultStatus::LowConfidence);
    // Far beyond it nothing coherent is found, and nothing is offered as ready.
    const AnalysisResult far = Analyze(pair(boom, lavalier(boom, 3000, 1)), options(50), nullptr);
    EXPECT_NE(far.tracks.at(0).status, ResultStatus::Ready);
}

TEST(StaticAnalysis, ShortRegionWarnsAndStillMeasures) {
    const auto boom = speechOrSkip(5);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    AnalysisOptions o = options(10);
    // Samples 48000 to 72000 are 24000 samples, the 0.50 s of the warning, which leaves room for
    // one window only.
    o.regionStart = 48000;
    o.regionEnd = 72000;
    const AnalysisResult r = Analyze(pair(boom, lavalier(boom, 30.4, 1)), o, nullptr);
    const TrackResult& t = r.tracks.at(0);
    EXPECT_TRUE(has(t.warnings, "区域短于常规分析窗（0.50 s）"));
    EXPECT_EQ(t.windows.size(), 1u);
    EXPECT_NEAR(t.measuredDelaySamples, 30.4, 0.1);
    // Segment positions count from the start of the clip, not from the start of the region.
    EXPECT_EQ(t.segments.at(0).start, 48000);
    EXPECT_EQ(t.segments.at(0).end, 72000);
}

TEST(StaticAnalysis, SilentReferenceFails) {
    const auto boom = speechOrSkip(3);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    const AnalysisResult r =
        Analyze(pair(std::vector<float>(boom.size(), 0.0f), lavalier(boom, 10, 1)), options(), nullptr);
    const TrackResult& t = r.tracks.at(0);
    EXPECT_EQ(t.status, ResultStatus::Failed);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(t.windows.empty());
    for (const auto& w : t.windows) EXPECT_STREQ(toString(w.invalidReason), "参考轨能量不足");
    EXPECT_TRUE(has(t.warnings, "区域内没有足够能量的共同内容，未生成结果"));
    // A failed track still gets a segment, bypassed, so there is something defined to render.
    EXPECT_TRUE(t.segments.at(0).params.bypass);
    // The only target failed, so the analysis as a whole reports an error as well.
    EXPECT_EQ(r.error, "所有目标轨分析失败");
}

TEST(StaticAnalysis, UnrelatedMaterialIsNotReady) {
    const auto boom = speechOrSkip(5);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    // Noise as long as the speech, so the outcome depends on the content and not on a missing
    // overlap.
    const auto other = testing::whiteNoise(static_cast<long long>(boom.size()), 1234, 0.1f);
    const AnalysisResult r = Analyze(pair(boom, other), options(), nullptr);
    EXPECT_NE(r.tracks.at(0).status, ResultStatus::Ready);
    EXPECT_LT(r.tracks.at(0).confidence, 0.5);
}

TEST(StaticAnalysis, IdentityBaselineLeavesTheSignal) {
    const auto boom = speechOrSkip(2);
    if (boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    AnalysisOptions o = options();
    // The override skips the measurement: although the lavalier really is 10 samples late, the
    // result is ready with full confidence, has no windows or bands and bypasses its one segment.
    o.featureOverride = FeatureMode::Identity;
    const AnalysisResult r = Analyze(pair(boom, lavalier(boom, 10, 1)), o, nullptr);
    const TrackResult& t = r.tracks.at(0);
    EXPECT_EQ(t.status, ResultStatus::Ready);
    EXPECT_EQ(t.confidence, 1.0);
    EXPECT_EQ(t.warnings, std::vector<std::string>{"identity 基线：不修改信号"});
    EXPECT_TRUE(t.windows.empty());
    EXPECT_TRUE(t.bands.empty());
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_TRUE(t.segments[0].params.bypass);
}

}  // namespace
}  // namespace vt
