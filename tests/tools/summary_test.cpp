// The per-target summary on standard error: the delay it prints is the one the target is
// read at.
#include "summary.h"

#include <gtest/gtest.h>

namespace {

// One target at 48 kHz in phase mode with a plain delay of 149 samples and a bulk shift of 1, so a
// printed 150 or 149 tells whether the shift was added. The flag and the sections are set apart
// because each alone must leave the shift out.
vt::AnalysisResult resultWithPhase(bool enabled, bool withSections) {
    vt::AnalysisResult r;
    r.status = vt::ResultStatus::Ready;
    r.sampleRate = 48000.0;
    r.options.alignMode = vt::AlignMode::Phase;
    vt::TrackResult t;
    t.trackId = "lav.wav";
    t.status = vt::ResultStatus::Ready;
    t.params.delaySamples = 149;
    t.params.phase.enabled = enabled;
    t.params.phase.bulkShift = 1;
    if (withSections) t.params.phase.sections = {{0.5, 1000.0, 1}};
    r.tracks.push_back(t);
    return r;
}

TEST(CliSummary, DelayIncludesTheCompensatorsBulkShift) {
    struct Row {
        bool enabled, sections;
        // The brackets are part of the expected text, so 149.00 cannot match inside a longer
        // figure such as 1149.00.
        const char* delay;
    };
    // The bulk shift counts only when the compensator runs (enabled, with sections).
    for (const Row& row : {Row{true, true, "（150.00 样本）"}, Row{true, false, "（149.00 样本）"},
                           Row{false, true, "（149.00 样本）"}}) {
        SCOPED_TRACE(row.delay);
        const std::string text = vtcli::formatSummary(resultWithPhase(row.enabled, row.sections));
        EXPECT_NE(text.find(row.delay), std::string::npos) << text;
    }
}

// Marks a window that was not measured.
constexpr long long kUnmeasured = -1;

// Windows 0.5 s apart at 48 kHz with these whole-sample delays.
std::vector<vt::WindowResult> windowsWith(const std::vector<long long>& delays) {
    std::vector<vt::WindowResult> windows;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        vt::WindowResult w;
        // Windows are 48000 samples long but start 24000 apart, so neighbours overlap by half.
        w.start = static_cast<long long>(i) * 24000;
        w.length = 48000;
        // The marker is still stored as the delay of the invalid window, so code that ignores the
        // valid flag would read -1. A real delay of -1 sample cannot be expressed through this
        // helper.
        w.valid = delays[i] != kUnmeasured;
        w.delay = delays[i];
        windows.push_back(w);
    }
    return windows;
}

TEST(CliSummary, WindowDelaysTellAMovingSourceFromOtherMaterial) {
    using P = vtcli::WindowPattern;
    struct Row {
        const char* what;
        std::vector<long long> delays;
        P pattern;
    };
    for (const Row& row : {
             // The walk away and back starts and ends at 100, so comparing the first and last
             // window is not enough to find movement. Length matters too: 100, 103, 106, 110 alone
             // counts as agreeing, while the same start carried on to eight windows is moving. Two
             // measured windows 800 samples apart are still too few to call scattered, but 793,
             // 813, 32 are enough.
             Row{"all agree", {100, 100, 101, 100, 100, 99, 100, 100}, P::Agreeing},
             Row{"one stray window", {100, 100, 100, 400, 100, 100, 100, 100}, P::Agreeing},
             Row{"a steady walk away", {100, 103, 106, 110, 113, 116, 120, 123}, P::Moving},
             Row{"a walk away and back", {100, 110, 120, 130, 140, 130, 120, 110, 100}, P::Moving},
             Row{"a walk with unmeasured pauses", {100, kUnmeasured, 106, 110, kUnmeasured, 116, 120, 123}, P::Moving},
             Row{"no pattern", {100, -2400, 1800, 40, -900, 2200, -1500, 600}, P::Scattered},
             Row{"too few windows to say", {100, 900, kUnmeasured}, P::Agreeing},
             Row{"three windows back and forth", {793, 813, 32}, P::Scattered},
             Row{"four windows of a short walk", {100, 103, 106, 110}, P::Agreeing},
             Row{"three windows, two agreeing", {100, 101, 700}, P::Agreeing},
         }) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(vtcli::windowPattern(windowsWith(row.delays)), row.pattern);
    }
}

// The result and its track are both marked low confidence. An empty list of delays gives a target
// without windows, which the test for a silent target starts from.
vt::AnalysisResult notReady(const std::vector<long long>& delays, const std::vector<std::string>& warnings) {
    vt::AnalysisResult r;
    r.status = vt::ResultStatus::LowConfidence;
    r.sampleRate = 48000.0;
    vt::TrackResult t;
    t.trackId = "lav.wav";
    t.status = vt::ResultStatus::LowConfidence;
    t.windows = windowsWith(delays);
    t.warnings = warnings;
    r.tracks.push_back(t);
    return r;
}

