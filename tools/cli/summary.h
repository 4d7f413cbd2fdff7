// The short human summary of an analysis that the tool prints to standard error.
#pragma once

#include <string>

#include "model/alignment_model.h"

namespace vtcli {

std::string formatSummary(const vt::AnalysisResult& result);

}  // namespace vtcli
