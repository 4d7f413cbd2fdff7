// What a report draws, reduced from the tracks: the figures of the waveform visual
// (vt::makeVisual) to the last bit, computed only for the columns and samples drawn; the
// summation figures on frames of their own (reportSummation).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "dsp/delay_estimator.h"
#include "dsp/real_fft.h"
#include "dsp/signal_conditioning.h"
#include "phase/spectral_estimate.h"
#include "report.h"

#include "analysis/input_tracks.h"

namespace vtcli {
namespace {

// The band the summation figures are measured over, as the waveform visual measures them.
constexpr double kSumLoHz = 100.0;
constexpr double kSumHiHz = 8000.0;

// The summation figures of `reference` against each of `signals`, as the window measures them
// but on frames that do not overlap: half the transforms, for figures within a few hundredths
// of a dB of the window's on a take of speech, about a tenth on a few seconds.
std::vector<vt::SummationStats> reportSummation(const std::vector<float>& reference,
                                                const std::vector<const std::vector<float>*>& signals,
                                                double sampleRate) {
    return vt::summationLosses(reference, signals, sampleRate, 0, -1, kSumLoHz, kSumHiHz, vt::phaseFftSize(sampleRate));
}
// Columns over which the peak a panel is scaled to is measured.
constexpr int kPeakColumns = 256;

// Correlators by window length and search range: making one costs more than using it, so a
// thread keeps the few it made last for the next take's report.
class Estimators {
public:
    vt::DelayEstimator& get(long long length, long long maxLag) {
        auto& slot = made_[{length, maxLag}];
        if (!slot) {
            if (made_.size() > kKept) {
                made_.clear();
                return get(length, maxLag);
            }
            slot = std::make_unique<vt::DelayEstimator>(static_cast<int>(length), static_cast<int>(maxLag));
        }
        return *slot;
    }

