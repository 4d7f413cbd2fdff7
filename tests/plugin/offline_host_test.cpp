// The processor under an offline clip host: whole analysis and render passes through
// our own host adapter, re-analysis only when material or options changed, host
// controls, the force flag, the pass log, bad input from the host, and host and
// message threads calling at once.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "Parameters.h"
#include "PassLog.h"
#include "offline_host_adapter.h"
#include "processor_harness.h"
#include "support/test_signals.h"

namespace vt::plugintest {
namespace {

constexpr double kRate = 48000.0;
constexpr long long kLength = 144000;  // 3 s
constexpr int kKey = 1;

const char* const kNoKey = "还没有选择参考轨：请点击上方钥匙图标（key input）选择参考轨";
const char* const kPassRunning = "Pro Tools 正在分析/渲染…";
const char* const kReady = "分析完成，点击“渲染”写入对齐结果";
const char* const kForcedReady = "已强制应用低置信度结果，点击“渲染”写入";

// Noise with little energy near Nyquist, where a short interpolator cannot be exact.
std::vector<float> smoothNoise(long long n, std::uint32_t seed) {
    std::vector<float> x = testing::whiteNoise(n, seed, 0.5f);
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<float> y(x.size(), 0.0f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float a = i > 0 ? x[i - 1] : 0.0f, b = i + 1 < x.size() ? x[i + 1] : 0.0f;
            y[i] = 0.25f * a + 0.5f * x[i] + 0.25f * b;
        }
        x.swap(y);
    }
    return x;
}

// Three clip channels, the key input in the middle: channel 0 lags it by 37.3 samples,
// channel 2 leads it by 20.6 samples and is inverted. Ideally aligned, both equal the key.
Channels clip() {
    const std::vector<float> key = smoothNoise(kLength, 61);
    return {testing::delayed(key, 37.3), key, testing::scaled(testing::delayed(key, -20.6), -1.0f)};
}

// Relative RMS difference from the key input, away from the clip's edges.
double residual(const std::vector<float>& out, const std::vector<float>& key) {
    double e = 0.0, s = 0.0;
    for (std::size_t i = 4800; i + 4800 < key.size(); ++i) {
        e += (double(out[i]) - key[i]) * (double(out[i]) - key[i]);
        s += double(key[i]) * key[i];
    }
    return std::sqrt(e / s);
}

// Largest band difference, in dB, between key + output and the ideal sum 2 * key.
double worstBandErrorDb(const std::vector<float>& out, const std::vector<float>& key) {
    const auto got = bandLevelsDb(testing::mixed(key, out), kRate, 100.0, 8000.0);
    const auto ideal = bandLevelsDb(testing::scaled(key, 2.0f), kRate, 100.0, 8000.0);
    double worst = 0.0;
    for (std::size_t b = 0; b < got.size(); ++b) worst = std::max(worst, std::fabs(got[b] - ideal[b]));
    return worst;
}

juce::File logFile() { return vtp::PassLog::defaultFile(); }

juce::StringArray logLines() {
    juce::StringArray lines;
    lines.addLines(logFile().loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

// The "Process Mode" choice: dynamic (the default) or static.
void setProcessMode(VeltraneAlignProcessor& p, vt::ProcessMode mode) {
    setParameter(p, vtp::ParamId::processMode, mode == vt::ProcessMode::Static ? 1.0f : 0.0f);
}

class OfflinePass : public ::testing::TestWithParam<vt::ProcessMode> {};

TEST_P(OfflinePass, RenderedTargetsSumWithTheReferenceLikeTheIdealAlignment) {
    logFile().deleteFile();
    auto p = makeOfflineProcessor();
    ASSERT_TRUE(p->isOfflineHost());
    setProcessMode(*p, GetParam());
    OfflineTestHost host(*p);
    host.attach();
    EXPECT_TRUE(p->hostAttached());
    EXPECT_EQ(p->statusText(), text("选中要对齐的片段，在 key input 中选择参考轨，然后点击“分析”"));

    const Channels c = clip();
    host.analyse(c, kKey);
    EXPECT_FALSE(p->offlinePassActive());
    EXPECT_EQ(p->statusText(), text(kReady));
    EXPECT_TRUE(p->errorText().isEmpty());
    EXPECT_TRUE(p->isApplied());
    const auto analysed = p->visual();
    ASSERT_NE(analysed, nullptr);
    EXPECT_EQ(analysed->result.options.processMode, GetParam());
    ASSERT_EQ(analysed->targets.size(), 2u);
    EXPECT_EQ(analysed->targets[0].trackId, "target 1");

    bool checkedDuringPass = false;
    FetchBehaviour pieces;
    pieces.delivered = [&](int n) {
        if (!checkedDuringPass) {
            checkedDuringPass = true;
            EXPECT_TRUE(p->offlinePassActive());
            EXPECT_EQ(p->statusText(), text(kPassRunning));
            EXPECT_TRUE(p->errorText().isEmpty());
        }
        return n;
    };
    const auto r = host.render(c, kKey, pieces);
    EXPECT_TRUE(checkedDuringPass);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(p->offlinePassActive());
    ASSERT_EQ(r.outputs.size(), 2u);
    EXPECT_EQ(p->visual(), analysed);  // the analysis was reused, not run again
    for (std::size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        EXPECT_LT(residual(r.outputs[t], c[kKey]), 0.02);
        EXPECT_LT(worstBandErrorDb(r.outputs[t], c[kKey]), 0.5);
    }
    // A one-sample error is well outside that tolerance.
    EXPECT_GT(worstBandErrorDb(testing::delayed(c[kKey], 1.0), c[kKey]), 0.5);

    const juce::StringArray lines = logLines();
    ASSERT_EQ(lines.size(), 1);
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:?\d\d)  analysis done: status=可应用 delay=37\.[0-9]{6} polarity=1 confidence=[01]\.[0-9]{6})");
    EXPECT_TRUE(std::regex_match(lines[0].toStdString(), line)) << lines[0];

    host.detach();
    EXPECT_FALSE(p->hostAttached());
}

INSTANTIATE_TEST_SUITE_P(Modes, OfflinePass, ::testing::Values(vt::ProcessMode::Dynamic, vt::ProcessMode::Static),
                         [](const auto& info) {
                             return std::string(info.param == vt::ProcessMode::Static ? "Static" : "Dynamic");
                         });

TEST(OfflineHost, ChangedMaxDelayAnalysesAgainUnchangedMaterialDoesNot) {
    auto p = makeOfflineProcessor();
    OfflineTestHost host(*p);
    host.attach();
    const Channels c = clip();
    host.analyse(c, kKey);
    const auto first = p->visual();
    ASSERT_NE(first, nullptr);
    host.render(c, kKey);
    host.render(c, kKey);
    EXPECT_EQ(p->visual(), first);

    setParameter(*p, vtp::ParamId::maxDelay, 0.0f);  // "±25 ms"
    const auto r = host.render(c, kKey);
    const auto second = p->visual();
    ASSERT_NE(second, first);
    EXPECT_EQ(second->id, first->id + 1);
    EXPECT_EQ(second->result.options.maxDelayMs, 25.0);
    EXPECT_LT(residual(r.outputs[0], c[kKey]), 0.02);

    // Other material in the render pass is analysed on the spot too.
    Channels other = c;
    other[0] = testing::delayed(c[kKey], 12.0);
    const auto moved = host.render(other, kKey);
    EXPECT_EQ(p->visual()->id, second->id + 1);
    EXPECT_LT(residual(moved.outputs[0], c[kKey]), 0.02);
}

TEST(OfflineHost, HostControlsBelongToTheAttachedHost) {
    auto p = makeOfflineProcessor();
    p->requestAnalyze();  // nobody attached: nothing happens
    p->requestRender();
    OfflineTestHost h1(*p), h2(*p);
    h1.attach();
    p->requestAnalyze();
    p->requestRender();
    p->requestRender();
    EXPECT_EQ(h1.analyzeRequests, 1);
    EXPECT_EQ(h1.renderRequests, 2);
    EXPECT_EQ(parameterValue(*p, vtp::ParamId::detect), 0.0f);  // offline, "detect" is not touched

    p->asDetachHost(&h2);  // another host's detach is ignored
    EXPECT_TRUE(p->hostAttached());
    p->requestRender();
    EXPECT_EQ(h1.renderRequests, 3);
    h1.detach();
    EXPECT_FALSE(p->hostAttached());
    p->requestRender();
    EXPECT_EQ(h1.renderRequests, 3);

    // A new attach replaces the callbacks.
    h1.attach();
    h2.attach();
    p->requestAnalyze();
    EXPECT_EQ(h1.analyzeRequests, 1);
    EXPECT_EQ(h2.analyzeRequests, 1);
    h1.detach();  // no longer the attached host
    EXPECT_TRUE(p->hostAttached());
}

TEST(OfflineHost, ForcingIsClearedByTheNextAnalysisPass) {
    auto p = makeOfflineProcessor();
    OfflineTestHost host(*p);
    host.attach();
    Channels c = clip();
    c[2] = testing::whiteNoise(kLength, 99);  // unrelated: low confidence
    host.analyse(c, kKey);
    ASSERT_EQ(p->visual()->result.tracks[1].status, vt::ResultStatus::LowConfidence);
    EXPECT_EQ(p->statusText(), text("1 条目标轨置信度不足，将保持原样"));
    EXPECT_EQ(p->errorText(), text("1 条目标轨置信度不足，将保持原样"));
    EXPECT_EQ(host.render(c, kKey).outputs[1], c[2]);

    p->setForceLowConfidence(true);
    EXPECT_EQ(p->statusText(), text(kForcedReady));
    EXPECT_TRUE(p->visual()->targets[1].forced);
    {
        // Rendered with its measured alignment: the target read that much later, its sign turned.
        const vt::AlignParams& a = p->visual()->result.tracks[1].params;
        const double shift = static_cast<double>(a.delaySamples) + a.fractionalDelay;
        const auto ideal = testing::scaled(testing::delayed(c[2], -shift), static_cast<float>(a.polarity));
        // White noise up to Nyquist at a near-half fraction: the render's interpolator and
        // the test's long sinc part by about 0.17; one sample off or the wrong sign is over 1.4.
        EXPECT_LT(residual(host.render(c, kKey).outputs[1], ideal), 0.3) << shift;
    }

    p->clearAlignment();
    EXPECT_FALSE(p->visual()->anyForced());
    EXPECT_EQ(host.render(c, kKey).outputs[1], c[2]);

    p->setForceLowConfidence(true);
    host.analyse(c, kKey);  // a new pass starts without forcing
    EXPECT_FALSE(p->visual()->anyForced());
    EXPECT_EQ(host.render(c, kKey).outputs[1], c[2]);

    // Only a low-confidence target, force off: the visual shows nothing applied.
    host.analyse({c[kKey], c[2]}, 0);
    EXPECT_FALSE(p->isApplied());
    EXPECT_EQ(p->statusText(), text("置信度不足，渲染输出为原始音频"));
}

//==============================================================================
// What a host may get wrong. Whatever it is, nothing crashes and the host gets audio
// back: aligned, or its own unchanged.

TEST(OfflineBadInput, WithoutAUsableKeyInputTheClipComesBackUnchanged) {
    const Channels c = clip();
    struct Row {
        const char* name;
        Channels channels;
        int key;
        int outputs;  // what comes back: every non-key channel
    };
    const Row rows[] = {
        {"no key channel", c, -1, 3},
        {"key index out of range", c, 3, 3},
        {"one channel", {c[0]}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        logFile().deleteFile();
        auto p = makeOfflineProcessor();
        OfflineTestHost host(*p);
        host.attach();
        host.analyse(row.channels, row.key);
        EXPECT_EQ(p->statusText(), text(kNoKey));
        EXPECT_EQ(p->errorText(), text(kNoKey));
        EXPECT_EQ(p->visual(), nullptr);
        EXPECT_FALSE(p->isApplied());
        EXPECT_FALSE(p->diagnosticSummary(0).valid);

        const auto r = host.render(row.channels, row.key, {}, kRate, 2048, row.outputs);
        EXPECT_FALSE(r.ok);
        for (int i = 0; i < row.outputs; ++i)
            EXPECT_EQ(r.outputs[static_cast<std::size_t>(i)], row.channels[static_cast<std::size_t>(i)]);

        const juce::StringArray lines = logLines();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[0].endsWith(text("  analysis done: status=分析失败 ") + text(kNoKey))) << lines[0];
        EXPECT_TRUE(lines[1].endsWith(text("  render: ") + text(kNoKey))) << lines[1];
    }
}

TEST(OfflineBadInput, OddAnalysisBlocks) {
    const Channels c = clip();
    auto p = makeOfflineProcessor();
    OfflineTestHost host(*p);
    host.attach();

    // More channels than announced, a null channel array, empty and negative blocks.
    p->asBeginAnalysis(3, kKey, kRate);
    std::vector<float> extra(kLength, 0.9f);
    const float* wide[] = {c[0].data(), c[1].data(), c[2].data(), extra.data()};
    p->asAnalyze(wide, 4, static_cast<int>(kLength));
    p->asAnalyze(nullptr, 3, 4096);
    p->asAnalyze(wide, 3, 0);
    p->asAnalyze(wide, 3, -50);
    p->asEndAnalysis();
    ASSERT_NE(p->visual(), nullptr);
    const auto analysed = p->visual();
    EXPECT_EQ(analysed->length, kLength);
    const auto r = host.render(c, kKey);
    EXPECT_EQ(p->visual(), analysed);  // exactly the clip: not analysed again
    EXPECT_LT(residual(r.outputs[1], c[kKey]), 0.02);

    // A null channel pointer in some blocks: channels of different lengths are analysed
    // over their common length, and the full clip's render analyses it again.
    p->asBeginAnalysis(3, kKey, kRate);
    const float* gap[] = {c[0].data() + 96000, c[1].data() + 96000, nullptr};
    p->asAnalyze(wide, 3, 96000);
    p->asAnalyze(gap, 3, 48000);
    p->asEndAnalysis();
    EXPECT_EQ(p->visual()->length, 96000);
    const auto full = host.render(c, kKey);
    EXPECT_EQ(p->visual()->length, kLength);
    EXPECT_LT(residual(full.outputs[0], c[kKey]), 0.02);

    // Zero-length passes: the analysis reports its reason; the render returns nothing, safely.
    p->asBeginAnalysis(3, kKey, kRate);
    p->asEndAnalysis();
    EXPECT_EQ(p->statusText(), text("分析区域太短（至少 0.1 s）"));
    EXPECT_EQ(p->errorText(), p->statusText());
    const Channels empty(3);
    const auto none = host.render(empty, kKey);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.outputs, Channels(2));
}

