#include "session/offline_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000.0;
constexpr long long kLength = 96000;  // 2 s

using Channels = std::vector<std::vector<float>>;

const char* const kNoKey = "还没有选择参考轨：请点击上方钥匙图标（key input）选择参考轨";

// Three host channels, the key input in the middle: channel 0 lags it by 37 samples,
// channel 2 leads it by 21 samples and is inverted.
Channels threeChannels() {
    const std::vector<float> key = testing::whiteNoise(kLength, 31);
    return {testing::delayed(key, 37.0), key, testing::scaled(testing::delayed(key, -21.0), -1.0f)};
}

OfflineSession::Config config(double maxDelayMs = 50.0, bool force = false) {
    OfflineSession::Config c;
    c.options.maxDelayMs = maxDelayMs;
    c.forceLowConfidence = force;
    return c;
}

// One analysis pass in blocks of 4096 samples.
AnalysisResult analyse(OfflineSession& s, const Channels& channels, int key, const OfflineSession::Config& c) {
    s.beginAnalysis(static_cast<int>(channels.size()), key, kRate);
    for (size_t at = 0; at < channels.front().size(); at += 4096) {
        std::vector<const float*> block;
        for (const auto& ch : channels) block.push_back(ch.data() + at);
        s.appendAnalysis(block.data(), static_cast<int>(block.size()),
                         static_cast<int>(std::min<size_t>(4096, channels.front().size() - at)));
    }
    return s.endAnalysis(c, nullptr);
}

OfflineSession::Fetch fetchFrom(const Channels& clip) {
    return [&clip](std::int64_t start, int n, std::vector<std::vector<float>>& out) {
        for (size_t c = 0; c < clip.size(); ++c) std::copy_n(clip[c].begin() + start, n, out[c].begin());
        return n;
    };
}

// The rendered output channels, read in blocks of 1000 samples.
Channels renderAll(OfflineSession& s, int outputs, long long length) {
    Channels out(static_cast<size_t>(outputs), std::vector<float>(static_cast<size_t>(length)));
    for (long long at = 0; at < length; at += 1000) {
        std::vector<float*> ptrs;
        for (auto& ch : out) ptrs.push_back(ch.data() + at);
        s.renderBlock(ptrs.data(), outputs, at, static_cast<int>(std::min<long long>(1000, length - at)));
    }
    return out;
}

// Largest difference from `want` away from the clip's edges.
double worstInterior(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = 0.0;
    for (size_t i = 2000; i + 2000 < want.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    return worst;
}

// RMS of got - want over RMS of want, away from the clip's edges.
double relativeResidual(const std::vector<float>& got, const std::vector<float>& want, size_t edge = 3000) {
    double e = 0.0, w = 0.0;
    for (size_t i = edge; i + edge < want.size() && i < got.size(); ++i) {
        const double d = double(got[i]) - want[i];
        e += d * d;
        w += double(want[i]) * want[i];
    }
    return w > 0.0 ? std::sqrt(e / w) : 1.0;
}

TEST(OfflineSession, KeyChannelBecomesTheReferenceAndTargetsKeepChannelOrder) {
    const Channels clip = threeChannels();
    OfflineSession s;
    const AnalysisResult r = analyse(s, clip, 1, config());
    ASSERT_EQ(r.status, ResultStatus::Ready) << r.error;
    EXPECT_EQ(r.options.referenceId, "reference (key input)");
    EXPECT_EQ(r.options.targetIds, (std::vector<std::string>{"target 1", "target 2"}));
    EXPECT_EQ(r.regionStart, 0);
    EXPECT_EQ(r.regionEnd, kLength);
    ASSERT_EQ(r.tracks.size(), 2u);
    EXPECT_EQ(r.tracks[0].params.delaySamples, 37);
    EXPECT_EQ(r.tracks[1].params.delaySamples, -21);
    EXPECT_EQ(r.tracks[1].params.polarity, -1);
    EXPECT_EQ(s.lastMessage(), "");
    EXPECT_EQ(s.analysisCount(), 1);
    ASSERT_NE(s.visual(), nullptr);
    EXPECT_EQ(s.visual()->targets.size(), 2u);

    std::string message = "untouched";
    EXPECT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(), &message));
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(s.analysisCount(), 1);  // same material, same options: no second analysis
    const Channels out = renderAll(s, 2, kLength);
    EXPECT_LT(worstInterior(out[0], clip[1]), 1e-6);
    EXPECT_LT(worstInterior(out[1], clip[1]), 1e-6);

    // "Max Delay" changed between the passes: analysed again, on the spot.
    EXPECT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(25.0), nullptr));
    EXPECT_EQ(s.analysisCount(), 2);
    EXPECT_EQ(s.result().options.maxDelayMs, 25.0);
    s.endRender();
    EXPECT_EQ(renderAll(s, 2, 100), Channels(2, std::vector<float>(100, 0.0f)));
}