    static Estimators& ofThisThread() {
        thread_local Estimators estimators;
        return estimators;
    }

private:
    static constexpr std::size_t kKept = 4;
    std::map<std::pair<long long, long long>, std::unique_ptr<vt::DelayEstimator>> made_;
};

long long searchRange(const vt::AnalysisResult& result) {
    return std::max(1LL, std::llround(result.options.maxDelayMs * result.sampleRate / 1000.0));
}

// The analysis mix of `track`; a fold the track holds is not copied.
const std::vector<float>& monoOf(const vt::AnalysisTrack& track, std::vector<float>& holder) {
    return track.fold(holder, nullptr, nullptr);
}

// The smallest and largest of n > 0 samples, four vectors of running extremes at a time
// (minimum and maximum are exact in any order).
using Floats4 = float __attribute__((vector_size(16)));

void extremes(const float* x, long long n, float& lo, float& hi) {
    lo = hi = x[0];
    long long i = 0;
    if (n >= 16) {
        Floats4 l[4], h[4];
        for (int k = 0; k < 4; ++k) {
            std::memcpy(&l[k], x + 4 * k, sizeof(Floats4));
            h[k] = l[k];
        }
        for (i = 16; i + 16 <= n; i += 16)
            for (int k = 0; k < 4; ++k) {
                Floats4 v;
                std::memcpy(&v, x + i + 4 * k, sizeof v);
                l[k] = v < l[k] ? v : l[k];
                h[k] = v > h[k] ? v : h[k];
            }
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) {
                lo = std::min(lo, l[k][j]);
                hi = std::max(hi, h[k][j]);
            }
    }
    for (; i < n; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
}

// The samples [first, second) that each column of vt::PeakPyramid::query(start, end,
// columns) reads on a signal of `length` samples (its entries cover whole groups of
// 16^level samples); an empty span for a column it leaves at 0.
std::vector<std::pair<long long, long long>> columnSpans(std::int64_t length, double start, double end, int columns) {
    std::vector<std::pair<long long, long long>> spans(static_cast<std::size_t>(std::max(columns, 0)), {0, 0});
    const vt::PeakPyramid::Columns c = vt::PeakPyramid::columnsFor(length, start, end, columns);
    if (c.none) return spans;
    for (int j = 0; j < columns; ++j) {
        const auto [first, last] = c.entries(j);
        if (first < last) spans[static_cast<std::size_t>(j)] = {first * c.group, std::min(last * c.group, length)};
    }
    return spans;
}

// The stretch the spans cover together when they leave no gap; nothing when one does.
std::optional<std::pair<long long, long long>> unionOf(const std::vector<std::pair<long long, long long>>& spans) {
    std::optional<std::pair<long long, long long>> all;
    for (const auto& [a, b] : spans) {
        if (a >= b) continue;
        if (all && a > all->second) return std::nullopt;
        all = all ? std::pair{all->first, std::max(all->second, b)} : std::pair{a, b};
    }
    return all;
}

// [first, end) of `signal` at `columns` columns, as an envelope panel draws it.
ColumnEnvelope envelopeOf(const std::vector<float>& signal, double first, double end, int columns) {
    ColumnEnvelope e;
    const auto length = static_cast<std::int64_t>(signal.size());
    const auto spans = columnSpans(length, first, end, columns);
    e.lo.assign(spans.size(), 0.0f);
    e.hi.assign(spans.size(), 0.0f);
    for (std::size_t j = 0; j < spans.size(); ++j)
        if (spans[j].first < spans[j].second)
            extremes(signal.data() + spans[j].first, spans[j].second - spans[j].first, e.lo[j], e.hi[j]);
    // The peak over the columns the peak is measured at: when they cover the same stretch
    // as the envelope's, the envelope's own extremes hold it.
    const auto peakSpans = columnSpans(length, first, end, kPeakColumns);
    const auto together = unionOf(peakSpans);
    const auto mag = [](float lo, float hi) { return std::max(std::fabs(double(lo)), std::fabs(double(hi))); };
    if (together && together == unionOf(spans)) {
        for (std::size_t j = 0; j < spans.size(); ++j) e.peak = std::max(e.peak, mag(e.lo[j], e.hi[j]));
    } else if (together) {
        float lo = 0.0f, hi = 0.0f;
        extremes(signal.data() + together->first, together->second - together->first, lo, hi);
        e.peak = mag(lo, hi);
    } else {
        for (const auto& [a, b] : peakSpans) {
            if (a >= b) continue;
            float lo = 0.0f, hi = 0.0f;
            extremes(signal.data() + a, b - a, lo, hi);
            e.peak = std::max(e.peak, mag(lo, hi));
        }
    }
    return e;
}

// The same from a pyramid, through its own query.
ColumnEnvelope envelopeOf(const vt::PeakPyramid& pyramid, double first, double end, int columns) {
    ColumnEnvelope e;
    pyramid.query(first, end, columns, e.lo, e.hi);
    std::vector<float> lo, hi;
    pyramid.query(first, end, kPeakColumns, lo, hi);
    for (std::size_t i = 0; i < lo.size(); ++i)
        e.peak = std::max({e.peak, std::fabs(double(lo[i])), std::fabs(double(hi[i]))});
    return e;
}

// [first, end) of `signal`, less where it ends; nothing for a stretch starting before it.
std::vector<float> excerpt(const std::vector<float>& signal, long long first, long long end) {
    const auto size = static_cast<long long>(signal.size());
    end = std::min(end, size);
    if (first < 0 || first >= end) return {};
    return {signal.begin() + first, signal.begin() + end};
}

// The last track result for `trackId`, as the waveform visual takes it; nothing without one.
const vt::TrackResult* lastResultFor(const vt::AnalysisResult& result, const std::string& trackId) {
    for (std::size_t i = result.tracks.size(); i-- > 0;)
        if (result.tracks[i].trackId == trackId) return &result.tracks[i];
    return nullptr;
}

// `tgt` with the alignment of `t` applied over the result's region, rendered as the
// waveform visual renders it.
std::vector<float> alignedCopy(const std::vector<float>& tgt, const vt::AnalysisResult& result,
                               const vt::TrackResult& t, std::size_t index, bool forced, bool force, double rate) {
    std::vector<float> al = tgt;
    if (!(result.regionStart < result.regionEnd)) return al;
    const vt::RenderOptions options;
    const bool dynamic = result.options.processMode == vt::ProcessMode::Dynamic;
    std::vector<float> rendered;
    if (!dynamic || t.delayCurve.empty() || t.status != vt::ResultStatus::Ready) {
        std::vector<vt::Segment> segments = vt::effectiveSegments(result, index, force);
        // A forced dynamic result is shown as its static alignment.
        if (forced && dynamic) segments = {vt::Segment{result.regionStart, result.regionEnd, t.params}};
        rendered = vt::renderChannel(tgt, segments, {result.regionStart, result.regionEnd, rate}, options, nullptr);
    } else {
        rendered = vt::renderChannelCurve(tgt, t.delayCurve, t.params.polarity, t.params.phase,
                                          {result.regionStart, result.regionEnd, rate}, options, nullptr);
    }
    const auto size = static_cast<long long>(al.size());
    const long long lo = std::max(0LL, result.regionStart);
    const long long hi = std::min(size, result.regionStart + static_cast<long long>(rendered.size()));
    for (long long p = lo; p < hi; ++p)
        al[static_cast<std::size_t>(p)] = rendered[static_cast<std::size_t>(p - result.regionStart)];
    return al;
}

// Options under which a render writes what alignedCopy would: the report renders with
// the defaults (forcing aside, which the report decides itself).
bool rendersAsReport(const vt::RenderOptions& o) {
    const vt::RenderOptions d;
    return !o.bypass && o.edgeMode == d.edgeMode && o.protectEdges == d.protectEdges &&
           o.crossfadeMs == d.crossfadeMs && o.phaseMarginMs == d.phaseMarginMs;
}

// The rendered channel of a ready single-channel target, placed as alignedCopy places its
// own: the track as recorded outside the region, into `holder` unless the region is the
// whole track. Null when the render holds no such channel.
const std::vector<float>* alignedFromRender(const std::vector<float>& tgt, const vt::AnalysisResult& result,
                                            const vt::RenderResult& rendered, const std::string& trackId,
                                            std::vector<float>& holder) {
    for (const vt::RenderedTrack& r : rendered.tracks) {
        if (r.trackId != trackId) continue;
        if (!r.applied || r.channels.size() != 1 || rendered.regionStart != result.regionStart ||
            rendered.regionEnd != result.regionEnd)
            return nullptr;
        const std::vector<float>& src = r.channels.front();
        if (result.regionStart == 0 && src.size() == tgt.size()) return &src;
        holder = tgt;
        const auto size = static_cast<long long>(holder.size());
        const long long lo = std::max(0LL, result.regionStart);
        const long long hi = std::min(size, result.regionStart + static_cast<long long>(src.size()));
        for (long long p = lo; p < hi; ++p)
            holder[static_cast<std::size_t>(p)] = src[static_cast<std::size_t>(p - result.regionStart)];
        return &holder;
    }
    return nullptr;
}

CorrelationView correlationView(Estimators& estimators, const std::vector<float>& reference,
                                const std::vector<float>& target, double sampleRate, long long start, long long length,
                                long long maxLag, long long validStart, long long validEnd) {
    CorrelationView view;
    view.maxLag = maxLag;
    if (length < 16 || maxLag < 1) return view;
    vt::DelayEstimator& estimator = estimators.get(length, maxLag);
    view.rho = estimator.correlate(reference, target, start, validStart, validEnd).rho();
    if (view.rho.empty()) return view;
    const auto mag = [&](std::size_t i) { return std::fabs(view.rho[i]); };
    std::size_t peak = 0;
    for (std::size_t i = 1; i < view.rho.size(); ++i)
        if (mag(i) > mag(peak)) peak = i;
    view.peakLag = static_cast<long long>(peak) - maxLag;
    // The peak's lobe: out from it while the magnitude keeps falling, and never less
    // than a millisecond either side, where noise only ripples the lobe's flank.
    const std::size_t guard = static_cast<std::size_t>(std::max(1LL, std::llround(sampleRate / 1000.0)));
    std::size_t lo = peak, hi = peak;
    while (lo > 0 && mag(lo - 1) < mag(lo)) --lo;
    while (hi + 1 < view.rho.size() && mag(hi + 1) < mag(hi)) ++hi;
    lo = std::min(lo, peak - std::min(peak, guard));
    hi = std::max(hi, std::min(view.rho.size() - 1, peak + guard));
    std::optional<std::size_t> second;
    for (std::size_t i = 0; i < view.rho.size(); ++i) {
        if (i >= lo && i <= hi) continue;
        const bool localMax = (i == 0 || mag(i - 1) <= mag(i)) && (i + 1 == view.rho.size() || mag(i + 1) <= mag(i));
        if (localMax && (!second || mag(i) > mag(*second))) second = i;
    }
    if (second && mag(*second) > 0.0) view.runnerUpLag = static_cast<long long>(*second) - maxLag;
    return view;
}

}  // namespace

CorrelationView correlationView(const std::vector<float>& reference, const std::vector<float>& target,
                                double sampleRate, long long start, long long length, long long maxLag,
                                long long validStart, long long validEnd) {
    return correlationView(Estimators::ofThisThread(), reference, target, sampleRate, start, length, maxLag, validStart,
                           validEnd);
}

ReportData reportData(const vt::AudioSet& set, const vt::AnalysisResult& result, bool force,
                      const vt::RenderResult* rendered, const vt::RenderOptions& renderedWith) {
    return reportData(vt::analysis::analysisInputOf(set), result, force, rendered, renderedWith);
}

ReportData reportData(const vt::AnalysisInput& set, const vt::AnalysisResult& result, bool force,
                      const vt::RenderResult* rendered, const vt::RenderOptions& renderedWith) {
    ReportData data;
    data.result = result;
    if (set.tracks.empty()) return data;
    const double rate = std::max(result.sampleRate, 1.0);
    std::vector<float> refHolder;
    const std::vector<float>& ref = monoOf(*set.tracks.front(), refHolder);
    const double first = static_cast<double>(result.regionStart), end = static_cast<double>(result.regionEnd);
    data.second = loudestSecond(ref, rate, result.regionStart, result.regionEnd);
    const double secondEnd = std::min(end, static_cast<double>(data.second) + rate);
    const int wholeColumns = envelopeColumns(kWholePanelWidth), secondColumns = envelopeColumns(kSecondPanelWidth);
    const auto reduce = [&](const std::vector<float>& signal) {
        return ReportSignal{envelopeOf(signal, first, end, wholeColumns),
                            envelopeOf(signal, static_cast<double>(data.second), secondEnd, secondColumns)};
    };
    data.reference = reduce(ref);
    const bool reuse = rendered != nullptr && rendersAsReport(renderedWith);
    const long long maxLag = searchRange(result);
    Estimators& estimators = Estimators::ofThisThread();

    // Every target's signals first, so that the summation figures measure the reference
    // once for all of them; a target's own copies go as soon as it is drawn.
    struct Signals {
        std::vector<float> rawHolder, alignedHolder;
        const std::vector<float>* raw = nullptr;
        const std::vector<float>* aligned = nullptr;
    };
    std::vector<Signals> signals(set.tracks.size() > 1 ? set.tracks.size() - 1 : 0);
    std::vector<const std::vector<float>*> measured;
    for (std::size_t k = 1; k < set.tracks.size(); ++k) {
        const vt::AnalysisTrack& track = *set.tracks[k];
        Signals& sig = signals[k - 1];
        ReportTarget target;
        target.trackId = track.id();
        sig.raw = &monoOf(track, sig.rawHolder);
        const vt::TrackResult* last = lastResultFor(result, track.id());
        if (last != nullptr) {
            if (last->status == vt::ResultStatus::Ready) {
                target.applied = true;
            } else if (force && last->status == vt::ResultStatus::LowConfidence && !last->outOfRange &&
                       !last->params.bypass) {
                target.applied = target.forced = true;
            }
        }
        if (target.applied) {
            if (reuse && !target.forced && track.channels() == 1)
                sig.aligned = alignedFromRender(*sig.raw, result, *rendered, track.id(), sig.alignedHolder);
            if (sig.aligned == nullptr) {
                const auto index = static_cast<std::size_t>(last - result.tracks.data());
                sig.alignedHolder = alignedCopy(*sig.raw, result, *last, index, target.forced, force, set.sampleRate);
                sig.aligned = &sig.alignedHolder;
            }
        }
        measured.push_back(sig.raw);
        if (sig.aligned != nullptr) measured.push_back(sig.aligned);
        data.targets.push_back(std::move(target));
    }
    const std::vector<vt::SummationStats> sums = reportSummation(ref, measured, set.sampleRate);

    std::size_t at = 0;
    for (std::size_t t = 0; t < data.targets.size(); ++t) {
        ReportTarget& target = data.targets[t];
        Signals& sig = signals[t];
        const std::vector<float>& raw = *sig.raw;
        target.sumBefore = target.sumAfter = sums[at++];
        if (sig.aligned != nullptr) target.sumAfter = sums[at++];
        target.raw = reduce(raw);
        const vt::TrackResult* shown = result.find(target.trackId);
        target.span = closeUpSpan(ref, shown, result);
        target.referenceCloseUp = excerpt(ref, target.span.start, target.span.end);
        target.rawCloseUp = excerpt(raw, target.span.start, target.span.end);
        if (sig.aligned != nullptr) {
            target.aligned = reduce(*sig.aligned);
            target.alignedCloseUp = excerpt(*sig.aligned, target.span.start, target.span.end);
        } else {
            target.aligned = target.raw;
            target.alignedCloseUp = target.rawCloseUp;
        }
        if (shown != nullptr)
            target.correlation =
                correlationView(estimators, ref, raw, rate, target.span.correlationStart, target.span.correlationLength,
                                maxLag, result.regionStart, result.regionEnd);
        sig = Signals{};
    }
    return data;
}

ReportData reportData(const vt::OfflineVisual& visual) {
    ReportData data;
    data.result = visual.result;
    const vt::AnalysisResult& result = data.result;
    const double rate = std::max(result.sampleRate, 1.0);
    const std::vector<float>& ref = visual.reference.samples;
    const double first = static_cast<double>(result.regionStart), end = static_cast<double>(result.regionEnd);
    data.second = loudestSecond(ref, rate, result.regionStart, result.regionEnd);
    const double secondEnd = std::min(end, static_cast<double>(data.second) + rate);
    const auto reduce = [&](const vt::PeakPyramid& p) {
        return ReportSignal{
            envelopeOf(p, first, end, envelopeColumns(kWholePanelWidth)),
            envelopeOf(p, static_cast<double>(data.second), secondEnd, envelopeColumns(kSecondPanelWidth))};
    };
    data.reference = reduce(visual.reference);
    for (const vt::TargetVisual& tv : visual.targets) {
        ReportTarget target;
        target.trackId = tv.trackId;
        target.applied = tv.applied;
        target.forced = tv.forced;
        const std::vector<const std::vector<float>*> measured =
            tv.applied ? std::vector<const std::vector<float>*>{&tv.raw.samples, &tv.aligned.samples}
                       : std::vector<const std::vector<float>*>{&tv.raw.samples};
        const std::vector<vt::SummationStats> sums = reportSummation(ref, measured, rate);
        target.sumBefore = sums.front();
        target.sumAfter = sums.back();
        target.raw = reduce(tv.raw);
        target.aligned = reduce(tv.aligned);
        const vt::TrackResult* shown = result.find(tv.trackId);
        target.span = closeUpSpan(ref, shown, result);
        target.referenceCloseUp = excerpt(ref, target.span.start, target.span.end);
        target.rawCloseUp = excerpt(tv.raw.samples, target.span.start, target.span.end);
        target.alignedCloseUp = excerpt(tv.aligned.samples, target.span.start, target.span.end);
        if (shown != nullptr)
            target.correlation =
                correlationView(ref, tv.raw.samples, rate, target.span.correlationStart, target.span.correlationLength,
                                searchRange(result), result.regionStart, result.regionEnd);
        data.targets.push_back(std::move(target));
    }
    return data;
}

}  // namespace vtcli
