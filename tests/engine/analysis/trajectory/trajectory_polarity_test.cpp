// The polarity stage on real audio: a noise reference and a target that is the
// reference delayed by a known whole number of samples, inverted window by window
// as each case asks, measured at the nodes' delays.
#include "analysis/trajectory/trajectory_polarity.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_signals.h"

namespace vt {
namespace {

constexpr long long kWindow = 4800;
constexpr int kDelay = 7;

struct Take {
    std::vector<float> ref, tgt;
    std::vector<WindowResult> windows;
    std::vector<bool> trusted;
    TrajectoryResult result;
    std::int32_t nextId = 0;
};

// pattern: one character per window: '+' in phase, '-' inverted, 'b' bypassed node
// (in phase). ids: the nodes' segment ids (all 1 when empty).
Take make(const std::string& pattern, const std::vector<std::int32_t>& ids = {}) {
    Take s;
    const auto n = static_cast<long long>(pattern.size());
    s.ref = testing::whiteNoise(n * kWindow + 64, 5);
    // tgt[t + kDelay] = +-ref[t], the sign of the window holding t.
    s.tgt.assign(s.ref.size(), 0.0f);
    for (size_t t = 0; t + kDelay < s.ref.size(); ++t) {
        const size_t w = std::min<size_t>(t / kWindow, pattern.size() - 1);
        s.tgt[t + kDelay] = pattern[w] == '-' ? -s.ref[t] : s.ref[t];
    }
    std::int32_t maxId = 0;
    for (long long i = 0; i < n; ++i) {
        WindowResult w;
        w.start = i * kWindow;
        w.length = kWindow;
        w.valid = true;
        s.windows.push_back(w);
        s.trusted.push_back(true);
        DelayPoint node;
        node.pos = w.start + kWindow / 2;
        node.delaySamples = kDelay;
        node.confidence = 0.9;
        node.valid = true;
        node.bypassed = pattern[static_cast<size_t>(i)] == 'b';
        node.segmentId = ids.empty() ? 1 : ids[static_cast<size_t>(i)];
        maxId = std::max(maxId, node.segmentId);
        s.result.delayCurve.push_back(node);
    }
    s.nextId = maxId + 1;
    return s;
}

void decide(Take& s, double threshold = 0.8) {
    decideTrajectoryPolarity(s.ref, s.tgt, s.windows, s.trusted, 0, static_cast<long long>(s.ref.size()), threshold,
                             s.nextId, s.result);
}

std::string polarities(const TrajectoryResult& r) {
    std::string out;
    for (const auto& node : r.delayCurve) out += node.polarity < 0 ? '-' : node.polarity > 0 ? '+' : '0';
    return out;
}

TEST(TrajectoryPolarity, InvertedThroughout) {
    Take s = make("----------");
    decide(s);
    EXPECT_EQ(s.result.polarity, -1);
    EXPECT_NEAR(s.result.polarityConsistency, 1.0, 1e-12);
    EXPECT_FALSE(s.result.polarityUnstable);
    EXPECT_EQ(polarities(s.result), "----------");
    for (const auto& node : s.result.delayCurve) EXPECT_EQ(node.segmentId, 1);
}

TEST(TrajectoryPolarity, InPhaseThroughout) {
    Take s = make("++++++");
    decide(s);
    EXPECT_EQ(s.result.polarity, 1);
    EXPECT_FALSE(s.result.polarityUnstable);
    EXPECT_EQ(polarities(s.result), "++++++");
}

TEST(TrajectoryPolarity, ThreeInvertedWindowsAreNotSplitOff) {
    Take s = make("++++++++---+++++++++");
    decide(s);
    EXPECT_EQ(s.result.polarity, 1);
    EXPECT_EQ(polarities(s.result), std::string(20, '+'));  // the segment agrees only 0.7 < 0.85
    for (const auto& node : s.result.delayCurve) EXPECT_EQ(node.segmentId, 1);
    EXPECT_NEAR(s.result.polarityConsistency, 14.0 / 20.0, 0.05);
    EXPECT_TRUE(s.result.polarityUnstable);  // 0.7 is below the consistency threshold
    EXPECT_EQ(s.nextId, 2);
}

TEST(TrajectoryPolarity, FiveInvertedWindowsBecomeASegmentOfTheirOwn) {
    Take s = make("++++++-----+++++++++++");
    decide(s, 0.5);
    EXPECT_EQ(s.result.polarity, 1);
    EXPECT_EQ(polarities(s.result), "++++++-----+++++++++++");
    const auto& c = s.result.delayCurve;
    EXPECT_EQ(c[0].segmentId, 1);
    EXPECT_EQ(c[5].segmentId, 1);
    for (size_t i = 6; i < 11; ++i) EXPECT_EQ(c[i].segmentId, 2);
    for (size_t i = 11; i < c.size(); ++i) EXPECT_EQ(c[i].segmentId, 3);  // the rest of the old segment
    EXPECT_EQ(s.nextId, 4);
    EXPECT_TRUE(s.result.polarityUnstable);  // set by the opposite segment, not by consistency
    EXPECT_GE(s.result.polarityConsistency, 0.5);
}

TEST(TrajectoryPolarity, AnOppositeStretchStopsAtItsSegment) {
    // Segment 1 ends inside the inverted stretch: neither part reaches four nodes.
    Take s = make("+++---+++", {1, 1, 1, 1, 1, 2, 2, 2, 2});
    decide(s, 0.5);
    ASSERT_EQ(s.result.delayCurve.size(), 9u);
    for (const auto& node : s.result.delayCurve) EXPECT_LE(node.segmentId, 2);
}

TEST(TrajectoryPolarity, MajorityOfNodesSettlesTheOverallPolarity) {
    // Loud in-phase segment, quiet but longer inverted one: the weights favour +1, the
    // node count -1; the bypassed node follows the final polarity.
    Take s = make("++++++b----------", {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
    for (size_t i = 7; i < s.windows.size(); ++i)
        for (long long k = s.windows[i].start; k < s.windows[i].start + kWindow; ++k) {
            s.ref[static_cast<size_t>(k)] *= 0.2f;
            s.tgt[static_cast<size_t>(k + kDelay)] *= 0.2f;
        }
    decide(s);
    EXPECT_EQ(s.result.polarity, -1);
    EXPECT_EQ(polarities(s.result), "++++++-----------");
    EXPECT_EQ(s.result.delayCurve[6].segmentId, 1);
    EXPECT_EQ(s.result.delayCurve[7].segmentId, 3);  // the whole inverted segment became opposite
    EXPECT_TRUE(s.result.polarityUnstable);
}

TEST(TrajectoryPolarity, NodesWithoutObservationFallBackToInPhase) {
    // Every read falls outside the target: no observation, nothing to decide from.
    Take s = make("----");
    for (auto& node : s.result.delayCurve) node.delaySamples = 1e7;
    decide(s);
    EXPECT_EQ(s.result.polarity, 1);
    EXPECT_EQ(s.result.polarityConsistency, 1.0);
    EXPECT_EQ(polarities(s.result), "++++");
}

TEST(TrajectoryPolarity, WithoutTrustedWindowsAllObservationsCount) {
    Take s = make("------");
    s.trusted.assign(s.trusted.size(), false);
    decide(s);
    EXPECT_EQ(s.result.polarity, -1);
    EXPECT_EQ(polarities(s.result), "------");
}

TEST(TrajectoryPolarity, DoesNotRunWithoutSignalsOrRegion) {
    Take s = make("----");
    s.result.polarity = -1;
    decideTrajectoryPolarity({}, s.tgt, s.windows, s.trusted, 0, 1000, 0.8, s.nextId, s.result);
    EXPECT_EQ(s.result.polarity, 1);
    EXPECT_EQ(polarities(s.result), "0000");
    // A region starting past the end of the target.
    decideTrajectoryPolarity(s.ref, s.tgt, s.windows, s.trusted, static_cast<long long>(s.tgt.size()),
                             static_cast<long long>(s.tgt.size()) + 100, 0.8, s.nextId, s.result);
    EXPECT_EQ(polarities(s.result), "0000");
}

}  // namespace
}  // namespace vt