TEST(OfflineSession, WithoutAKeyInputTheAudioComesBackUnchanged) {
    const Channels clip = threeChannels();
    struct Row {
        int channels, key;
        size_t passedThrough;
    };
    for (const Row row : {Row{3, -1, 3}, Row{3, 3, 3}, Row{1, 0, 0}}) {
        SCOPED_TRACE(row.key);
        const Channels used(clip.begin(), clip.begin() + row.channels);
        OfflineSession s;
        const AnalysisResult r = analyse(s, used, row.key, config());
        EXPECT_EQ(r.status, ResultStatus::Failed);
        EXPECT_EQ(r.error, kNoKey);
        EXPECT_FALSE(s.hasResult());
        EXPECT_EQ(s.lastMessage(), kNoKey);
        EXPECT_EQ(s.visual(), nullptr);

        std::string message;
        EXPECT_FALSE(s.prepareRender(row.channels, row.key, kRate, kLength, fetchFrom(used), config(), &message));
        EXPECT_EQ(message, kNoKey);
        const Channels out = renderAll(s, row.channels, kLength);
        for (size_t c = 0; c < row.passedThrough; ++c) EXPECT_EQ(out[c], used[c]) << c;
        EXPECT_EQ(s.analysisCount(), 0);
    }
}

TEST(OfflineSession, LowConfidenceTargetsAndForcing) {
    Channels clip = threeChannels();
    clip[2] = testing::whiteNoise(kLength, 77);  // unrelated to the key input
    OfflineSession s;
    const AnalysisResult r = analyse(s, clip, 1, config());
    ASSERT_EQ(r.tracks.size(), 2u);
    ASSERT_EQ(r.tracks[1].status, ResultStatus::LowConfidence);
    ASSERT_FALSE(r.tracks[1].outOfRange);
    EXPECT_EQ(s.lastMessage(), "1 条目标轨置信度不足，将保持原样");
    EXPECT_TRUE(s.visual()->targets[0].applied);
    EXPECT_FALSE(s.visual()->targets[1].applied);

    ASSERT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(), nullptr));
    EXPECT_EQ(renderAll(s, 2, kLength)[1], clip[2]);

    // Forced: both are rendered aligned, the forced one with its measured static alignment.
    s.setForce(true);
    EXPECT_EQ(s.lastMessage(), "");
    EXPECT_TRUE(s.visual()->targets[1].forced);
    ASSERT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(50.0, true), nullptr));
    EXPECT_EQ(s.analysisCount(), 1);
    const Channels forced = renderAll(s, 2, kLength);
    const AlignParams& p = r.tracks[1].params;
    // The target read `delay` samples later (with its fraction), whatever the fraction is.
    const double shift = static_cast<double>(p.delaySamples) + p.fractionalDelay;
    const std::vector<float> ideal = testing::scaled(testing::delayed(clip[2], -shift), static_cast<float>(p.polarity));
    EXPECT_LT(relativeResidual(forced[1], ideal), 0.05) << shift;

    // Only low-confidence targets: the render is the original audio.
    const Channels lonely = {clip[1], clip[2]};
    analyse(s, lonely, 0, config());
    EXPECT_EQ(s.lastMessage(), "置信度不足，渲染输出为原始音频");
    EXPECT_FALSE(s.prepareRender(2, 0, kRate, kLength, fetchFrom(lonely), config(), nullptr));
    const Channels unrelated = {clip[1], clip[2], testing::whiteNoise(kLength, 78)};
    analyse(s, unrelated, 0, config());
    EXPECT_EQ(s.lastMessage(), "所有目标轨置信度不足，渲染输出为原始音频");
}

