// The analysis entry point: its refusals, the region it settles on, the
// fingerprints that later stages compare, cancellation and concurrent use.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "analysis/analyze.h"
#include "support/test_signals.h"

namespace vt {
namespace {

// Builds a track with a single channel; tests that need more channels replace or extend the list
// afterwards.
Track track(std::string id, std::vector<float> samples) { return {std::move(id), {{std::move(samples)}}}; }

// The delay is in samples. Tests rely on the order here: tracks[0] is the reference and tracks[1]
// the target. The sample rate is left at its default, whatever length is asked for.
AudioSet noisePair(long long n, double delay) {
    AudioSet set;
    const auto ref = testing::whiteNoise(n, 7);
    set.tracks = {track("ref", ref), track("tgt", testing::delayed(ref, delay))};
    return set;
}

// The ids must match those given by noisePair, otherwise the request is refused before any
// measurement.
AnalysisOptions pairOptions() {
    AnalysisOptions o;
    o.referenceId = "ref";
    o.targetIds = {"tgt"};
    o.maxDelayMs = 20;
    return o;
}

// One way to spoil a request that is otherwise valid: change edits the fresh set and options in
// place, and error is the full text expected back, not just a part of it.
struct RefusalCase {
    const char* name;
    std::function<void(AudioSet&, AnalysisOptions&)> change;
    std::string error;
};

TEST(AnalyzeDriver, RefusesBadRequestsWithTheirTexts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<RefusalCase> cases = {
        {"rate", [](AudioSet& s, AnalysisOptions&) { s.sampleRate = 0; }, "采样率无效"},
        {"noRef", [](AudioSet&, AnalysisOptions& o) { o.referenceId = "REF"; }, "找不到参考轨 REF"},
        {"noTargets", [](AudioSet&, AnalysisOptions& o) { o.targetIds.clear(); }, "至少需要一条目标轨"},
        {"refAsTarget",
         [](AudioSet&, AnalysisOptions& o) {
             o.targetIds = {"tgt", "ref"};
         },
         "参考轨不能同时作为目标轨"},
        {"missingTarget",
         [](AudioSet&, AnalysisOptions& o) {
             // The first target exists, so this passes only if the search goes on through the
             // whole list and names the id that is missing.
             o.targetIds = {"tgt", "x"};
         },
         "找不到目标轨 x"},
        {"targetNoChannels", [](AudioSet& s, AnalysisOptions&) { s.tracks[1].audio.channels.clear(); },
         "目标轨 tgt 没有声道"},
        // The target loop runs first, so a missing target wins over a reference without channels.
        {"missingBeforeRefChannels",
         [](AudioSet& s, AnalysisOptions& o) {
             s.tracks[0].audio.channels.clear();
             o.targetIds = {"x"};
         },
         "找不到目标轨 x"},
        {"refNoChannels", [](AudioSet& s, AnalysisOptions&) { s.tracks[0].audio.channels.clear(); }, "参考轨没有声道"},
        {"emptyRegion",
         [](AudioSet&, AnalysisOptions& o) {
             // The start lies behind the end, giving a length of -500 samples; it is expected to
             // be reported as too short rather than to have a text of its own.
             o.regionStart = 1000;
             o.regionEnd = 500;
         },
         "分析区域太短（至少 0.1 s）"},
        {"negativeDelay", [](AudioSet&, AnalysisOptions& o) { o.maxDelayMs = -5; },
         "最大延迟无效（须大于 0 且不超过 10000 ms）"},
        {"giantDelay", [](AudioSet&, AnalysisOptions& o) { o.maxDelayMs = 1e9; },
         "最大延迟无效（须大于 0 且不超过 10000 ms）"},
        {"nanDelay", [](AudioSet&, AnalysisOptions& o) { o.maxDelayMs = std::nan(""); },
         "最大延迟无效（须大于 0 且不超过 10000 ms）"},
        {"searchBeyondRegion", [](AudioSet&, AnalysisOptions& o) { o.maxDelayMs = 2000; },
         "搜索范围大于分析区域，无法测量；请缩小最大延迟或扩大分析区域"},
        {"zeroWindow", [](AudioSet&, AnalysisOptions& o) { o.staticWindowMs = 0; }, "分析窗长度或步长无效"},
        {"nanInReference", [nan](AudioSet& s, AnalysisOptions&) { s.tracks[0].audio.channels[0][10] = nan; },
         "参考轨含有无效采样（NaN 或无穷大）"},
        {"infInTarget",
         [](AudioSet& s, AnalysisOptions&) {
             // The bad sample sits in the other track and at another index than in the NaN case,
             // so the check has to cover targets as well as the reference.
             s.tracks[1].audio.channels[0][99] = std::numeric_limits<float>::infinity();
         },
         "目标轨 tgt 含有无效采样（NaN 或无穷大）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because change edits both objects and one case must not spoil
        // the next.
        AudioSet set = noisePair(48000, 12);
        AnalysisOptions options = pairOptions();
        c.change(set, options);
        const AnalysisResult r = Analyze(set, options, nullptr);
        EXPECT_EQ(r.status, ResultStatus::Failed);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.tracks.empty());
        // Fingerprints and the options copy are already in a refused result.
        EXPECT_EQ(r.inputVersion, computeInputVersion(set));
        // Both fingerprints are computed from the changed inputs, so a refused result still
        // identifies the very request that was refused, even one with a rate of 0 or a NaN sample.
        EXPECT_EQ(r.optionsDigest, computeOptionsDigest(options));
    }
}

TEST(AnalyzeDriver, UsableLengthIsTheShortestTrack) {
    AudioSet set = noisePair(48000, 12);
    // Only the target is shortened, so the region must end at 4000 although the reference is
    // longer. The refusal also depends on the default sample rate: 4000 samples are less than 0.1
    // s only above 40 kHz.
    set.tracks[1].audio.channels[0].resize(4000);
    AnalysisOptions options = pairOptions();
    options.maxDelayMs = 5;
    AnalysisResult r = Analyze(set, options, nullptr);
    EXPECT_EQ(r.error, "分析区域太短（至少 0.1 s）");
    EXPECT_EQ(r.regionEnd, 4000);

    set.sampleRate = 8000;  // 0.1 s is now 800 samples
    // A negative start is expected to be clamped to 0, not refused. At 8000 Hz the 5 ms search is
    // 40 samples, well inside the 4000 of the region.
    options.regionStart = -5;
    r = Analyze(set, options, nullptr);
    EXPECT_NE(r.status, ResultStatus::Failed) << r.error;
    EXPECT_EQ(r.regionStart, 0);
    EXPECT_EQ(r.regionEnd, 4000);
}

TEST(AnalyzeDriver, OptionsKeyTextAndDigest) {
    const AnalysisOptions defaults;
    const std::string key = optionsKeyText(defaults);
    // rfind with position 0 can match only at the start, so this is a prefix test. Numbers are
    // expected with 17 significant digits, enough to tell any two doubles apart, which is why 0.8
    // reads 0.80000000000000004.
    EXPECT_EQ(key.rfind("ref=;targets=;region=0:-1;align=0;process=0;feature=1;maxDelay=250;sw=1000;sh=500;"
                        "dw=1000;dh=250;bands=32;th=0.5;pth=0.80000000000000004;",
                        0),
              0u)
        << key;
    EXPECT_TRUE(key.ends_with(";sil=-80,-40;gcc=1,0.65000000000000002,5")) << key;

    AnalysisOptions two = defaults;
    two.referenceId = "boom";
    two.targetIds = {"a", "b"};
    // A comma follows each target id, the last one included. The text feeds the digest, so tidying
    // that comma away would change stored fingerprints.
    EXPECT_NE(optionsKeyText(two).find("ref=boom;targets=a,b,;region="), std::string::npos);

    // The effective feature mode is hashed: an override equal to the implied mode changes nothing.
    AnalysisOptions overridden = defaults;
    overridden.featureOverride = FeatureMode::Polarity;
    EXPECT_EQ(computeOptionsDigest(overridden), computeOptionsDigest(defaults));
    overridden.featureOverride = FeatureMode::Identity;
    EXPECT_NE(computeOptionsDigest(overridden), computeOptionsDigest(defaults));

    const std::string digest = computeOptionsDigest(defaults);
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    AnalysisOptions changed = defaults;
    // This literal rounds to the double just above 0.65. With 15 significant digits both would
    // print as 0.65 and share a digest.
    changed.gccBeta = 0.6500000000000001;  // the last printed digit differs
    EXPECT_NE(computeOptionsDigest(changed), digest);
}

// Stored result documents carry both fingerprints, so their values must never change.
// These were checked once against an independent FNV-1a over the same byte layout.
TEST(AnalyzeDriver, FingerprintsArePinned) {
    // The set is small but varied: a clip boundary, a track with one channel of three samples and
    // a track with two channels of one sample each. The sample rate and all the options are
    // defaults, so changing one of those defaults can break the pins even when the hashing is
    // untouched.
    AudioSet set;
    set.clipBoundaries = {5};
    set.tracks = {{"boom", {{{0.5f, -0.25f, 1.0f}}}}, {"lav", {{{0.0f}, {1e-3f}}}}};
    EXPECT_EQ(computeInputVersion(set), "f3e64faf8a8cceb8");
    EXPECT_EQ(computeOptionsDigest(AnalysisOptions{}), "b109e4e48decabbf");
}

TEST(AnalyzeDriver, InputVersionSeesEveryChange) {
    const AudioSet base = noisePair(4800, 3);
    const std::string v = computeInputVersion(base);
    EXPECT_EQ(v.size(), 16u);
    EXPECT_EQ(v, computeInputVersion(base));

    // Each entry makes one small change that must show in the fingerprint, among them the order of
    // the tracks, the case of an id, and an added channel that holds no samples and so can be seen
    // only through the counts.
    std::vector<std::function<void(AudioSet&)>> changes = {
        [](AudioSet& s) { s.tracks[1].audio.channels[0][4799] += 1e-6f; },
        [](AudioSet& s) { std::swap(s.tracks[0], s.tracks[1]); },
        [](AudioSet& s) { s.tracks[0].id = "Ref"; },
        [](AudioSet& s) { s.sampleRate = 44100; },
        [](AudioSet& s) { s.clipBoundaries = {100}; },
        [](AudioSet& s) { s.tracks[0].audio.channels.push_back({}); },
        // Moving a byte between id and samples must not collide: lengths are hashed too.
        [](AudioSet& s) { s.tracks[0].audio.channels[0].pop_back(); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy of base keeps the changes apart, so a failure points to the one entry that
        // went unnoticed.
        AudioSet changed = base;
        changes[i](changed);
        EXPECT_NE(computeInputVersion(changed), v) << "change " << i;
    }
}

TEST(AnalyzeDriver, CancelledBeforeStartReturnsBareCancelledResult) {
    const AudioSet set = noisePair(48000, 12);
    // The flag is set before the call. Unlike a refused request, the result must then carry no
    // input fingerprint, so an empty inputVersion is normal for a cancelled analysis.
    std::atomic<bool> cancel{true};
    const AnalysisResult r = Analyze(set, pairOptions(), &cancel);
    EXPECT_EQ(r.status, ResultStatus::Cancelled);
    EXPECT_EQ(r.error, "分析已取消");
    EXPECT_TRUE(r.inputVersion.empty());
    EXPECT_TRUE(r.tracks.empty());
}

TEST(AnalyzeDriver, OverallStatusCombinesTargets) {
    AudioSet set = noisePair(96000, 12);
    // All samples are zero, so there is nothing to match with the reference and this target must
    // fail while the other succeeds.
    set.tracks.push_back(track("silent", std::vector<float>(96000, 0.0f)));
    AnalysisOptions options = pairOptions();
    options.targetIds = {"tgt", "silent"};
    AnalysisResult r = Analyze(set, options, nullptr);
    ASSERT_EQ(r.tracks.size(), 2u);
    EXPECT_EQ(r.tracks[0].status, ResultStatus::Ready);
    EXPECT_EQ(r.tracks[1].status, ResultStatus::Failed);
    // One usable target keeps the whole from being Failed, but one failed target keeps it from
    // being Ready. The overall error stays empty; the failure is recorded on the track.
    EXPECT_EQ(r.status, ResultStatus::LowConfidence);
    EXPECT_TRUE(r.error.empty());

    options.targetIds = {"silent"};
    r = Analyze(set, options, nullptr);
    EXPECT_EQ(r.status, ResultStatus::Failed);
    EXPECT_EQ(r.error, "所有目标轨分析失败");
    // When every target fails, the failed track is still listed. That differs from a refused
    // request, which returns no tracks at all.
    EXPECT_EQ(r.tracks.size(), 1u);
}

TEST(AnalyzeDriver, ReferenceWarningsArePrefixedOnEveryTarget) {
    AudioSet set = noisePair(96000, 12);
    auto left = set.tracks[0].audio.channels[0];
    auto right = left;
    // The right channel is the exact negative of the left, so their sum is zero at every sample
    // and the fallback to one channel must step in. Both have equal energy, and the expected text
    // names channel 1, so a tie goes to the first.
    for (auto& v : right) v = -v;
    set.tracks[0].audio.channels = {left, right};
    const AnalysisResult r = Analyze(set, pairOptions(), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    ASSERT_FALSE(r.tracks[0].warnings.empty());
    EXPECT_EQ(r.tracks[0].warnings[0],
              "参考轨：声道求和能量比单声道平均低 20 dB 以上（疑似声道间反相），改用能量最大的第 1 声道做分析");
    EXPECT_EQ(r.tracks[0].status, ResultStatus::Ready);
}

TEST(AnalyzeDriver, ConcurrentAnalysesMatchSerialOnes) {
    // Each analysis plans its own transforms; two at once must neither race nor differ.
    const AudioSet a = noisePair(5 * 48000, 40.3);
    // 44100 only sets the length here; the set keeps the default sample rate. Different lengths
    // and fractional delays make the two analyses differ, so a mix-up between them would show.
    const AudioSet b = noisePair(3 * 44100, -17.6);
    AnalysisOptions options = pairOptions();
    const AnalysisResult serialA = Analyze(a, options, nullptr);
    const AnalysisResult serialB = Analyze(b, options, nullptr);
    AnalysisResult parallelA, parallelB;
    // The threads share only the inputs, which they read, and each writes its own result. Both
    // must be joined before the ASSERT lines, since those can leave the test early and destroying
    // a joinable thread ends the program.
    std::thread ta([&] { parallelA = Analyze(a, options, nullptr); });
    std::thread tb([&] { parallelB = Analyze(b, options, nullptr); });
    ta.join();
    tb.join();
    ASSERT_EQ(parallelA.tracks.size(), 1u);
    ASSERT_EQ(parallelB.tracks.size(), 1u);
    // Compared exactly, without tolerance: running side by side may not change even the last bit.
    // The tolerance of 0.05 samples further down is for accuracy against the true delay.
    EXPECT_EQ(parallelA.tracks[0].measuredDelaySamples, serialA.tracks[0].measuredDelaySamples);
    EXPECT_EQ(parallelB.tracks[0].measuredDelaySamples, serialB.tracks[0].measuredDelaySamples);
    EXPECT_EQ(parallelA.tracks[0].confidence, serialA.tracks[0].confidence);
    EXPECT_NEAR(serialA.tracks[0].measuredDelaySamples, 40.3, 0.05);
    EXPECT_NEAR(serialB.tracks[0].measuredDelaySamples, -17.6, 0.05);
}

}  // namespace
}  // namespace vt