TEST(OfflineBadInput, HostsThatFetchOrRenderWrongly) {
    const Channels c = clip();
    auto p = makeOfflineProcessor();
    OfflineTestHost host(*p);
    host.attach();
    host.analyse(c, kKey);
    const auto analysed = p->visual();

    struct Row {
        const char* name;
        FetchBehaviour fetch;
        bool wholeClipArrives;
    };
    FetchBehaviour more, shorter, early;
    more.delivered = [](int n) { return n + 1000; };
    shorter.delivered = [](int n) { return n / 3 + 1; };
    early.endAt = 50000;
    for (const Row& row : {Row{"claims more than asked", more, true}, Row{"short deliveries", shorter, true},
                           Row{"ends early", early, false}}) {
        SCOPED_TRACE(row.name);
        const auto r = host.render(c, kKey, row.fetch);
        EXPECT_TRUE(r.ok);
        std::int64_t expected = 0;
        for (const auto& [start, n] : r.fetches) {
            EXPECT_EQ(start, expected);  // never beyond what the host really delivered
            EXPECT_GE(n, 1);
            EXPECT_LE(n, 8192);
            expected = start + std::min<std::int64_t>(row.fetch.delivered(n), n);
        }
        if (row.wholeClipArrives) {
            EXPECT_EQ(p->visual(), analysed);
            EXPECT_LT(residual(r.outputs[0], c[kKey]), 0.02);
        } else {
            // What arrived (the pieces up to the one covering 50000) is rendered, aligned;
            // the rest is silence.
            const std::ptrdiff_t arrived = 7 * 8192;
            std::vector<float> head(r.outputs[0].begin(), r.outputs[0].begin() + arrived);
            std::vector<float> keyHead(c[kKey].begin(), c[kKey].begin() + arrived);
            EXPECT_LT(residual(head, keyHead), 0.02);
            for (std::size_t i = arrived; i < r.outputs[0].size(); ++i) ASSERT_EQ(r.outputs[0][i], 0.0f) << i;
        }
    }

    // Blocks beyond the clip, partly beyond it, before it, and to null outputs.
    host.render(c, kKey);
    const auto whole = host.render(c, kKey).outputs;
    p->asPrepareRender(3, kKey, kRate, kLength, [&](std::int64_t s, int n, std::vector<std::vector<float>>& out) {
        for (std::size_t ch = 0; ch < 3; ++ch) std::copy_n(c[ch].begin() + s, n, out[ch].begin());
        return n;
    });
    std::vector<float> a(512, 7.0f), b(512, 7.0f);
    float* outs[] = {a.data(), nullptr, b.data()};
    p->asRender(outs, 3, kLength - 256, 512);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 256, whole[0].end() - 256));
    EXPECT_EQ(std::vector<float>(a.begin() + 256, a.end()), std::vector<float>(256, 0.0f));
    EXPECT_EQ(b, std::vector<float>(512, 0.0f));  // no third target
    for (std::int64_t start : std::vector<std::int64_t>{kLength, kLength + 1000000, -100000}) {
        std::fill(a.begin(), a.end(), 7.0f);
        p->asRender(outs, 1, start, 512);
        EXPECT_EQ(a, std::vector<float>(512, 0.0f)) << start;
    }
    p->asRender(nullptr, 2, 0, 512);
    p->asEndRender();
    EXPECT_FALSE(p->offlinePassActive());
}