TEST(OfflineSession, VisualIdentityNumbersCountPublications) {
    const Channels clip = threeChannels();
    OfflineSession s;
    s.setForce(true);  // no result yet: nothing to publish
    EXPECT_EQ(s.visual(), nullptr);
    analyse(s, clip, 1, config());
    EXPECT_EQ(s.visual()->id, 1u);
    const auto held = s.visual();
    s.setForce(false);
    EXPECT_EQ(s.visual()->id, 2u);
    EXPECT_EQ(held->id, 1u);  // a published visual is never changed
    analyse(s, clip, 1, config());
    EXPECT_EQ(s.visual()->id, 3u);
    // A render that re-analyses publishes too; one that reuses the analysis does not.
    s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(), nullptr);
    EXPECT_EQ(s.visual()->id, 3u);
    s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(150.0), nullptr);
    EXPECT_EQ(s.visual()->id, 4u);
}

TEST(OfflineSession, HostsThatDeliverLessOrMore) {
    const Channels clip = threeChannels();
    struct Row {
        const char* name;
        std::function<int(int)> delivered;  // what the host returns when asked for n
        long long stopAfter;                // the host has nothing more from here on
        bool sameMaterial;
    };
    const Row rows[] = {
        {"short deliveries", [](int n) { return std::max(n / 3, 1); }, kLength, true},
        {"claims more than asked", [](int n) { return n + 500; }, kLength, true},
        {"ends early", [](int n) { return n; }, 40000, false},       // after the piece that covers 40000
        {"delivers nothing", [](int) { return 0; }, kLength, true},  // a glitch: the analysis is kept
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OfflineSession s;
        analyse(s, clip, 1, config());
        std::vector<std::pair<std::int64_t, int>> asks;
        long long arrived = 0;
        const OfflineSession::Fetch fetch = [&](std::int64_t start, int n, std::vector<std::vector<float>>& out) {
            asks.emplace_back(start, n);
            if (start >= row.stopAfter) return 0;
            const int k = row.delivered(n);
            arrived = start + std::min(k, n);
            for (size_t c = 0; c < clip.size(); ++c)
                for (int i = 0; i < std::min(k, n); ++i)
                    out[c][static_cast<size_t>(i)] = clip[c][static_cast<size_t>(start + i)];
            return k;
        };
        s.prepareRender(3, 1, kRate, kLength, fetch, config(), nullptr);
        for (const auto& [start, n] : asks) {
            EXPECT_LE(n, OfflineSession::kPullSamples);
            EXPECT_LE(start + n, kLength);
        }
        EXPECT_EQ(s.analysisCount(), row.sameMaterial ? 1 : 2);
        const Channels out = renderAll(s, 2, kLength);
        if (row.sameMaterial && arrived > 0) {
            EXPECT_LT(worstInterior(out[0], clip[1]), 1e-6);
        }
        // Whatever did not arrive renders as silence.
        for (long long n = arrived; n < kLength; ++n) ASSERT_EQ(out[0][static_cast<size_t>(n)], 0.0f) << n;
    }
}

