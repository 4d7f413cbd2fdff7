// The window's user-facing texts (UTF-8).
#pragma once

#include <charconv>

#include <juce_core/juce_core.h>

namespace vtu {

// Reads up to the terminating null and copies, so `text` need only live for the call. The
// constants below hold Chinese characters and ±; they must come through here because
// juce::String's plain const char* constructor is meant for ASCII.
inline juce::String utf8(const char* text) { return juce::String::fromUTF8(text); }

// `value` with `decimals` digits after a point, whatever the host's C or C++ locale:
// juce::String(double, n) goes through a stream that follows the global locale.
inline juce::String fixedNumber(double value, int decimals) {
    // The largest finite double has 309 digits before the point, so 512 leaves room for a sign,
    // the point and 201 decimals.
    char digits[512];
    // Rounds to the requested digits: 3.14159 with 2 decimals gives 3.14.
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    // More digits than the buffer holds end in an error code, and the caller gets "?" instead of a
    // cut-off number.
    if (end.ec != std::errc{}) return juce::String(juce::CharPointer_UTF8("?"));
    // to_chars writes no terminating null, so the length must be passed: 4 for 3.14.
    return juce::String(digits, static_cast<size_t>(end.ptr - digits));
}

namespace text {

inline constexpr const char* modeDynamic = "动态跟踪";
inline constexpr const char* modeStatic = "静态固定";
inline constexpr const char* maxDelay25 = "±25 ms";
inline constexpr const char* maxDelay50 = "±50 ms";
inline constexpr const char* maxDelay150 = "±150 ms";
// The trailing space separates the 1-based number the editor appends: 目标 2.
inline constexpr const char* targetPrefix = "目标 ";
inline constexpr const char* phase = "相位校准";
inline constexpr const char* zoomOut = "-";
inline constexpr const char* zoomIn = "+";
inline constexpr const char* zoomFit = "全部";
inline constexpr const char* analyze = "分析";
// In the live variant one button carries this, stopAndAnalyze or analyzing, following the capture
// state.
inline constexpr const char* detect = "检测";
inline constexpr const char* stopAndAnalyze = "停止并分析";
inline constexpr const char* analyzing = "分析中…";
inline constexpr const char* render = "渲染";
inline constexpr const char* clear = "清除";
inline constexpr const char* force = "强制应用";
inline constexpr const char* unforce = "取消强制";
inline constexpr const char* compare = "对比原声";
inline constexpr const char* updateShort = "有更新";
// The version is appended directly after the v; a narrow window shows updateShort instead.
inline constexpr const char* updatePrefix = "新版本 v";
inline constexpr const char* checkUpdates = "检查更新";
inline constexpr const char* checkingUpdates = "检查中…";

inline constexpr const char* tipProcessMode = "动态跟踪：连续跟随演员/吊杆移动；静态固定：全段使用统一偏移";
inline constexpr const char* tipMaxDelay = "最大延迟搜索范围（无线链路延迟较大或远距离麦位可选 ±150 ms）";
inline constexpr const char* tipPhase = "默认关闭（对白推荐纯净时间+极性对齐）；存在明显频段色散时可开启全局相位补偿";
inline constexpr const char* tipTarget = "选区中有多条目标轨时，选择要查看的那一条；渲染时每条都会独立对齐到参考轨";
inline constexpr const char* tipForce = "当前结果置信度较低，点击后强制按估算延迟应用对齐（建议试听确认）";
inline constexpr const char* tipUpdate = "发现新版本，点击查看更新内容并前往官网下载";
inline constexpr const char* tipCheckUpdates = "自动检查更新已关闭，点击检查一次";

// The guide.
inline constexpr const char* guideTitle = "把目标轨对齐到参考轨";
inline constexpr const char* offlineStep1 = "在时间线上选中要对齐的片段（可以多条轨）";
inline constexpr const char* offlineStep2 = "点击上方钥匙图标，选择参考轨";
inline constexpr const char* offlineStep3 = "点击「渲染」完成对齐（想先查看效果可点「分析」）";
inline constexpr const char* offlineTip = "处理方式建议选择「逐个片段」";
inline constexpr const char* liveStep1 = "把参考轨发送到本插件的侧链输入";
inline constexpr const char* liveStep2 = "点击「检测」，播放两轨都有声音的段落";
inline constexpr const char* liveStep3 = "再次点击停止，自动分析并应用";

// The diagnostic bar.
inline constexpr const char* delayLabel = "延迟";
inline constexpr const char* polarityLabel = "极性";
inline constexpr const char* summationLabel = "叠加";
inline constexpr const char* confidenceLabel = "置信";
// Closes a parenthesis that the text before it has to open.
inline constexpr const char* samplesUnit = " 样本)";
inline constexpr const char* inverted = "已反相 Ø";
inline constexpr const char* normal = "正常 +";
inline constexpr const char* phaseOn = "相位已启";

}  // namespace text
}  // namespace vtu
