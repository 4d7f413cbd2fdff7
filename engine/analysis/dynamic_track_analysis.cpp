#include "analysis/dynamic_track_analysis.h"

namespace vt::analysis {

void analyzeDynamic(const Ctx& ctx, const std::vector<float>&, const std::vector<float>&, int, double, double,
                    TrackResult& result) {
    // Dynamic tracking is not part of this engine yet: report it instead of guessing.
    result.status = ResultStatus::Failed;
    result.warnings.push_back("动态模式暂不可用");
    AlignParams bypass;
    bypass.bypass = true;
    result.segments = {{ctx.regionStart, ctx.regionEnd, bypass}};
}

}  // namespace vt::analysis
