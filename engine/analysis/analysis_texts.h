// Pieces of the analyses' warnings and refusals, in the texts users read. Pure
// functions of their arguments, safe on any thread.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>

namespace vt::analysis {

// A limit as the messages quote it: the shortest text that reads back as `v` ("20",
// "0.1", "10000"), whatever the host's locale.
inline std::string limitText(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A time in the warnings: "12.34 s".
inline std::string secondsText(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

inline constexpr const char* kPhaseFlipWarning = "极性由相位拟合确定（与互相关峰值符号相反）";

}  // namespace vt::analysis
