/*
 * Settles the sign of the target against the reference once the delay curve and its segment ids
 * exist. observe() measures one signed correlation per node at that node's delay, and Sums pools
 * these observations at three scopes: overall, per opposite stretch and per segment. The overall
 * sign P comes first because the split into stretches tests against it; the split must precede the
 * segment pass, which reads the new ids. Node polarities are then counted to give the reported
 * polarity, so the result can differ from P.
 */
#include "analysis/trajectory/trajectory_polarity.h"

#include <algorithm>
#include <cmath>

#include "analysis/windows/shifted_products.h"

namespace vt {
namespace {

// Overall polarity is inverted only when the summed correlation is clearly negative
// and the windows agree well enough (weaker correlation needs stronger agreement).
constexpr double kTrustedMinCorr = 0.1;
constexpr double kInvertStrongCorr = 0.12;
constexpr double kInvertStrongAgreement = 0.65;
constexpr double kInvertWeakCorr = 0.05;
constexpr double kInvertWeakAgreement = 0.9;
// An opposite stretch: nodes correlating at least this strongly against the overall
// polarity, at least kStretchNodes of them, with this summed correlation.
constexpr double kOppositeNodeCorr = 0.3;
constexpr size_t kStretchNodes = 4;
constexpr double kOppositeStretchCorr = 0.4;
// A segment takes its own polarity only with enough, agreeing observations.
constexpr double kSegmentMinCorr = 0.15;
constexpr int kSegmentMinObservations = 3;
constexpr double kSegmentCorr = 0.25;
constexpr double kSegmentAgreement = 0.85;

struct WindowPolarityObs {
    bool measured = false;
    double sumRT = 0.0;
    double norm = 0.0;
    double corr = 0.0;
    double weight = 0.0;
};

// Products are summed before the division, so a loud window moves corr() more than a quiet one,
// while the weights separately measure how well the signs agree.
struct Sums {
    double weight = 0.0;
    double signedWeight = 0.0;
    double sumRT = 0.0;
    double norm = 0.0;
    int count = 0;

