// The JSON document of an analysis result, tagged "veltrane-align-result/1".
// Written compactly with no whitespace; doubles as "%.17g" so they read back exactly.
// Pure functions, thread-safe.
#pragma once

#include <string>

#include "model/alignment_model.h"

namespace vt {

inline constexpr const char* kResultFormatTag = "veltrane-align-result/1";

std::string toJson(const AnalysisResult& result);

// True on success. On failure `error` holds "JSON 解析失败：…" or "不支持的结果格式"
// and `result` is untouched unless the format tag was accepted.
bool fromJson(const std::string& text, AnalysisResult& result, std::string& error);

}  // namespace vt