//==============================================================================

TEST(PassLog, StartsAfreshPastTwoMebibytes) {
    const juce::TemporaryFile temp(".log");
    const juce::File file = temp.getFile();
    vtp::PassLog log(file);

    // Exactly the limit is kept; one byte more is replaced by the new line alone.
    juce::MemoryBlock atLimit(static_cast<std::size_t>(vtp::PassLog::kMaxBytes), true);
    ASSERT_TRUE(file.replaceWithData(atLimit.getData(), atLimit.getSize()));
    log.append("kept");
    EXPECT_GT(file.getSize(), vtp::PassLog::kMaxBytes);

    juce::MemoryBlock big(3000000, true);
    ASSERT_TRUE(file.replaceWithData(big.getData(), big.getSize()));
    log.append("render: 新的一行");
    const juce::String content = file.loadFileAsString();
    EXPECT_TRUE(content.endsWith(text("  render: 新的一行\n"))) << content;
    EXPECT_EQ(juce::StringArray::fromLines(content.trimEnd()).size(), 1);
    EXPECT_LT(file.getSize(), 100);
}

TEST(PassLog, FolderFollowsTheStateHomeAndUnwritableLogsAreIgnored) {
    const juce::String saved = juce::SystemStats::getEnvironmentVariable("XDG_STATE_HOME", {});
    const juce::TemporaryFile blocker;  // a regular file where the folder would go
    ASSERT_TRUE(blocker.getFile().replaceWithText("not a folder"));

    ::setenv("XDG_STATE_HOME", blocker.getFile().getFullPathName().toRawUTF8(), 1);
    EXPECT_EQ(vtp::PassLog::defaultFile(), blocker.getFile().getChildFile("Veltrane/VeltraneAlign.log"));
    {
        auto p = makeOfflineProcessor();
        OfflineTestHost host(*p);
        host.attach();
        const Channels c = clip();
        host.analyse(c, -1);  // logs, or tries to
        p->asLog("a line nobody can write");
        const auto r = host.render(c, kKey);
        EXPECT_TRUE(r.ok);
        EXPECT_LT(residual(r.outputs[0], c[kKey]), 0.02);
    }
    EXPECT_EQ(blocker.getFile().loadFileAsString(), "not a folder");

    // A relative state home is not a valid one: the home folder's default is used.
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(vtp::PassLog::defaultFile(), juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                                               .getChildFile(".local/state/Veltrane/VeltraneAlign.log"));
    ::setenv("XDG_STATE_HOME", saved.toRawUTF8(), 1);
}

