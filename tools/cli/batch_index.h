// The page a batch leaves beside its summaries: one self-contained HTML file (no script
// or style from anywhere else, nothing from the network) with a row per target of every
// take: its status as a coloured badge, delay, polarity, confidence, warnings, a small
// before/after close-up and a link to its take's report. The rows that need attention
// (not ready, applied by force, with warnings) come first; a few lines of inline script
// sort them by any column and filter them by status, and keep both in the page's
// address (#sort=KEY&dir=asc|desc&status=WORD) so that a view can be linked to. Links
// are relative, so the page works from a copy of the output folder.
#pragma once

#include <string>
#include <vector>

#include "batch_summary.h"

namespace vtcli {

std::string batchIndexHtml(const std::vector<TakeReport>& takes);

}  // namespace vtcli
