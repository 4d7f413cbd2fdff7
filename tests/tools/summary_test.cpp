// The per-target summary on standard error: the delay it prints is the one the target is
// read at.
#include "summary.h"

#include <gtest/gtest.h>

namespace {

vt::AnalysisResult resultWithPhase(bool enabled, bool withSections) {
    vt::AnalysisResult r;
    r.status = vt::ResultStatus::Ready;
    r.sampleRate = 48000.0;
    r.options.alignMode = vt::AlignMode::Phase;
    vt::TrackResult t;
    t.trackId = "lav.wav";
    t.status = vt::ResultStatus::Ready;
    t.params.delaySamples = 149;
    t.params.phase.enabled = enabled;
    t.params.phase.bulkShift = 1;
    if (withSections) t.params.phase.sections = {{0.5, 1000.0, 1}};
    r.tracks.push_back(t);
    return r;
}

TEST(CliSummary, DelayIncludesTheCompensatorsBulkShift) {
    struct Row {
        bool enabled, sections;
        const char* delay;
    };
    // The bulk shift counts only when the compensator runs (enabled, with sections).
    for (const Row& row : {Row{true, true, "（150.00 样本）"}, Row{true, false, "（149.00 样本）"},
                           Row{false, true, "（149.00 样本）"}}) {
        SCOPED_TRACE(row.delay);
        const std::string text = vtcli::formatSummary(resultWithPhase(row.enabled, row.sections));
        EXPECT_NE(text.find(row.delay), std::string::npos) << text;
    }
}

}  // namespace
