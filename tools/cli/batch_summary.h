// The summary table of a batch: one row per target of every take (one row for a
// take that failed before its targets were known), as CSV for spreadsheets and as
// JSON for scripts. Statuses use the result document's words; warnings are worded as on
// standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/alignment_model.h"
#include "summary.h"

namespace vtcli {

// What became of a take.
enum class TakeOutcome { Done, Skipped, Error, Cancelled };

struct TakeReport {
    std::string name;
    TakeOutcome outcome = TakeOutcome::Error;
    std::string error;                 // Error: why; nothing was written for the take
    std::string folder;                // its output folder
    std::vector<std::string> targets;  // target file names, when the take has no result
    vt::AnalysisResult result;         // Done / Skipped
    // Where each target's file went, by target name: "aligned" (the take folder),
    // "not-aligned" (its not-aligned/ folder, unchanged), "skipped" (--skip-unaligned);
    // a target without an entry had no file written.
    std::map<std::string, std::string> written;
    TargetLevels levels;  // each target's level, for the advice on a target without signal
    // For the index page: each target's small before/after close-up (inline SVG) by
    // target id, and the take's report as a link relative to the page (empty: none).
    std::map<std::string, std::string> thumbnails;
    std::string reportLink;
};

// One summary row: a target of a take with a result, or the take's targets without one.
struct SummaryRow {
    std::string take, target, outcome, status, written = "none", error;
    std::size_t takeIndex = 0;  // in the list the rows were made from
    bool measured = false;
    double delayMs = 0.0, delaySamples = 0.0, confidence = 0.0;
    int polarity = 1;
    std::vector<std::string> warnings;
};

// The rows, in take order; statuses as the result document words them.
std::vector<SummaryRow> summaryRows(const std::vector<TakeReport>& takes);

// The take ran (or was already done) and every one of its targets is ready.
bool takeReady(const TakeReport& take);

// Every target of every reported take is ready.
bool allReady(const std::vector<TakeReport>& takes);

std::string summaryCsv(const std::vector<TakeReport>& takes);
std::string summaryJson(const std::vector<TakeReport>& takes);

}  // namespace vtcli