// The terminal's advice fits what the windows show, and never asks for a click.
TEST(CliSummary, AdviceForATargetThatIsNotReadyFitsItsWindows) {
    // The second warning tells the reader to click, which the rows below forbid in the output, so
    // the summary cannot simply copy the warnings through.
    const std::vector<std::string> warnings = {"各窗口延迟估计不一致（一致性 27%）",
                                               "置信度不足，未自动应用；可扩大搜索范围或点击强制应用"};
    struct Row {
        const char* what;
        std::vector<long long> delays;
        std::vector<const char*> present, absent;
    };
    // Each row passes the same two warnings, so a difference in the advice can come only from the
    // window delays.
    for (const Row& row : {
             Row{"moving", {100, 103, 106, 110, 113, 116, 120, 123}, {"--mode dynamic"}, {"点击", "配对"}},
             Row{"unrelated",
                 {100, 2400, 1800, 40, 900, 2200, 1500, 600},
                 {"请检查参考轨与目标轨的配对"},
                 {"点击", "扩大", "--max-delay-ms", "--mode dynamic"}},
             Row{"neither", {100, 100, 100, 100, 100, 100, 100, 100}, {"--max-delay-ms", "--force"}, {"点击"}},
         }) {
        SCOPED_TRACE(row.what);
        const std::string text = vtcli::formatSummary(notReady(row.delays, warnings));
        for (const char* p : row.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const char* a : row.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
    }
    // In dynamic mode the moving source is already followed: no advice to switch to it.
    vt::AnalysisResult dynamic = notReady({100, 103, 106, 110, 113, 116, 120, 123}, warnings);
    // Delays and warnings are those of the moving row above; only the process mode differs, so the
    // advice has to look at the options as well as the windows.
    dynamic.options.processMode = vt::ProcessMode::Dynamic;
    EXPECT_EQ(vtcli::formatSummary(dynamic).find("--mode dynamic"), std::string::npos);
}

// Two devices' clocks: the drift is quoted with the option that follows it, and the
// steadily growing window delays are not taken for a walking actor.
TEST(CliSummary, ClockDriftIsQuotedWithTheModeThatFollowsIt) {
    // The two figures agree: 20.3 millionths of a 60000 ms minute is 1.218 ms, shown as 1.2.
    const std::string drift = "两段录音的时钟相差约 +20.3 ppm（每分钟 1.2 ms）：请使用动态模式";
    // These are the delays that bring up the moving-source advice in the test above. With the
    // drift warning present, the clock explanation has to win over it.
    const std::string text = vtcli::formatSummary(notReady(
        {100, 103, 106, 110, 113, 116, 120, 123},
        {"各窗口延迟估计不一致（一致性 27%）", drift, "置信度不足，未自动应用；可扩大搜索范围或点击强制应用"}));
    EXPECT_NE(text.find(drift + "（--mode dynamic）"), std::string::npos) << text;
    EXPECT_NE(text.find("时钟不同步"), std::string::npos) << text;
    for (const char* absent : {"移动的声源", "点击", "配对"}) EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST(CliSummary, ATargetWithoutSignalIsNamedWithItsLevel) {
    vt::AnalysisResult r = notReady({}, {"区域内没有足够能量的共同内容，未生成结果"});
    r.status = vt::ResultStatus::Failed;
    r.error = "所有目标轨分析失败";
    r.tracks[0].status = vt::ResultStatus::Failed;
    // The last argument pairs a track id with its level. The level is printed without decimals,
    // -78.3 becoming 78 behind a typographic minus sign, not a hyphen.
    const std::string silent = vtcli::formatSummary(r, false, {{"lav.wav", -78.3}});
    EXPECT_NE(silent.find("目标轨几乎无信号（−78 dBFS）"), std::string::npos) << silent;
    EXPECT_NE(silent.find("领夹麦"), std::string::npos) << silent;
    // The words checked here and on the next line come from the warning and the error set above:
    // the level message replaces both instead of standing beside them.
    EXPECT_EQ(silent.find("共同内容"), std::string::npos) << silent;
    EXPECT_EQ(silent.find("分析失败"), std::string::npos) << silent;
    // A target with signal that failed keeps the engine's account.
    const std::string loud = vtcli::formatSummary(r, false, {{"lav.wav", -24.0}});
    EXPECT_NE(loud.find("分析失败"), std::string::npos) << loud;
    EXPECT_EQ(loud.find("几乎无信号"), std::string::npos) << loud;
}

TEST(CliSummary, RenderNotesLeaveOutInternalNames) {
    const std::vector<std::string> notes = vtcli::userRenderNotes({
        "边界策略：使用区域外源音频（UseHandles），无源音频处平滑保护/补零",
        "lav.wav：已处理，1 个参数区块，边界补零/保护 138 样本/声道",
        "lav2.wav：已处理，连续分数延迟轨迹（12 节点），边界补零/保护 0 样本/声道",
        "lav3.wav：结果为低置信度，未应用，保留原音频",
    });
    // Four notes go in and three come out: the edge policy line is dropped and the others keep
    // their order.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], "lav.wav：已对齐；文件首尾有 138 个样本移出了源音频的范围，以静音补齐");
    // A padding count of 0 drops the padding clause, where the 138 above keeps it. The node count
    // is not passed on either.
    EXPECT_EQ(notes[1], "lav2.wav：已对齐（随时间变化的延迟）");
    EXPECT_EQ(notes[2], "lav3.wav：结果为低置信度，未应用，保留原音频");
    // Unlike the policy in the first list, this one yields a note, worded with the command-line
    // option.
    EXPECT_EQ(vtcli::userRenderNotes({"边界策略：区域外一律补零（ZeroPad）"}),
              std::vector<std::string>{"分析区域之外按静音处理（--edge zero）"});
}

}  // namespace
