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
#include "visual/waveform_visual.h"

namespace vtcli {

// Track 0 of `set` is the reference (as makeVisual expects); with `force`, low-confidence
// results that were forced are drawn applied, as they were rendered. False with `error`
// set, and no file, when the file cannot be written.
bool writeReport(const vt::AudioSet& set, const vt::AnalysisResult& result, bool force, const std::string& path,
                 std::string& error);
// The same from a visual already built (a batch also draws its thumbnails from it).
bool writeReport(const vt::OfflineVisual& visual, const std::string& path, std::string& error);

// The drawing as SVG text.
std::string reportSvg(const vt::OfflineVisual& visual);

// Per target id: a small inline SVG of its close-up before and after alignment. Cheap
// enough for every take of a batch: drawn from the tracks themselves, without rendering
// them; `force` as for writeReport.
std::map<std::string, std::string> reportThumbnails(const vt::AudioSet& set, const vt::AnalysisResult& result,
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

}  // namespace vtcli
