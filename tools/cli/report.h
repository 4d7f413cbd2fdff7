// A picture of an alignment, as plain SVG that a browser opens: for every target the
// reference and the target before and after alignment, over the analysed region and
// zoomed on its loudest second; in dynamic mode the delay curve with the bypassed
// stretches shaded; the band summary's per-band summation; and a status line with
// delay, polarity and confidence. Drawn with cairo's SVG surface from the engine's
// waveform visual, and written atomically.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/alignment_model.h"
#include "visual/peak_pyramid.h"

namespace vtcli {

// Track 0 of `set` is the reference (as makeVisual expects). False with `error` set,
// and no file, when the picture cannot be drawn whole or the file cannot be written.
bool writeReport(const vt::AudioSet& set, const vt::AnalysisResult& result, const std::string& path,
                 std::string& error);

// Frees the font caches the drawing leaves for the life of the process (cairo's and
// fontconfig's), so that leak checking sees none. Call once, when no report is being drawn.
void releaseReportResources();

// The drawing as SVG text. False with `error` set (and `svg` empty) when cairo could not
// draw it whole.
bool reportSvg(const vt::AudioSet& set, const vt::AnalysisResult& result, std::string& svg, std::string& error);

// Start of the one-second stretch of [regionStart, regionEnd) where `signal` is
// loudest, searched in steps of a tenth of a second; regionStart when the region is
// shorter than a second.
long long loudestSecond(const std::vector<float>& signal, double sampleRate, long long regionStart,
                        long long regionEnd);

// How a band sums after alignment, from the residual phase between reference and
// target there: 20·log10|cos(φ/2)| dB, 0 in phase, very negative near cancellation.
double bandSummationDb(double phaseRad);

// The stretches [first, end) of a delay curve that are passed through unchanged:
// runs of bypassed nodes, each node covering halfway to its neighbours.
std::vector<std::pair<long long, long long>> bypassedStretches(const std::vector<vt::DelayPoint>& curve,
                                                               long long regionStart, long long regionEnd);

}  // namespace vtcli