TEST(OfflineSession, RenderBlocksOutsideTheClip) {
    const Channels clip = threeChannels();
    OfflineSession s;
    analyse(s, clip, 1, config());
    ASSERT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(), nullptr));
    const Channels whole = renderAll(s, 2, kLength);

    std::vector<float> a(300, 9.0f), b(300, 9.0f), c(300, 9.0f);
    float* three[] = {a.data(), nullptr, c.data()};  // a null output is skipped; a third output has no target
    s.renderBlock(three, 3, kLength - 100, 300);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 100, whole[0].end() - 100));
    EXPECT_EQ(std::vector<float>(a.begin() + 100, a.end()), std::vector<float>(200, 0.0f));
    EXPECT_EQ(c, std::vector<float>(300, 0.0f));
    for (std::int64_t start : std::vector<std::int64_t>{kLength, kLength * 1000, -1000, INT64_MAX - 10, INT64_MIN}) {
        std::fill(b.begin(), b.end(), 9.0f);
        float* one[] = {b.data()};
        s.renderBlock(one, 1, start, 300);
        EXPECT_EQ(b, std::vector<float>(300, 0.0f)) << start;
    }
    float* one[] = {b.data()};
    s.renderBlock(one, 1, -100, 300);
    EXPECT_EQ(std::vector<float>(b.begin(), b.begin() + 100), std::vector<float>(100, 0.0f));
    EXPECT_TRUE(std::equal(b.begin() + 100, b.end(), whole[0].begin()));
    s.renderBlock(nullptr, 2, 0, 300);
    s.renderBlock(one, 1, 0, -5);
}

TEST(OfflineSession, AnalysisPassesWithOddBlocks) {
    const Channels clip = threeChannels();
    OfflineSession s;
    // More channels in a block than announced, and a null channel array: the extra and
    // the null are ignored.
    s.beginAnalysis(3, 1, kRate);
    std::vector<float> extra(kLength, 0.5f);
    const float* wide[] = {clip[0].data(), clip[1].data(), clip[2].data(), extra.data()};
    s.appendAnalysis(wide, 4, static_cast<int>(kLength));
    s.appendAnalysis(nullptr, 3, 100);
    s.appendAnalysis(wide, 3, 0);
    s.appendAnalysis(wide, 3, -7);
    const AnalysisResult r = s.endAnalysis(config(), nullptr);
    ASSERT_EQ(r.status, ResultStatus::Ready);
    EXPECT_EQ(r.regionEnd, kLength);
    ASSERT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(), nullptr));
    EXPECT_EQ(s.analysisCount(), 1);  // exactly the material that was analysed

    // A null channel pointer leaves that channel shorter: analysed over the common length.
    s.beginAnalysis(3, 1, kRate);
    const float* gap[] = {clip[0].data(), clip[1].data(), nullptr};
    s.appendAnalysis(wide, 3, 48000);
    s.appendAnalysis(gap, 3, 48000);
    EXPECT_EQ(s.endAnalysis(config(), nullptr).regionEnd, 48000);

    // A pass without audio fails with the analysis's own reason, and a later render still
    // returns the audio.
    s.beginAnalysis(3, 1, kRate);
    const AnalysisResult empty = s.endAnalysis(config(), nullptr);
    EXPECT_EQ(empty.status, ResultStatus::Failed);
    EXPECT_FALSE(empty.error.empty());
    EXPECT_EQ(s.lastMessage(), empty.error);
    EXPECT_FALSE(s.prepareRender(3, 1, kRate, 0, fetchFrom(clip), config(), nullptr));
    s.endAnalysis(config(), nullptr);  // no pass begun: no key input
    EXPECT_EQ(s.lastMessage(), kNoKey);
}

