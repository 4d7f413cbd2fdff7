// A picture of an alignment, as SVG text that a browser opens and scales to its window.
// For every target: the reference and the target before and after alignment over the
// analysed region, over its loudest second, and as lines over a close-up of some 30 ms
// around the clearest transient (where a shift of a millisecond or a polarity flip
// shows); the correlation over the window that close-up comes from, with its peak, its
// runner-up, the search range and an inset around the peak; in dynamic mode the delay
// curve against time, with the bypassed stretches shaded; the per-band summation; and a
// status line with delay, polarity and confidence. Orange is the reference and blue the
// target, as in the plug-in window. Also the small before/after close-up that a batch's
// index page shows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/alignment_model.h"
#include "model/analysis_input.h"
#include "phase/phase_decision.h"
#include "render/track_render.h"
#include "visual/waveform_visual.h"

namespace vtcli {

// Per target id: a small inline SVG of its close-up before and after alignment. Cheap
// enough for every take of a batch: drawn from the tracks themselves, without rendering
// them; `force` as for writeReport.
std::map<std::string, std::string> reportThumbnails(const vt::AudioSet& set, const vt::AnalysisResult& result,
                                                    bool force);
// The same from the tracks as the analysis read them.
std::map<std::string, std::string> reportThumbnails(const vt::AnalysisInput& set, const vt::AnalysisResult& result,
                                                    bool force);

// Start of the one-second stretch of [regionStart, regionEnd) where `signal` is
// loudest, searched in steps of a tenth of a second; regionStart when the region is
// shorter than a second.
long long loudestSecond(const std::vector<float>& signal, double sampleRate, long long regionStart,
                        long long regionEnd);

// The window whose correlation peak the analysis found sharpest: the measured, not
// bypassed window of highest correlation (the earliest on a tie); nothing without one.
std::optional<std::size_t> clearestWindow(const vt::TrackResult& track);

// Where in [first, end) of `signal` the level jumps most, to the millisecond: the start
// of the millisecond whose energy stands highest above the few before it, among those
// carrying a fair share of the stretch's loudest; `first` when the stretch is silent.
long long clearestOnset(const std::vector<float>& signal, double sampleRate, long long first, long long end);

// The stretch a target's close-up shows: about 30 ms around the clearest transient of
// its clearest window (of the region's loudest second without one), within the region.
struct CloseUpSpan {
    long long start = 0, end = 0;
    long long onset = 0;                // the transient itself
    std::optional<std::size_t> window;  // the analysis window it was found in
    long long correlationStart = 0;     // the stretch the correlation is drawn over
    long long correlationLength = 0;
};
CloseUpSpan closeUpSpan(const std::vector<float>& reference, const vt::TrackResult* track,
                        const vt::AnalysisResult& result);

// The plain normalised correlation of the reference against the unaligned target over
// one stretch, lags -maxLag..+maxLag (entry k is lag k - maxLag), with its largest peak
// (in magnitude) and the largest one outside that peak's lobe (at least a millisecond away).
struct CorrelationView {
    long long maxLag = 0;
    std::vector<float> rho;
    long long peakLag = 0;
    std::optional<long long> runnerUpLag;
};
CorrelationView correlationView(const std::vector<float>& reference, const std::vector<float>& target,
                                double sampleRate, long long start, long long length, long long maxLag,
                                long long validStart, long long validEnd);

// How a band sums after alignment, from the residual phase between reference and
// target there: 20·log10|cos(φ/2)| dB, 0 in phase, very negative near cancellation.
double bandSummationDb(double phaseRad);

// The stretches [first, end) of a delay curve that are passed through unchanged:
// runs of bypassed nodes, each node covering halfway to its neighbours.
std::vector<std::pair<long long, long long>> bypassedStretches(const std::vector<vt::DelayPoint>& curve,
                                                               long long regionStart, long long regionEnd);

// Widths of the two envelope panels of a row, the whole region and its loudest second,
// in the drawing's units; an envelope has a column every kEnvelopeStep of them.
inline constexpr double kWholePanelWidth = 500, kSecondPanelWidth = 232, kEnvelopeStep = 1.5;
int envelopeColumns(double panelWidth);

// One signal over one panel's stretch: its minimum and maximum per column, as
// vt::PeakPyramid::query gives them, and its peak magnitude there (what the panel scales to).
struct ColumnEnvelope {
    std::vector<float> lo, hi;
    double peak = 0.0;
};

// A signal as the two envelope panels of a row show it.
struct ReportSignal {
    ColumnEnvelope whole, second;
};

struct ReportTarget {
    std::string trackId;
    bool applied = false;  // as vt::TargetVisual has them
    bool forced = false;
    vt::SummationStats sumBefore, sumAfter;
    ReportSignal raw, aligned;
    CloseUpSpan span;
    // [span.start, span.end) of the reference and of the target before and after alignment.
    std::vector<float> referenceCloseUp, rawCloseUp, alignedCloseUp;
    CorrelationView correlation;  // only with a track result
};

// Everything a report draws, reduced from the tracks: a few thousand numbers per target
// instead of the signals, so that a batch can keep its reports cheap.
struct ReportData {
    vt::AnalysisResult result;
    long long second = 0;  // start of the region's loudest second (of the reference)
    ReportSignal reference;
    std::vector<ReportTarget> targets;  // one per track after the first, in track order
};

// Track 0 of `set` is the reference (as makeVisual expects); with `force`, low-confidence
// results that were forced are drawn applied, as they were rendered. `rendered`, when
// given, is a render of `result` over `set` with `renderedWith`: a target it holds exactly
// as the report would render it (one channel, ready, those options the report's own) is
// taken from it instead of being rendered again. The same figures as the full visual.
ReportData reportData(const vt::AudioSet& set, const vt::AnalysisResult& result, bool force,
                      const vt::RenderResult* rendered = nullptr, const vt::RenderOptions& renderedWith = {});
ReportData reportData(const vt::AnalysisInput& set, const vt::AnalysisResult& result, bool force,
                      const vt::RenderResult* rendered = nullptr, const vt::RenderOptions& renderedWith = {});
// The same from a visual already built.
ReportData reportData(const vt::OfflineVisual& visual);

// The drawing as SVG text.
std::string reportSvg(const ReportData& data);

// False with `error` set, and no file, when the file cannot be written.
bool writeReport(const ReportData& data, const std::string& path, std::string& error);
bool writeReport(const vt::AudioSet& set, const vt::AnalysisResult& result, bool force, const std::string& path,
                 std::string& error);
bool writeReport(const vt::AnalysisInput& set, const vt::AnalysisResult& result, bool force, const std::string& path,
                 std::string& error);

}  // namespace vtcli