//==============================================================================

TEST(OfflineThreads, HostThreadPassesWhileTheMessageThreadReads) {
    auto p = makeOfflineProcessor();
    OfflineTestHost host(*p);
    host.attach();
    const Channels c = clip();
    std::atomic<bool> done{false};
    std::thread hostThread([&] {
        for (int pass = 0; pass < 2; ++pass) {
            host.analyse(c, kKey);
            host.render(c, kKey);
        }
        done = true;
    });
    int reads = 0;
    std::uint64_t lastId = 0;
    while (!done.load()) {
        const auto v = p->visual();
        if (v != nullptr) {
            EXPECT_GE(v->id, lastId);
            lastId = v->id;
            EXPECT_EQ(v->targets.size(), 2u);
        }
        // Whatever moment it is read at, the window sees one of the pass's own texts.
        const juce::String status = p->statusText();
        EXPECT_TRUE(status == text(kPassRunning) || status == text(kReady) ||
                    status == text("选中要对齐的片段，在 key input 中选择参考轨，然后点击“分析”"))
            << status;
        EXPECT_TRUE(p->errorText().isEmpty()) << p->errorText();
        (void)p->diagnosticSummary(1);
        if (v != nullptr) {
            EXPECT_TRUE(p->isApplied());
        }
        (void)p->offlinePassActive();
        if (reads % 64 == 0) p->setForceLowConfidence(false);  // the force button, now and then
        ++reads;
        std::this_thread::yield();
    }
    hostThread.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(p->statusText(), text(kReady));
}

}  // namespace
}  // namespace vt::plugintest
