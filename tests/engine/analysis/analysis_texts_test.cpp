#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/analysis_texts.h"
#include "analysis/crosstalk.h"
#include "support/comma_decimals.h"

namespace vt::analysis {
namespace {

// Every number in a warning, as the warnings quote it, made when called (so under the
// locale of the moment); the expected texts are what printf wrote in the C locale.
struct TextCase {
    std::string got;
    std::string want;
};

std::vector<TextCase> cases() {
    return {
        {secondsText(12.3456), "12.35 s"},
        {secondsText(0.004), "0.00 s"},
        {secondsText(-1.5), "-1.50 s"},
        {secondsText(3600.0), "3600.00 s"},
        {percentText(0.234), "23.4"},
        {percentText(0.008), "0.80"},
        {percentText(1.0), "100."},
        {limitText(0.1), "0.1"},
        {crosstalkWarning(-12.34, 10.4), "检测到串音：另一声源延迟 −12.3 样本，目标轨中低 10 dB，已忽略"},
        {crosstalkWarning(-0.04, 6.0), "检测到串音：另一声源延迟 0.0 样本，目标轨中低 6 dB，已忽略"},
        {otherSourcePeakWarning(37.64, -252.36, 13.6),
         "汇总峰值属于目标轨中低 14 dB 的另一声源（延迟 37.6 样本），未自动应用；强制应用将采用本轨声源的延迟 −252.4 "
         "样本"},
    };
}

TEST(AnalysisTexts, NumbersReadTheSameInAnyLocale) {
    for (const auto& c : cases()) EXPECT_EQ(c.got, c.want);

    const vt::testing::CommaDecimals comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    for (const auto& c : cases()) EXPECT_EQ(c.got, c.want) << "with a decimal comma";  // made again under it
}

}  // namespace
}  // namespace vt::analysis
