#include "session/offline_session.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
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
    const long long shift = p.delaySamples + std::llround(p.fractionalDelay);
    if (p.fractionalDelay == 0.0) {
        for (long long n = 3000; n < kLength - 3000; ++n)
            ASSERT_EQ(forced[1][static_cast<size_t>(n)], p.polarity * clip[2][static_cast<size_t>(n + shift)]) << n;
    } else {
        EXPECT_NE(forced[1], clip[2]);
    }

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
        {"ends early", [](int n) { return n; }, 40000, false},  // after the piece that covers 40000
        {"delivers nothing", [](int) { return 0; }, kLength, false},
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
        if (row.sameMaterial) {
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

}  // namespace
}  // namespace vt
