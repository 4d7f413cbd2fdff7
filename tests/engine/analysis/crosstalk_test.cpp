// The dynamic crosstalk rule on curves laid out by hand: runs of windows at one delay
// with the target's level against the reference, pauses between them. Which runs are
// another source, where the curve goes across them, and when the two delays cannot be
// told apart.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/crosstalk.h"

namespace vt::analysis {
namespace {

constexpr long long kHop = 12000;     // 250 ms at 48 kHz
constexpr long long kLength = 48000;  // 1 s windows
constexpr double kJump = 90.0;
constexpr double kPerHop = 60.0;

// A piece of the take: `count` windows measuring `delay` at `levelDb`, or a pause
// (invalid windows) when `delay` is NaN; `confidence` below the floor marks chance peaks.
struct Piece {
    int count;
    double delay;
    double levelDb;
    double confidence = 1.0;
};

struct Take {
    std::vector<double> relativeDb;
    std::vector<WindowResult> windows;
    std::vector<DelayPoint> curve;
};

Take lay(const std::vector<Piece>& pieces) {
    Take t;
    double last = 0.0;
    for (const Piece& p : pieces)
        for (int i = 0; i < p.count; ++i) {
            const auto k = static_cast<long long>(t.windows.size());
            WindowResult w;
            w.start = k * kHop;
            w.length = kLength;
            w.valid = !std::isnan(p.delay);
            if (w.valid) last = p.delay;
            w.measuredDelaySamples = last;
            w.delay = std::llround(last);
            w.confidence = w.valid ? p.confidence : 0.0;
            w.trusted = w.valid && p.confidence >= 0.5;
            t.windows.push_back(w);
            t.relativeDb.push_back(w.valid ? p.levelDb : -30.0);
            DelayPoint node;
            node.pos = w.start + kLength / 2;
            node.delaySamples = last;
            node.valid = w.valid;
            t.curve.push_back(node);
        }
    return t;
}

CrosstalkFinding hold(Take& t) {
    return holdCrosstalkStretches(t.relativeDb, kJump, kPerHop, 0.5, kLength, t.windows, t.curve);
}

const double kPause = std::nan("");

TEST(CrosstalkRuns, AQuieterSourceBetweenTheOwnIsHeldAtTheOwnDelay) {
    // Own actor at 40, the other at -85 and 6 dB quieter, then the own again, the other
    // again for a window or two at the end of the take.
    Take t =
        lay({{12, 40.0, 0.0}, {3, kPause, 0}, {12, -85.0, -6.0}, {3, kPause, 0}, {12, 40.2, 0.5}, {2, -85.0, -6.0}});
    const CrosstalkFinding f = hold(t);
    ASSERT_TRUE(f.found);
    EXPECT_FALSE(f.ambiguous);
    EXPECT_NEAR(f.delay, -85.0, 1e-9);
    EXPECT_NEAR(f.gapDb, 6.5, 1e-9);
    for (size_t i = 0; i < t.curve.size(); ++i) {
        EXPECT_NEAR(t.curve[i].delaySamples, i < 15 ? 40.0 : 40.2, 0.21) << i;
        const bool other = (i >= 15 && i < 27) || i >= 42;
        EXPECT_EQ(t.windows[i].held, other) << i;
        EXPECT_EQ(t.windows[i].trusted, !other && t.windows[i].valid) << i;
    }
    // Between the two own runs the curve goes straight from one delay to the other.
    EXPECT_LT(t.curve[14].delaySamples, t.curve[28].delaySamples);
}

struct QuietCase {
    const char* name;
    std::vector<Piece> pieces;
    bool ambiguous;
};

class CrosstalkNotFound : public ::testing::TestWithParam<QuietCase> {};

TEST_P(CrosstalkNotFound, LeavesTheCurveAlone) {
    Take t = lay(GetParam().pieces);
    const std::vector<DelayPoint> before = t.curve;
    const CrosstalkFinding f = hold(t);
    EXPECT_FALSE(f.found);
    EXPECT_EQ(f.ambiguous, GetParam().ambiguous);
    for (size_t i = 0; i < t.curve.size(); ++i) {
        EXPECT_EQ(t.curve[i].delaySamples, before[i].delaySamples) << i;
        EXPECT_FALSE(t.windows[i].held) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Takes, CrosstalkNotFound,
    ::testing::Values(
        // Chance peaks in room tone repeat over overlapping windows, never beyond one.
        QuietCase{"roomTone", {{12, 40.0, 0.0}, {4, 300.0, -12.0}, {12, 40.0, 0.0}}, false},
        // A reverberation tail: the same delay, the target quieter.
        QuietCase{"tail", {{12, 40.0, 0.0}, {6, 41.0, -9.0}, {2, kPause, 0}, {12, 40.0, 0.0}}, false},
        // The level does not tell two actors taking turns apart: undecided.
        QuietCase{"turnsAsLoud",
                  {{10, 40.0, 0.0},
                   {2, kPause, 0},
                   {10, -85.0, -2.0},
                   {2, kPause, 0},
                   {10, 40.0, 0.0},
                   {2, kPause, 0},
                   {10, -85.0, -2.0}},
                  true},
        // An actor who walks away and back, the target as loud: one source.
        QuietCase{"walkAwayAndBack",
                  {{10, 0.0, 0.0}, {2, kPause, 0}, {10, 150.0, 1.0}, {2, kPause, 0}, {10, 0.0, 0.0}},
                  false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vt::analysis
