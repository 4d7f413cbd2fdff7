#include "analysis/band_summary.h"

namespace vt::analysis {

void bandsAndPhaseStatic(const Ctx&, const std::vector<float>&, double, bool, bool&, TrackResult&) {}

}  // namespace vt::analysis
