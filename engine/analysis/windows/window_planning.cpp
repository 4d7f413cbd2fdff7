#include "analysis/windows/window_planning.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "analysis/windows/correlation_band.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"

namespace vt::analysis {

// A regular grid is used only when the region is longer than one window; a region of exactly one
// window, or a window length that rounds to zero, takes the single-window path below. At 48000 Hz,
// 100 ms and 50 ms give W = 4800 and a step of 2400.
WindowPlan planWindows(long long regionStart, long long regionEnd, double sampleRate, double windowMs, double hopMs) {
    WindowPlan plan;
    const long long regionLength = regionEnd - regionStart;
    // Computed wide first: an absurd window length must not wrap the 32-bit field.
    const double wantedLength = windowMs * sampleRate / 1000.0;
    const long long W = std::isfinite(wantedLength) && wantedLength < 2e9 ? std::llround(wantedLength) : (1LL << 31);
    const double wantedHop = hopMs * sampleRate / 1000.0;
    const long long H = std::isfinite(wantedHop) && wantedHop < 4e18 ? std::llround(wantedHop) : 0;
    // A hop that rounds to zero or less would never advance the loop below.
    const long long step = H >= 2 ? H : 1;

    if (regionLength > W && W > 0) {
        plan.windowLength = static_cast<std::int32_t>(W);
        for (long long s = regionStart; s + W <= regionEnd; s += step) plan.starts.push_back(s);
        if (!plan.starts.empty()) {
            // The grid can stop short of the region's end by less than one step. A gap of at least
            // half a step gets an extra window flush with the end: W = 400 and step 200 over 0 to
            // 1150 give starts 0, 200, 400 and 600, and the gap of 150 adds 750. Over 0 to 1050
            // the gap of 50 gets no window.
            const long long lastEnd = plan.starts.back() + W;
            const long long tail = regionEnd - lastEnd;
            if (tail > 0 && tail >= step / 2) plan.starts.push_back(regionEnd - W);
        }
        return plan;
    }

    // A single window stands for the region, as long as the region itself up to the 32-bit limit.
    // A reversed region gives length 0 but still one start.
    plan.windowLength = static_cast<std::int32_t>(std::clamp<long long>(regionLength, 0, (1LL << 31) - 1));
    plan.starts = {regionStart};
    plan.shortRegion = regionLength < W;
    const double minimum = 0.15 * sampleRate;
    // At 48000 Hz the limit is 7200 samples: a region of 3600 scales confidence by 0.5, and one of
    // 1000 would give 0.14 but stops at 0.2.
    if (static_cast<double>(regionLength) < minimum)
        plan.confidenceScale = std::clamp(static_cast<double>(regionLength) / minimum, 0.2, 1.0);
    return plan;
}

namespace {

// Windows each thread measures per group (see evalWindows): a few, so that the threads
// finish a group close together.
constexpr std::size_t kWindowsPerThread = 6;
// Windows whose levels each thread measures per group (see windowLevelPair).
constexpr std::size_t kLevelsPerThread = 8;

// Gives one level per planned window, at the same index as its start. Only the part inside the
// signal counts, and a window wholly outside it gets 0.
std::vector<double> windowLevels(const AnalysisSignal& signal, const WindowPlan& plan) {
    std::vector<double> levels;
    levels.reserve(plan.starts.size());
    for (long long start : plan.starts) {
        const SignalSpan window = signal.span(start, start + plan.windowLength);
        const long long from = std::clamp(start, 0LL, signal.length());
        const long long to = std::clamp(start + plan.windowLength, from, signal.length());
        levels.push_back(to > from ? pre::rmsNoDc(window.at(from), to - from) : 0.0);
    }
    return levels;
}

// windowLevels() of two signals, each window's two levels measured side by side; with a
// pool, a group of windows at a time from one part of each signal, a window per item.
std::pair<std::vector<double>, std::vector<double>> windowLevelPair(const AnalysisSignal& a, const AnalysisSignal& b,
                                                                    const WindowPlan& plan, WorkerPool* pool) {
    // One signal's span is valid only until its next one.
    if (&a == &b) return {windowLevels(a, plan), windowLevels(b, plan)};
    const std::size_t windows = plan.starts.size();
    std::pair<std::vector<double>, std::vector<double>> levels;
    levels.first.resize(windows);
    levels.second.resize(windows);
    const std::size_t threads = pool != nullptr ? static_cast<std::size_t>(pool->threads()) : 1;
    const std::size_t group = threads > 1 ? threads * kLevelsPerThread : 1;
    for (std::size_t first = 0; first < windows; first += group) {
        const std::size_t count = std::min(group, windows - first);
        const long long lo = plan.starts[first], hi = plan.starts[first + count - 1] + plan.windowLength;
        const SignalSpan wa = a.span(lo, hi);
        const SignalSpan wb = b.span(lo, hi);
        forEachItem(count > 1 ? pool : nullptr, count, [&](std::size_t k) {
            const std::size_t i = first + k;
            const long long start = plan.starts[i];
            const long long fromA = std::clamp(start, 0LL, a.length());
            const long long toA = std::clamp(start + plan.windowLength, fromA, a.length());
            const long long fromB = std::clamp(start, 0LL, b.length());
            const long long toB = std::clamp(start + plan.windowLength, fromB, b.length());
            const float* xa = toA > fromA ? wa.at(fromA) : nullptr;
            const float* xb = toB > fromB ? wb.at(fromB) : nullptr;
            const pre::RmsPair r = pre::rmsNoDcPair(xa, toA - fromA, xb, toB - fromB);
            levels.first[i] = toA > fromA ? r.rmsA : 0.0;
            levels.second[i] = toB > fromB ? r.rmsB : 0.0;
        });
    }
    return levels;
}

double typicalLevelDb(const pre::EnvelopeStats& stats) {
    return pre::toDb(stats.p90 > 1e-6 ? stats.p90 : stats.maxLevel);
}

}  // namespace

WindowCorrelator windowCorrelator(const Ctx& ctx, const AnalysisSignal& tgtConditioned, const AnalysisSignal& tgtMono) {
    WindowCorrelator c;
    c.gcc = ctx.options->useBandpassGcc;
    c.ref = c.gcc ? ctx.refConditioned : ctx.refPlain;
    c.tgt = c.gcc ? &tgtConditioned : &tgtMono;
    c.regionStart = ctx.regionStart;
    c.regionEnd = ctx.regionEnd;
    c.sampleRate = ctx.sampleRate;
    c.gccBeta = ctx.options->gccBeta;
    return c;
}

// The reach widens the target's range for the lag search but stops at the region: with a region
// from 0, a window at 100 and a reach of 480 read from 0, not from -380.
long long WindowCorrelator::readFirst(long long firstStart, long long reach) const {
    return std::max(firstStart - reach, regionStart);
}

long long WindowCorrelator::readEnd(long long lastStart, long long length, long long reach) const {
    return std::min(lastStart + length + reach, regionEnd);
}

CorrelationCurve WindowCorrelator::operator()(DelayEstimator& estimator, long long start) const {
    // Only the window's own samples, and the target's within the search range, are read.
    const long long length = estimator.windowLength();
    const long long reach = estimator.maxLag();
    const SignalSpan r = ref->span(std::max(start, regionStart), std::min(start + length, regionEnd));
    const SignalSpan t = tgt->span(readFirst(start, reach), readEnd(start, length, reach));
    return measure(estimator, start, r, t);
}

// Both operator() and evalWindows end here, the first with spans cut for one window, the second
// with spans shared by a group.
CorrelationCurve WindowCorrelator::measure(DelayEstimator& estimator, long long start, const SignalSpan& r,
                                           const SignalSpan& t) const {
    if (gcc)
        return estimator.correlateGccPhat(r, t, start, regionStart, regionEnd,
                                          {sampleRate, gccBeta, kGccLoHz, correlationHiHz(sampleRate)});
    return estimator.correlate(r, t, start, regionStart, regionEnd);
}

void dropCurve(CorrelationCurve& curve) {
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    std::vector<double>().swap(curve.sums);
    std::vector<double>().swap(curve.targetEnergy);
}

bool evalWindows(const Ctx& ctx, const AnalysisSignal& tgtConditioned, const AnalysisSignal& tgtMono,
                 const WindowPlan& plan, int maxLag, std::vector<TrajectoryWindowInput>& out, const WindowSink& sink) {
    const AnalysisOptions& options = *ctx.options;
    const WindowCorrelator correlator = windowCorrelator(ctx, tgtConditioned, tgtMono);
    const AnalysisSignal& ref = *correlator.ref;
    const AnalysisSignal& tgt = *correlator.tgt;

    // Levels first, so that silent windows cost one RMS each and no correlation.
    const auto [refLevels, tgtLevels] = windowLevelPair(ref, tgt, plan, ctx.pool);
    const pre::EnvelopeStats refStats = pre::computeEnvelopeStats(refLevels);
    const pre::EnvelopeStats tgtStats = pre::computeEnvelopeStats(tgtLevels);
    const double refTypicalDb = typicalLevelDb(refStats);
    const double tgtTypicalDb = typicalLevelDb(tgtStats);

    if (plan.starts.empty()) return true;
    const std::size_t windows = plan.starts.size();
    const int threads = ctx.pool != nullptr ? ctx.pool->threads() : 1;
    // Windows measured per group: enough to keep every thread busy, few enough that
    // the group's curves stay small beside the audio.
    const std::size_t group = threads > 1 ? static_cast<std::size_t>(threads) * kWindowsPerThread : 1;
    // On one thread the estimator is the call's own. On a pool each thread keeps one of
    // its own for the next call of the same shape, so that analyses running side by side
    // (a batch) hold one estimator per thread, not one per thread per analysis.
    std::unique_ptr<DelayEstimator> own;
    const auto estimatorFor = [&]() -> DelayEstimator& {
        if (threads == 1) {
            if (!own) own = std::make_unique<DelayEstimator>(plan.windowLength, maxLag);
            return *own;
        }
        thread_local std::unique_ptr<DelayEstimator> kept;
        if (!kept || kept->windowLength() != plan.windowLength || kept->maxLag() != maxLag) {
            kept.reset();
            kept = std::make_unique<DelayEstimator>(plan.windowLength, maxLag);
        }
        return *kept;
    };
    out.reserve(out.size() + windows);
    std::vector<TrajectoryWindowInput> records;
    long long unitsGiven = 0;

    for (std::size_t first = 0; first < windows; first += group) {
        if (ctx.cancelled()) return false;
        const std::size_t count = std::min(group, windows - first);
        records.assign(count, TrajectoryWindowInput{});
        std::vector<std::size_t> measured;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = first + k;
            TrajectoryWindowInput& record = records[k];
            WindowResult& w = record.window;
            w.start = plan.starts[i];
            w.length = plan.windowLength;
            record.refLevelDb = pre::toDb(refLevels[i]) - refTypicalDb;
            record.tgtLevelDb = pre::toDb(tgtLevels[i]) - tgtTypicalDb;

            if (!pre::isFrameActive(refLevels[i], refStats, options)) w.invalidReason = WindowInvalid::ReferenceQuiet;
            else if (!pre::isFrameActive(tgtLevels[i], tgtStats, options)) w.invalidReason = WindowInvalid::TargetQuiet;
            else if (pre::crossesBoundary(w.start, w.start + plan.windowLength, ctx.clipBoundaries()))
                w.invalidReason = WindowInvalid::CrossesBoundary;
            w.valid = w.invalidReason == WindowInvalid::None;
            if (w.valid) measured.push_back(k);
        }

        if (!measured.empty()) {
            // One part of each signal covers the whole group, so that the threads only read.
            const long long reach = maxLag;
            const long long firstStart = records[measured.front()].window.start;
            const long long lastStart = records[measured.back()].window.start;
            const SignalSpan r =
                ref.span(std::max(firstStart, ctx.regionStart), std::min(lastStart + plan.windowLength, ctx.regionEnd));
            const SignalSpan t = tgt.span(correlator.readFirst(firstStart, reach),
                                          correlator.readEnd(lastStart, plan.windowLength, reach));
            // Windows are handed out one at a time, so a thread held up elsewhere on a
            // busy machine leaves its share to the others.
            forEachItem(measured.size() > 1 ? ctx.pool : nullptr, measured.size(), [&](std::size_t m) {
                DelayEstimator& estimator = estimatorFor();
                TrajectoryWindowInput& record = records[measured[m]];
                WindowResult& w = record.window;
                record.curve = correlator.measure(estimator, w.start, r, t);
                const DelayEstimator::Peak peak = estimator.findPeak(record.curve);
                w.delay = peak.lag;
                w.measuredDelaySamples = peak.measuredDelaySamples;
                w.sign = peak.sign;
                w.rho = peak.rho;
                w.atSearchEdge = peak.atEdge;
                w.confidence = peak.atEdge ? 0.0 : peak.confidence * plan.confidenceScale;
                record.peakStrength = peak.atEdge ? 0.0 : peak.strength * plan.confidenceScale;
            });
        }

        for (auto& record : records) {
            if (sink) sink(record);
            out.push_back(std::move(record));
        }
        if (ctx.progress != nullptr) {
            const long long units =
                kWindowUnits * static_cast<long long>(first + count) / static_cast<long long>(windows);
            ctx.progress->add(units - unitsGiven);
            unitsGiven = units;
        }
    }
    return true;
}

}  // namespace vt::analysis
