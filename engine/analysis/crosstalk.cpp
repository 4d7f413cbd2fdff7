#include "analysis/crosstalk.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "analysis/analysis_texts.h"

namespace vt::analysis {

std::string crosstalkWarning(double delaySamples, double gapDb) {
    const std::string delay = fixedText(std::abs(delaySamples), 1);
    const bool negative = delaySamples < 0.0 && delay != "0.0";
    return std::string("检测到串音：另一声源延迟 ") + (negative ? "−" : "") + delay + " 样本，目标轨中低 " +
           std::to_string(std::llround(gapDb)) + " dB，已忽略";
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

struct Stretch {
    size_t first = 0, end = 0;  // nodes [first, end), none bypassed
    double delay = 0.0;         // median node delay
    double levelDb = 0.0;       // mean relative level of its valid windows
    int measured = 0;           // valid windows with a finite level
};

}  // namespace

CrosstalkFinding holdCrosstalkStretches(const std::vector<double>& relativeDb, double jump,
                                        std::vector<WindowResult>& windows, std::vector<DelayPoint>& curve) {
    const size_t n = curve.size();
    if (windows.size() != n || relativeDb.size() != n) return {};
    // Walkable stretches of kept nodes.
    std::vector<Stretch> stretches;
    for (size_t i = 0; i < n;) {
        if (curve[i].bypassed) {
            ++i;
            continue;
        }
        Stretch s;
        s.first = i;
        size_t j = i + 1;
        while (j < n && !curve[j].bypassed && std::abs(curve[j].delaySamples - curve[j - 1].delaySamples) <= jump) ++j;
        s.end = j;
        std::vector<double> delays;
        double sum = 0.0;
        for (size_t k = i; k < j; ++k) {
            delays.push_back(curve[k].delaySamples);
            if (windows[k].valid && std::isfinite(relativeDb[k])) {
                sum += relativeDb[k];
                ++s.measured;
            }
        }
        std::nth_element(delays.begin(), delays.begin() + static_cast<long>(delays.size() / 2), delays.end());
        s.delay = delays[delays.size() / 2];
        s.levelDb = s.measured > 0 ? sum / s.measured : 0.0;
        // A stretch of a node or two is the passage from one source to the other.
        if (j - i >= kMinStretchNodes) stretches.push_back(s);
        i = j;
    }

    // A stretch is crosstalk when every neighbour stretch carries the target clearly louder,
    // at a delay of its own, and the neighbours on both sides agree with each other.
    std::vector<bool> crosstalk(stretches.size(), false);
    for (size_t k = 0; k < stretches.size(); ++k) {
        const Stretch& s = stretches[k];
        if (s.measured == 0) continue;
        const Stretch* before = k > 0 ? &stretches[k - 1] : nullptr;
        const Stretch* after = k + 1 < stretches.size() ? &stretches[k + 1] : nullptr;
        if (!before && !after) continue;
        bool quieter = true;
        for (const Stretch* o : {before, after})
            if (o &&
                (o->measured == 0 || o->levelDb - s.levelDb < kCrosstalkGapDb || std::abs(o->delay - s.delay) <= jump))
                quieter = false;
        if (before && after && std::abs(before->delay - after->delay) > jump) quieter = false;
        crosstalk[k] = quieter;
    }

    CrosstalkFinding finding;
    double weight = 0.0;
    for (size_t k = 0; k < stretches.size(); ++k) {
        if (!crosstalk[k]) continue;
        const Stretch& s = stretches[k];
        const Stretch* before = k > 0 ? &stretches[k - 1] : nullptr;
        const Stretch* after = k + 1 < stretches.size() ? &stretches[k + 1] : nullptr;
        // The lav's own source across the stretch and the passages to it: between the
        // stretches either side, each taken at its few nodes nearest to this one (its very
        // last node may already lean towards the other source).
        // Its last nodes may already lean towards the other source (the trajectory smooths
        // across the passage): those join the stretch to be replaced.
        size_t from = before ? before->end : 0;
        size_t to = after ? after->first : n;
        double leftDelay = 0.0, rightDelay = 0.0;
        if (before) {
            leftDelay = edgeDelay(curve, before->end - std::min(kEdgeNodes, before->end - before->first), before->end);
            const size_t floor = std::max(before->first + 1, before->end > kEdgeNodes ? before->end - kEdgeNodes : 0);
            while (from > floor && std::abs(curve[from - 1].delaySamples - leftDelay) > kLeaningSamples) --from;
            leftDelay = edgeDelay(curve, from - std::min(kEdgeNodes, from - before->first), from);
        }
        if (after) {
            rightDelay = edgeDelay(curve, after->first, after->first + std::min(kEdgeNodes, after->end - after->first));
            const size_t ceiling = std::min(after->end - 1, after->first + kEdgeNodes);
            while (to < ceiling && std::abs(curve[to].delaySamples - rightDelay) > kLeaningSamples) ++to;
            rightDelay = edgeDelay(curve, to, to + std::min(kEdgeNodes, after->end - to));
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
            if (windows[i].valid) {
                windows[i].trusted = false;
                windows[i].held = true;
                finding.held.resize(n, false);
                finding.held[i] = true;
            }
        }
        double around = 0.0;
        int sides = 0;
        for (const Stretch* o : {before, after})
            if (o) {
                around += o->levelDb;
                ++sides;
            }
        const double w = s.measured;
        finding.delay += w * s.delay;
        finding.gapDb += w * (around / sides - s.levelDb);
        weight += w;
        finding.found = true;
    }
    if (finding.found) {
        finding.delay /= weight;
        finding.gapDb /= weight;
    }
    return finding;
}

}  // namespace vt::analysis
