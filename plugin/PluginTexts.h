// The processor's user-facing texts (UTF-8) and the choice labels of its parameters.
#pragma once

#include <juce_core/juce_core.h>

namespace vtp {

// Decodes explicitly as UTF-8 because most of the literals below hold bytes outside ASCII, the "±"
// of the delay labels included. The String owns its text, so the pointer only has to stay valid
// for the call; callers also pass the c_str() of a temporary.
inline juce::String utf8(const char* text) { return juce::String::fromUTF8(text); }

namespace text {

// Parameter choices.
inline constexpr const char* modeDynamic = "动态";
inline constexpr const char* modeStatic = "静态";
inline constexpr const char* maxDelay25 = "±25 ms";
inline constexpr const char* maxDelay50 = "±50 ms";
inline constexpr const char* maxDelay150 = "±150 ms";

// Track ids of a live capture.
inline constexpr const char* referenceTrackId = "reference (side-chain)";
// Both ids are lookup keys as well as labels: toLatePairing finds the two tracks of a capture by
// these exact strings. If either is not found, it returns false and only the aligned pairing is
// analysed.
inline constexpr const char* targetTrackId = "target (this track)";

// Offline status line and diagnostics.
inline constexpr const char* offlinePassRunning = "Pro Tools 正在分析/渲染…";
inline constexpr const char* offlineForcedReady = "已强制应用低置信度结果，点击“渲染”写入";
inline constexpr const char* offlineReady = "分析完成，点击“渲染”写入对齐结果";
inline constexpr const char* offlineNotApplied = "未应用：置信度不足";
inline constexpr const char* offlineGuide = "选中要对齐的片段，在 key input 中选择参考轨，然后点击“分析”";
inline constexpr const char* paramsChangedOffline = "参数已变更，点击「分析」或「渲染」将按新设置生效";
inline constexpr const char* paramsChangedLive = "参数已变更，请重新「检测」";
inline constexpr const char* restartEngine = "已扩大范围或开启相位，请暂停/重启播放引擎后重新检测";
inline constexpr const char* forcedDiagnostic = "已强制应用（低置信度结果，建议试听确认）";

// Live status line.
inline constexpr const char* notReady = "插件尚未就绪，请先启动音频引擎";
inline constexpr const char* capturing = "正在采集：请播放参考轨与本轨都有声音的段落，再次点击“检测”停止并分析";
inline constexpr const char* captureTooShort = "采集不足 1 秒（宿主需处于播放状态），请播放更长的段落后再检测";
// Replaces the message of a valid diagnostic in diagnosticSummary while the side-chain is silent,
// whereas the next text asks for a new detection.
inline constexpr const char* sideChainSilentNow = "侧链没有信号：请检查发送";
inline constexpr const char* sideChainSilent = "侧链（参考轨）没有信号：请把参考轨发送到本插件的侧链输入后重新检测";
inline constexpr const char* analyzingPrefix = "分析中（";
inline constexpr const char* analyzingSuffix = " 秒素材）…";
inline constexpr const char* analysisFailedPrefix = "分析失败：";
inline constexpr const char* unknownReason = "未知原因";
inline constexpr const char* applied = "检测完成，已应用对齐";
inline constexpr const char* appliedTimeOnly = "已应用时间对齐（实时相位需暂停/重启播放引擎以更新延迟补偿）";
inline constexpr const char* beyondCapacity = "检测到的延迟超出当前已缓冲容量，请调大最大延迟并暂停/重启播放引擎后重试";
inline constexpr const char* lowConfidence = "置信度不足，未自动应用（可点击「强制应用」或扩大范围重试）";
inline constexpr const char* forced = "已强制应用低置信度结果";
inline constexpr const char* unforced = "已取消强制应用，保持原声";
inline constexpr const char* cleared = "已清除对齐，输出为原始音频";
inline constexpr const char* captureInterrupted = "采集已中断（音频设置改变），请重新检测";
inline constexpr const char* appliedExceedsMaxDelay =
    "已应用的延迟超出当前“最大延迟”设置，已取消对齐，请调大后重新检测";

// Side-chain pairing (track warnings; the late one also follows the status line after "；").
inline constexpr const char* statusNoteSeparator = "；";
// choosePairing puts the delay between the two halves, so the spaces at the joins belong to the
// literals. A lateBy of 512 reads "宿主侧链比主输入晚 512 样本（宿主延迟补偿），已自动校正".
inline constexpr const char* sideChainLatePrefix = "宿主侧链比主输入晚 ";
inline constexpr const char* sideChainLateSuffix = " 样本（宿主延迟补偿），已自动校正";
// demoteAsAmbiguous joins the four pieces around three figures: the aligned delay, lateBy and the
// late pairing's delay. The order carries meaning, because the suffix says that forcing applies
// the former reading, and the result kept in that case is the aligned one.
inline constexpr const char* pairingAmbiguousPrefix = "无法判断宿主是否延迟了侧链：按侧链与主输入同步测得 ";
inline constexpr const char* pairingAmbiguousLate = " 样本，按侧链晚 ";
inline constexpr const char* pairingAmbiguousLateMeasured = " 样本测得 ";
inline constexpr const char* pairingAmbiguousSuffix = " 样本，两者都可信，未自动应用（强制应用按前者）";

}  // namespace text
}  // namespace vtp