// A source moving from 50 to 150 samples behind the key input: a dynamic render follows
// the delay curve and lines the target up with the key all along, far better than any
// one fixed alignment could.
TEST(OfflineSession, DynamicRenderFollowsAMovingDelay) {
    constexpr double kSeconds = 10.0;
    auto key = testing::speech(kRate, kSeconds);
    if (key.empty()) key = testing::smoothNoise(static_cast<long long>(kSeconds * kRate), 41);
    const double span = kSeconds * kRate;
    const Channels clip = {key, testing::movingDelay(key, [&](double n) {
                               return 100.0 - 50.0 * std::cos(3.14159265358979 * std::clamp(n / span, 0.0, 1.0));
                           })};
    const long long length = static_cast<long long>(key.size());
    OfflineSession::Config c = config();
    c.options.processMode = ProcessMode::Dynamic;
    OfflineSession s;
    const AnalysisResult r = analyse(s, clip, 0, c);
    ASSERT_EQ(r.status, ResultStatus::Ready) << r.error;
    ASSERT_FALSE(r.tracks[0].delayCurve.empty());

    ASSERT_TRUE(s.prepareRender(2, 0, kRate, length, fetchFrom(clip), c, nullptr));
    EXPECT_EQ(s.analysisCount(), 1);
    const Channels out = renderAll(s, 1, length);
    const size_t edge = static_cast<size_t>(0.5 * kRate);
    // The curve leaves under 0.01 here; the segments' static steps leave over 0.05.
    EXPECT_LT(relativeResidual(out[0], key, edge), 0.025);
    // Against the best single delay: the moving source needs the curve.
    const std::vector<float> still = testing::delayed(clip[1], -100.0);
    EXPECT_GT(relativeResidual(still, key, edge), 0.5);
}

// A host glitch in the render pass (no clip, no fetch, nothing fetched) or material that
// cannot be analysed leaves the good analysis, its visual and message alone; the clip goes
// out unchanged with the reason, and the next real render still reuses the analysis.
TEST(OfflineSession, EmptyOrFailedRenderKeepsTheAnalysis) {
    const Channels clip = threeChannels();
    const Channels brief = {std::vector<float>(clip[0].begin(), clip[0].begin() + 1000),
                            std::vector<float>(clip[1].begin(), clip[1].begin() + 1000),
                            std::vector<float>(clip[2].begin(), clip[2].begin() + 1000)};
    const OfflineSession::Fetch nothing = [](std::int64_t, int, std::vector<std::vector<float>>&) { return 0; };
    const std::string kept = "（之前的分析结果保留）";
    struct Row {
        const char* name;
        long long length;
        OfflineSession::Fetch fetch;
        const Channels* expected;  // what each target renders as; null: silence
        int analyses;              // analyses after the glitch
        bool empty;
    };
    const Row rows[] = {
        {"length 0", 0, fetchFrom(clip), nullptr, 1, true},
        {"no fetch", kLength, nullptr, nullptr, 1, true},
        {"fetch returns nothing", kLength, nothing, nullptr, 1, true},
        {"too short to analyse", 1000, fetchFrom(brief), &brief, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OfflineSession s;
        analyse(s, clip, 1, config());
        const auto visual = s.visual();
        ASSERT_NE(visual, nullptr);
        std::string message;
        EXPECT_FALSE(s.prepareRender(3, 1, kRate, row.length, row.fetch, config(), &message));
        EXPECT_EQ(s.analysisCount(), row.analyses);
        if (row.empty) {
            EXPECT_EQ(message, "宿主没有送来音频，渲染输出为原始音频（之前的分析结果保留）");
        } else {
            EXPECT_NE(message.find("分析区域太短"), std::string::npos) << message;
            EXPECT_EQ(message.substr(message.size() - kept.size()), kept) << message;
        }
        EXPECT_EQ(s.visual(), visual);
        EXPECT_EQ(s.lastMessage(), "");
        EXPECT_TRUE(s.hasResult());
        EXPECT_EQ(s.result().tracks.at(0).params.delaySamples, 37);
        const long long n = std::max(row.length, 100LL);
        const Channels out = renderAll(s, 2, n);
        for (size_t t = 0; t < 2; ++t) {
            const std::vector<float> want =
                row.expected ? (*row.expected)[t == 0 ? 0 : 2] : std::vector<float>(static_cast<size_t>(n), 0.0f);
            EXPECT_EQ(out[t], want) << t;
        }
        // The next real render reuses the analysis and aligns.
        EXPECT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(), nullptr));
        EXPECT_EQ(s.analysisCount(), row.analyses);
        EXPECT_LT(worstInterior(renderAll(s, 2, kLength)[0], clip[1]), 1e-6);
    }
}

