#include "analysis/crosstalk.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "analysis/analysis_texts.h"

namespace vt::analysis {

namespace {

// A delay to a tenth of a sample with a true minus sign.
std::string delayText(double delaySamples) {
    const std::string delay = fixedText(std::abs(delaySamples), 1);
    const bool negative = delaySamples < 0.0 && delay != "0.0";
    return (negative ? "−" : "") + delay;
}

}  // namespace

std::string crosstalkWarning(double delaySamples, double gapDb) {
    return "检测到串音：另一声源延迟 " + delayText(delaySamples) + " 样本，目标轨中低 " +
           std::to_string(std::llround(gapDb)) + " dB，已忽略";
}

std::string otherSourcePeakWarning(double peakDelaySamples, double ownDelaySamples, double gapDb) {
    return "汇总峰值属于目标轨中低 " + std::to_string(std::llround(gapDb)) + " dB 的另一声源（延迟 " +
           delayText(peakDelaySamples) + " 样本），未自动应用；强制应用将采用本轨声源的延迟 " +
           delayText(ownDelaySamples) + " 样本";
}

namespace {

constexpr size_t kMinStretchNodes = 3;
// Up to kEdgeNodes nodes of a neighbouring stretch this far from its delay lean towards
// the other source.
constexpr double kLeaningSamples = 0.5;
// A neighbouring stretch's delay is the median of this many of its nodes nearest the gap.
constexpr size_t kEdgeNodes = 5;

double edgeDelay(const std::vector<DelayPoint>& curve, size_t first, size_t end) {
    std::vector<double> d;
    for (size_t i = first; i < end; ++i) d.push_back(curve[i].delaySamples);
    std::sort(d.begin(), d.end());
    return d[d.size() / 2];
}

// Confident windows that follow one another at one delay: one source, heard for a while.
struct Run {
    std::vector<size_t> nodes;  // window indices, in order
    double delay = 0.0;         // median measured delay of its windows
    double levelDb = 0.0;       // median relative level of its windows
    bool lasting = false;       // outlasts a window: two of its windows share no sample
    bool loud = false;          // within kCrosstalkGapDb of the loudest run: the lav's own source
    bool crosstalk = false;
};

// The nearest loud runs before and after run k (null where there is none).
std::pair<const Run*, const Run*> loudAround(const std::vector<Run>& runs, size_t k) {
    const Run* before = nullptr;
    const Run* after = nullptr;
    for (size_t j = k; j-- > 0;)
        if (runs[j].loud) {
            before = &runs[j];
            break;
        }
    for (size_t j = k + 1; j < runs.size(); ++j)
        if (runs[j].loud) {
            after = &runs[j];
            break;
        }
    return {before, after};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

CrosstalkFinding holdCrosstalkStretches(const std::vector<double>& relativeDb, double jump, double perHop,
                                        double confidenceFloor, long long windowLength,
                                        std::vector<WindowResult>& windows, std::vector<DelayPoint>& curve) {
    const size_t n = curve.size();
    if (windows.size() != n || relativeDb.size() != n) return {};
    // Runs of confident windows by their own peaks, not by the curve: the curve walks from
    // one source to the other across a pause, a window's peak is one source or the other.
    // A run must outlast a window (two of its windows share no sample), as chance peaks in
    // room tone repeat over overlapping neighbours but no further.
    std::vector<Run> runs;
    {
        Run current;
        const auto close = [&] {
            if (!current.nodes.empty()) {
                current.lasting =
                    current.nodes.size() >= kMinStretchNodes &&
                    windows[current.nodes.back()].start - windows[current.nodes.front()].start >= windowLength;
                std::vector<double> d, l;
                for (size_t i : current.nodes) {
                    d.push_back(windows[i].measuredDelaySamples);
                    l.push_back(relativeDb[i]);
                }
                current.delay = median(d);
                current.levelDb = median(l);
                runs.push_back(current);
            }
            current = {};
        };
        for (size_t i = 0; i < n; ++i) {
            const WindowResult& w = windows[i];
            if (!w.valid || curve[i].bypassed || w.atSearchEdge || w.confidence < confidenceFloor ||
                !std::isfinite(relativeDb[i]))
                continue;
            if (!current.nodes.empty() &&
                std::abs(w.measuredDelaySamples - windows[current.nodes.back()].measuredDelaySamples) > jump)
                close();
            current.nodes.push_back(i);
        }
        close();
    }
    double loudest = -HUGE_VAL;
    for (const Run& r : runs)
        if (r.lasting) loudest = std::max(loudest, r.levelDb);
    for (Run& r : runs) r.loud = r.lasting && r.levelDb > loudest - kCrosstalkGapDb;

    // A quiet run is another source when the lav's own source around it sits at another
    // delay, the same on both sides: a source the lav carries clearly quieter than its own
    // and that its own did not walk to.
    CrosstalkFinding finding;
    double weight = 0.0, gap = 0.0;
    for (size_t k = 0; k < runs.size(); ++k) {
        Run& r = runs[k];
        if (r.loud || !r.lasting) continue;
        const auto [before, after] = loudAround(runs, k);
        if (!before && !after) continue;
        bool other = true;
        for (const Run* o : {before, after})
            if (o && std::abs(o->delay - r.delay) <= jump) other = false;
        if (before && after && std::abs(before->delay - after->delay) > jump) other = false;
        if (!other) continue;
        r.crosstalk = true;
        const double w = static_cast<double>(r.nodes.size());
        finding.delay += w * r.delay;
        gap += w * (loudest - r.levelDb);
        weight += w;
        finding.found = true;
    }
    // A loud run the loud runs on both sides leave and return to: a second source as loud
    // in the target as the first.
    bool ambiguous = false;
    for (size_t k = 0; k < runs.size(); ++k) {
        if (!runs[k].loud) continue;
        const auto [before, after] = loudAround(runs, k);
        if (!before || !after || std::abs(before->delay - after->delay) > jump) continue;
        // Not a walk there and back at the speed limit.
        const auto reach = [&](size_t from, size_t to) {
            return jump + perHop * (static_cast<double>(to - from) - 1.0);
        };
        const Run& r = runs[k];
        if (std::abs(before->delay - r.delay) > reach(before->nodes.back(), r.nodes.front()) &&
            std::abs(after->delay - r.delay) > reach(r.nodes.back(), after->nodes.front()))
            ambiguous = true;
    }
    // Loud runs that alternate between two places twice (here, there, here, there): two
    // sources taking turns, not an actor who walks over and back.
    std::vector<double> places;
    for (const Run& r : runs)
        if (r.loud && (places.empty() || std::abs(places.back() - r.delay) > jump)) places.push_back(r.delay);
    for (size_t k = 0; k + 3 < places.size(); ++k)
        if (std::abs(places[k] - places[k + 2]) <= jump && std::abs(places[k + 1] - places[k + 3]) <= jump)
            ambiguous = true;
    // Forcing an undecided curve applies the source of the loudest run.
    double loudestDelay = 0.0;
    for (const Run& r : runs)
        if (r.lasting && r.levelDb == loudest) loudestDelay = r.delay;
    // Once another source is established, the short runs at its delay are its too (a
    // window or two of it says too little about its level).
    for (Run& r : runs) {
        if (r.loud || r.lasting) continue;
        for (const Run& o : runs)
            if (o.crosstalk && o.lasting && std::abs(o.delay - r.delay) <= jump) r.crosstalk = true;
    }
    if (!finding.found) {
        CrosstalkFinding none;
        none.ambiguous = ambiguous;
        none.loudestDelay = loudestDelay;
        return none;
    }
    finding.ambiguous = ambiguous;
    finding.loudestDelay = loudestDelay;
    finding.delay /= weight;
    finding.gapDb = gap / weight;
    finding.held.assign(n, false);

    // Between the loud runs around each crosstalk run the curve follows the lav's own
    // source, interpolated from their delays at the nodes nearest the gap; the loud runs'
    // own end nodes may lean towards the other source (the trajectory smooths across the
    // passage) and join the span replaced.
    for (size_t k = 0; k < runs.size(); ++k) {
        if (!runs[k].crosstalk) continue;
        const auto [before, after] = loudAround(runs, k);
        size_t from = before ? before->nodes.back() + 1 : 0;
        size_t to = after ? after->nodes.front() : n;
        double leftDelay = 0.0, rightDelay = 0.0;
        if (before) {
            const size_t first = before->nodes.front();
            leftDelay = edgeDelay(curve, from - std::min(kEdgeNodes, from - first), from);
            const size_t floor = std::max(first + 1, from > kEdgeNodes ? from - kEdgeNodes : 0);
            while (from > floor && std::abs(curve[from - 1].delaySamples - leftDelay) > kLeaningSamples) --from;
            leftDelay = edgeDelay(curve, from - std::min(kEdgeNodes, from - first), from);
        }
        if (after) {
            const size_t end = after->nodes.back() + 1;
            rightDelay = edgeDelay(curve, to, to + std::min(kEdgeNodes, end - to));
            const size_t ceiling = std::min(end - 1, to + kEdgeNodes);
            while (to < ceiling && std::abs(curve[to].delaySamples - rightDelay) > kLeaningSamples) ++to;
            rightDelay = edgeDelay(curve, to, to + std::min(kEdgeNodes, end - to));
        }
        const double leftPos = before ? static_cast<double>(curve[from - 1].pos) : 0.0;
        const double rightPos = after ? static_cast<double>(curve[to].pos) : 0.0;
        for (size_t i = from; i < to; ++i) {
            if (curve[i].bypassed) continue;
            double d = before ? leftDelay : rightDelay;
            if (before && after && rightPos > leftPos) {
                const double e = (static_cast<double>(curve[i].pos) - leftPos) / (rightPos - leftPos);
                d = leftDelay + (rightDelay - leftDelay) * std::clamp(e, 0.0, 1.0);
            }
            curve[i].delaySamples = d;
            if (windows[i].valid && std::abs(windows[i].measuredDelaySamples - d) > jump) {
                windows[i].trusted = false;
                windows[i].held = true;
                finding.held[i] = true;
            }
        }
    }
    return finding;
}

}  // namespace vt::analysis