    void add(const WindowPolarityObs& o) {
        weight += o.weight;
        // The ratio |signedWeight| / weight is the agreement: weights 3 positive and 1 negative
        // give 2 / 4 = 0.5, and 1.0 means that all signs match.
        signedWeight += o.corr < 0.0 ? -o.weight : o.weight;
        sumRT += o.sumRT;
        norm += o.norm;
        ++count;
    }
    // Magnitude only; callers take the sign from sumRT. An empty or silent sum yields 0 and so
    // fails the correlation thresholds.
    double corr() const { return norm > 0.0 ? std::abs(sumRT) / norm : 0.0; }
};

std::vector<WindowPolarityObs> observe(const analysis::AnalysisSignal& refSignal,
                                       const analysis::AnalysisSignal& tgtSignal,
                                       const std::vector<WindowResult>& windows, const std::vector<DelayPoint>& nodes,
                                       long long regionStart, long long regionEnd) {
    const long long refEnd = std::min(refSignal.length(), regionEnd);
    const long long tgtEnd = std::min(tgtSignal.length(), regionEnd);
    const size_t count = std::min(nodes.size(), windows.size());
    // Sized to the nodes, not to `count`, so callers can index it by node; skipped nodes and nodes
    // without a window stay unmeasured.
    std::vector<WindowPolarityObs> obs(nodes.size());
    std::vector<float> scratch;
    for (size_t i = 0; i < count; ++i) {
        const WindowResult& w = windows[i];
        const DelayPoint& node = nodes[i];
        if (!w.valid || !node.valid || node.bypassed || !std::isfinite(node.delaySamples)) continue;
        const long long from = std::max({regionStart, w.start, 0LL});
        const long long to = std::min(w.start + w.length, refEnd);
        if (to <= from) continue;
        const auto [rt, rr, tt] = analysis::shiftedProducts(refSignal, tgtSignal, from, to, node.delaySamples,
                                                            regionStart, tgtEnd, tgtEnd, scratch);
        const double norm = std::sqrt(tt * rr);
        // Written as a negation so that a NaN norm is skipped along with near-silent windows,
        // before the division below.
        if (!(norm > 1e-12)) continue;
        WindowPolarityObs& o = obs[i];
        o.measured = true;
        o.sumRT = rt;
        o.norm = norm;
        o.corr = rt / norm;
        // The floor of 0.1 keeps a node with zero confidence from losing its vote altogether;
        // reference energy and correlation strength scale the rest.
        o.weight = std::max(node.confidence, 0.1) * rr * std::abs(o.corr);
    }
    return obs;
}

}  // namespace

void decideTrajectoryPolarity(const std::vector<float>& ref, const std::vector<float>& tgt,
                              const std::vector<WindowResult>& windows, const std::vector<bool>& trustedInSearch,
                              long long regionStart, long long regionEnd, double consistencyThreshold,
                              std::int32_t& nextSegmentId, TrajectoryResult& result) {
    decideTrajectoryPolarity(analysis::AnalysisSignal(ref), analysis::AnalysisSignal(tgt), windows, trustedInSearch,
                             regionStart, regionEnd, consistencyThreshold, nextSegmentId, result);
}

// `nextSegmentId` is read and advanced: it must come in as an id no node uses, or a split stretch
// would merge with an existing segment.
void decideTrajectoryPolarity(const analysis::AnalysisSignal& ref, const analysis::AnalysisSignal& tgt,
                              const std::vector<WindowResult>& windows, const std::vector<bool>& trustedInSearch,
                              long long regionStart, long long regionEnd, double consistencyThreshold,
                              std::int32_t& nextSegmentId, TrajectoryResult& result) {
    // Neutral values go in first because the early returns below leave them as the result, with
    // the node polarities untouched.
    result.polarity = 1;
    result.polarityConsistency = 1.0;
    result.polarityUnstable = false;
    std::vector<DelayPoint>& nodes = result.delayCurve;
    if (nodes.empty() || ref.length() == 0 || tgt.length() == 0) return;
    if (!(regionStart < std::min(ref.length(), regionEnd)) || !(regionStart < std::min(tgt.length(), regionEnd)))
        return;

    const std::vector<WindowPolarityObs> obs = observe(ref, tgt, windows, nodes, regionStart, regionEnd);
    const size_t n = nodes.size();

    // Overall figures from the trusted windows, or from every observation when none qualifies.
    Sums overall;
    for (size_t i = 0; i < n; ++i)
        if (obs[i].measured && i < trustedInSearch.size() && trustedInSearch[i] &&
            std::abs(obs[i].corr) >= kTrustedMinCorr)
            overall.add(obs[i]);
    // Also reached when trusted windows exist but none passes the correlation minimum.
    if (!(overall.weight > 0.0)) {
        overall = Sums{};
        for (const auto& o : obs)
            if (o.measured) overall.add(o);
    }
    int P = 1;
    bool unstable = false;
    if (overall.weight > 0.0) {
        const double m = overall.corr();
        const double q = std::abs(overall.signedWeight) / overall.weight;
        result.polarityConsistency = q;
        unstable = q < consistencyThreshold;
        // With m = 0.08 and q = 0.8 neither pair holds, so P stays 1; the same m with q = 0.92
        // passes the weak pair and inverts if the sum is negative.
        if (overall.sumRT < 0.0 && ((m > kInvertStrongCorr && q >= kInvertStrongAgreement) ||
                                    (m > kInvertWeakCorr && q >= kInvertWeakAgreement)))
            P = -1;
    }

    // Stretches clearly and persistently opposite to P become segments of their own.
    auto opposite = [&](size_t i) {
        // Multiplying by -P makes opposition positive: for P = 1 a correlation of -0.35 becomes
        // 0.35 and qualifies.
        return !nodes[i].bypassed && obs[i].measured && obs[i].corr * -P >= kOppositeNodeCorr;
    };
    for (size_t i = 0; i < n;) {
        if (!opposite(i)) {
            ++i;
            continue;
        }
        const std::int32_t oldId = nodes[i].segmentId;
        Sums stretch;
        size_t j = i;
        while (j < n && nodes[j].segmentId == oldId && opposite(j)) stretch.add(obs[j++]);
        if (j - i >= kStretchNodes && stretch.corr() >= kOppositeStretchCorr) {
            const std::int32_t stretchId = nextSegmentId++;
            for (size_t k = i; k < j; ++k) nodes[k].segmentId = stretchId;
            // The nodes after the stretch need a fresh id, or one id would lie on both sides of
            // it. With nodes 0-9 in segment 2, the next id 5 and nodes 3-6 opposite, 0-2 keep 2,
            // 3-6 get 5 and 7-9 get 6.
            if (j < n && nodes[j].segmentId == oldId && !nodes[j].bypassed) {
                const std::int32_t restId = nextSegmentId++;
                for (size_t k = j; k < n && nodes[k].segmentId == oldId && !nodes[k].bypassed; ++k)
                    nodes[k].segmentId = restId;
            }
        }
        // Node i itself was opposite, so j is past i and the scan advances whether or not the
        // stretch was split.
        i = j;
    }

    // Segment polarity, with a majority count over the nodes of the segments.
    int negative = 0, positive = 0;
    // Works on contiguous runs: a bypassed node ends a run, takes P for now and has no say in the
    // majority.
    for (size_t i = 0; i < n;) {
        if (nodes[i].bypassed) {
            nodes[i].polarity = P;
            ++i;
            continue;
        }
        const std::int32_t id = nodes[i].segmentId;
        size_t j = i;
        Sums seg;
        for (; j < n && !nodes[j].bypassed && nodes[j].segmentId == id; ++j)
            if (obs[j].measured && std::abs(obs[j].corr) >= kSegmentMinCorr) seg.add(obs[j]);
        int polarity = P;
        // Failing any of these conditions leaves the run on P, so a segment with two strong
        // negative observations does not flip by itself.
        if (seg.count >= kSegmentMinObservations && seg.norm > 0.0 && seg.corr() >= kSegmentCorr && seg.weight > 0.0 &&
            std::abs(seg.signedWeight) / seg.weight >= kSegmentAgreement)
            polarity = seg.sumRT < 0.0 ? -1 : 1;
        if (polarity != P) unstable = true;
        for (size_t k = i; k < j; ++k) {
            nodes[k].polarity = polarity;
            (polarity < 0 ? negative : positive) += 1;
        }
        i = j;
    }

    // The majority counts nodes, not weights, and a tie gives 1 even when P is -1. Only bypassed
    // nodes follow a changed majority; the others keep their segment's polarity. If every node is
    // bypassed, P stands.
    int final = P;
    if (negative + positive > 0) {
        final = negative > positive ? -1 : 1;
        if (final != P)
            for (auto& node : nodes)
                if (node.bypassed) node.polarity = final;
    }
    result.polarity = final;
    result.polarityUnstable = unstable;
}

}  // namespace vt
