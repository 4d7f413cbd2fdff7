// Lays analysis windows over a region and measures each: level test, clip-boundary
// test, correlation curve and peak. Runs on the analysis worker; allocates the
// records and one delay estimator per call.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "analysis/windows/analysis_context.h"
#include "analysis/windows/analysis_signals.h"
#include "dsp/delay_estimator.h"

namespace vt {

// One evaluated window, as the track analysis and the trajectory search consume it.
struct TrajectoryWindowInput {
    WindowResult window;
    CorrelationCurve curve;     // empty for an invalid window
    double peakStrength = 0.0;  // peak strength x confidence scale; 0 at the search edge or when invalid
    double refLevelDb = 0.0;    // window level relative to the track's typical window level
    double tgtLevelDb = 0.0;
};

}  // namespace vt

namespace vt::analysis {

struct WindowPlan {
    std::int32_t windowLength = 0;
    std::vector<long long> starts;
    double confidenceScale = 1.0;  // below 1 only for regions shorter than 0.15 s
    bool shortRegion = false;      // the region is shorter than one regular window
};

WindowPlan planWindows(long long regionStart, long long regionEnd, double sampleRate, double windowMs, double hopMs);

// How a window evaluation measures one window: the signal pair (conditioned with the
// band-pass correlator, mono otherwise), the readable region and the band. Anything
// that measures a window again (the trajectory's curve provider) uses this too, so
// that both give the same curve bit for bit.
struct WindowCorrelator {
    const AnalysisSignal* ref = nullptr;
    const AnalysisSignal* tgt = nullptr;
    long long regionStart = 0;
    long long regionEnd = 0;
    double sampleRate = 0.0;
    bool gcc = false;  // weighted band-limited correlation, else the plain one
    double gccBeta = 0.0;

    // The curve of the window starting at `start`, with `estimator`'s length and range.
    CorrelationCurve operator()(DelayEstimator& estimator, long long start) const;
    // The same from parts of the signals already at hand, which must cover what the
    // window reads; other threads may measure from the same parts at once.
    CorrelationCurve measure(DelayEstimator& estimator, long long start, const SignalSpan& refPart,
                             const SignalSpan& tgtPart) const;
    // The parts of the two signals that windows starting in [firstStart, lastStart] read.
    long long readFirst(long long firstStart, long long reach) const;
    long long readEnd(long long lastStart, long long length, long long reach) const;
};

// The signals are borrowed and must outlive the correlator.
WindowCorrelator windowCorrelator(const Ctx& ctx, const AnalysisSignal& tgtConditioned, const AnalysisSignal& tgtMono);

// Sees every record just before it is appended and may consume its curve, so that
// long material need not hold one curve per window at once.
using WindowSink = std::function<void(TrajectoryWindowInput& record)>;

// Appends one record per planned window; false when cancelled (records so far stay).
// With a sink, each record passes through it first, in window order. With a pool in
// the context, windows are measured a group at a time on its threads, each with its
// own estimator; the records are the same for any number of threads.
bool evalWindows(const Ctx& ctx, const AnalysisSignal& tgtConditioned, const AnalysisSignal& tgtMono,
                 const WindowPlan& plan, int maxLag, std::vector<TrajectoryWindowInput>& out,
                 const WindowSink& sink = {});

// Frees a record's per-lag lists; its scalars (maxLag, norm, refEnergy) stay.
void dropCurve(CorrelationCurve& curve);

}  // namespace vt::analysis
