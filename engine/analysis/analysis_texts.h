// Pieces of the analyses' warnings and refusals, in the texts users read. Pure
// functions of their arguments, safe on any thread.
#pragma once

#include <charconv>
#include <string>

namespace vt::analysis {

// A limit as the messages quote it: the shortest text that reads back as `v` ("20",
// "0.1", "10000"), whatever the host's locale.
inline std::string limitText(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// `v` with `decimals` digits after the point, as printf's "%.*f" writes it in the C
// locale: warnings are stored in result documents, and a host may run with a comma as
// its decimal separator.
inline std::string fixedText(double v, int decimals) {
    char buf[400];  // room for the widest double in fixed notation
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return r.ec == std::errc{} ? std::string(buf, r.ptr) : std::string("?");
}

// A time in the warnings: "12.34 s".
inline std::string secondsText(double s) { return fixedText(s, 2) + " s"; }

// A share as a percentage, four characters of "%f": 23.4, 0.80, "100." for 100 %.
inline std::string percentText(double fraction) { return fixedText(100.0 * fraction, 6).substr(0, 4); }

inline constexpr const char* kPhaseFlipWarning = "极性由相位拟合确定（与互相关峰值符号相反）";

}  // namespace vt::analysis
