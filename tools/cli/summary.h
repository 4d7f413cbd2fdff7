// The short human summary of an analysis that the tool prints to standard error.
#pragma once

#include <string>

#include "model/alignment_model.h"

namespace vtcli {

// `problemsOnly` (for --quiet) keeps what explains a nonzero exit: a failed or refused
// analysis and every target that is not ready, with its warnings.
std::string formatSummary(const vt::AnalysisResult& result, bool problemsOnly = false);

}  // namespace vtcli