// A pass without a key input drops the visual and says why; the next good pass, analysis
// or a render that reuses the analysis, shows the result and its own message again.
TEST(OfflineSession, NoKeyPassFollowedByAGoodOne) {
    Channels clip = threeChannels();
    clip[2] = testing::whiteNoise(kLength, 77);  // one low-confidence target, for a message
    const std::string kSome = "1 条目标轨置信度不足，将保持原样";
    OfflineSession s;
    analyse(s, clip, 1, config());
    ASSERT_EQ(s.lastMessage(), kSome);
    analyse(s, clip, -1, config());
    EXPECT_EQ(s.visual(), nullptr);
    EXPECT_EQ(s.lastMessage(), kNoKey);
    analyse(s, clip, 1, config());
    ASSERT_NE(s.visual(), nullptr);
    EXPECT_EQ(s.visual()->targets.size(), 2u);
    EXPECT_TRUE(s.visual()->targets[0].applied);
    EXPECT_EQ(s.lastMessage(), kSome);

    // Render passes: one without a key input, then one of the analysed material.
    EXPECT_FALSE(s.prepareRender(3, -1, kRate, kLength, fetchFrom(clip), config(), nullptr));
    EXPECT_EQ(s.lastMessage(), kNoKey);
    EXPECT_TRUE(s.prepareRender(3, 1, kRate, kLength, fetchFrom(clip), config(), nullptr));
    EXPECT_EQ(s.analysisCount(), 2);
    EXPECT_EQ(s.lastMessage(), kSome);
    ASSERT_NE(s.visual(), nullptr);
    EXPECT_TRUE(s.visual()->targets[0].applied);
}

// Force and clear come from the host's message thread: while a pass holds the session
// they return at once, and the change is applied when the pass ends.
TEST(OfflineSession, ForceNeverWaitsForAPass) {
    Channels clip = threeChannels();
    clip[2] = testing::whiteNoise(kLength, 77);  // low confidence: forcing shows
    for (const bool value : {true, false}) {
        SCOPED_TRACE(value);
        OfflineSession s;
        analyse(s, clip, 1, config(50.0, !value));
        std::mutex m;
        std::condition_variable cv;
        bool inFetch = false, open = false;
        const OfflineSession::Fetch gated = [&](std::int64_t start, int n, std::vector<std::vector<float>>& out) {
            {
                std::unique_lock lock(m);
                inFetch = true;
                cv.notify_all();
                cv.wait(lock, [&] { return open; });
            }
            for (size_t c = 0; c < clip.size(); ++c) std::copy_n(clip[c].begin() + start, n, out[c].begin());
            return n;
        };
        std::thread pass([&] { s.prepareRender(3, 1, kRate, kLength, gated, config(50.0, !value), nullptr); });
        // Opens the gate after 3 s at the latest, so a setForce that waits for the pass
        // fails the bound below instead of hanging the test.
        std::thread watchdog([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(3), [&] { return open; })) open = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return inFetch; });
        }
        // The pass is held in its fetch with the session locked until `open`.
        const auto before = std::chrono::steady_clock::now();
        s.setForce(value);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, std::chrono::milliseconds(100));
        EXPECT_EQ(s.visual()->targets[1].forced, !value);  // queued, not yet applied
        {
            const std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
        pass.join();
        watchdog.join();
        EXPECT_EQ(s.visual()->targets[1].forced, value);
        EXPECT_EQ(s.lastMessage(), value ? "" : "1 条目标轨置信度不足，将保持原样");
    }
}

}  // namespace
}  // namespace vt
