// Two recorders on two crystals: the delay between them grows in proportion to time. The
// static analysis must name the drift, the dynamic curve must follow it, and neither a
// steady delay nor a moving source may pass for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/clock_drift.h"
#include "support/scenes.h"
#include "support/test_signals.h"

namespace vt {
namespace {

using analysis::DelayAt;

// ---------------------------------------------------------------- the line fit

struct FitCase {
    const char* name;
    double ppm;                  // slope of the line the delays follow
    double noise;                // uniform scatter, +- samples
    double outlierShare;         // delays thrown anywhere within +-200 samples
    double bump;                 // a move of this many samples in the middle third (a walking source)
    std::optional<double> want;  // the drift to report, or none
};

class DriftFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(DriftFit, ReportsOnlyStraightLines) {
    const FitCase c = GetParam();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<DelayAt> delays;
    const int n = 1200;                // one window each half second for ten minutes
    const double hop = 0.5 * 16000.0;  // at 16 kHz
    for (int i = 0; i < n; ++i) {
        const double pos = 8000.0 + i * hop;
        double d = 30.0 + c.ppm * 1e-6 * pos + c.noise * u(rng);
        if (i > n / 3 && i < 2 * n / 3) d += c.bump * std::sin(3.14159265358979 * (i - n / 3) / (n / 3.0));
        if (std::abs(u(rng)) < c.outlierShare) d = 200.0 * u(rng);
        delays.push_back({pos, d});
    }
    const std::optional<double> got = analysis::measureClockDrift(delays);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : 0.0);
    if (c.want) {
        EXPECT_NEAR(*got, *c.want, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, DriftFit,
                         ::testing::Values(FitCase{"Steady", 0.0, 0.3, 0.0, 0.0, std::nullopt},
                                           FitCase{"SteadyWithOutliers", 0.0, 0.3, 0.15, 0.0, std::nullopt},
                                           // 0.1 ppm moves the delay by one sample in ten minutes at 16 kHz: noise.
                                           FitCase{"BelowOneSample", 0.1, 0.3, 0.0, 0.0, std::nullopt},
                                           FitCase{"Plus20", 20.0, 0.3, 0.0, 0.0, 20.0},
                                           FitCase{"Minus5WithOutliers", -5.0, 0.3, 0.15, 0.0, -5.0},
                                           FitCase{"Plus50", 50.0, 0.3, 0.0, 0.0, 50.0},
                                           // A source that walks away and back on top of a steady delay or a drift.
                                           FitCase{"WalkOnSteady", 0.0, 0.3, 0.0, 40.0, std::nullopt},
                                           FitCase{"WalkOnDrift", 20.0, 0.3, 0.0, 40.0, std::nullopt},
                                           // Mostly chance peaks: nothing to fit.
                                           FitCase{"Unrelated", 20.0, 0.3, 0.6, 0.0, std::nullopt},
                                           // A steady walk (6 cm/s) is faster than any two clocks drift apart.
                                           FitCase{"SteadyWalk", 500.0, 0.3, 0.0, 0.0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriftWarning, QuotesTheDriftAndItsChangePerMinute) {
    EXPECT_EQ(analysis::clockDriftWarning(20.3), "两段录音的时钟相差约 +20.3 ppm（每分钟 1.2 ms）：请使用动态模式");
    EXPECT_EQ(analysis::clockDriftWarning(-5.04), "两段录音的时钟相差约 -5.0 ppm（每分钟 0.3 ms）：请使用动态模式");
    EXPECT_EQ(analysis::clockDriftWarning(-0.02), "两段录音的时钟相差约 +0.0 ppm（每分钟 0.0 ms）：请使用动态模式");
}

// ---------------------------------------------------------------- whole analyses

// Ten minutes at 8 kHz: the drift in samples scales with the rate, and 8 kHz keeps the
// windows few while 5 ppm still moves the delay by 24 samples.
constexpr double kRate = 8000.0;
constexpr double kSeconds = 600.0;

struct ClockCase {
    const char* name;
    double ppm;  // positive: the target's delay grows
};

class TwoClocks : public ::testing::TestWithParam<ClockCase> {};

TEST_P(TwoClocks, StaticWarnsAndDynamicFollows) {
    const ClockCase c = GetParam();
    const auto n = static_cast<long long>(kRate * kSeconds);
    const double k = c.ppm * 1e-6;
    // The target reads the boom at n - d(n), d growing by k per sample; centred on zero so
    // that the delay stays well inside the range over the ten minutes.
    const double base = -k * static_cast<double>(n) / 2.0 + 3.3;
    const std::vector<float> boom = testing::smoothNoise(n, 11);
    const std::vector<float> lav = testing::mixed(testing::movingDelay(boom, [&](double at) { return base + k * at; }),
                                                  testing::whiteNoise(n, 12, 0.01f));
    // The delay a reference position p needs: e = d(p + e).
    const auto truth = [&](double p) { return (base + k * p) / (1.0 - k); };
    const double wantPpm = 1e6 * k / (1.0 - k);

    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"boom", {{boom}}}, {"lav", {{lav}}}};
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.maxDelayMs = 25.0;  // 50 ppm moves the delay by 30 ms in ten minutes: +-15 ms here

    const AnalysisResult still = Analyze(set, o, nullptr);
    ASSERT_EQ(still.tracks.size(), 1u);
    const TrackResult& s = still.tracks[0];
    ASSERT_TRUE(s.clockDriftPpm.has_value());
    EXPECT_NEAR(*s.clockDriftPpm, wantPpm, 0.1);
    EXPECT_NE(std::find(s.warnings.begin(), s.warnings.end(), analysis::clockDriftWarning(*s.clockDriftPpm)),
              s.warnings.end());

    o.processMode = ProcessMode::Dynamic;
    const AnalysisResult moving = Analyze(set, o, nullptr);
    ASSERT_EQ(moving.tracks.size(), 1u);
    const TrackResult& m = moving.tracks[0];
    ASSERT_EQ(m.status, ResultStatus::Ready);
    double sq = 0.0;
    std::size_t kept = 0;
    for (const DelayPoint& node : m.delayCurve) {
        if (node.bypassed) continue;
        const double e = node.delaySamples - truth(static_cast<double>(node.pos));
        sq += e * e;
        ++kept;
    }
    ASSERT_GT(kept, m.delayCurve.size() * 9 / 10);
    EXPECT_LT(std::sqrt(sq / static_cast<double>(kept)), 0.5);
    ASSERT_TRUE(m.clockDriftPpm.has_value());
    EXPECT_NEAR(*m.clockDriftPpm, wantPpm, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Drifts, TwoClocks,
                         ::testing::Values(ClockCase{"Plus5", 5.0}, ClockCase{"Minus5", -5.0},
                                           ClockCase{"Plus20", 20.0}, ClockCase{"Minus20", -20.0},
                                           ClockCase{"Plus50", 50.0}, ClockCase{"Minus50", -50.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// One clock: the same material at a steady delay is not called drift.
TEST(TwoClocks, SteadyDelayIsNoDrift) {
    const auto n = static_cast<long long>(kRate * 120.0);
    const std::vector<float> boom = testing::smoothNoise(n, 21);
    const std::vector<float> lav = testing::mixed(testing::delayed(boom, 17.4), testing::whiteNoise(n, 22, 0.01f));
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"boom", {{boom}}}, {"lav", {{lav}}}};
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.maxDelayMs = 25.0;
    for (ProcessMode mode : {ProcessMode::Static, ProcessMode::Dynamic}) {
        o.processMode = mode;
        const AnalysisResult r = Analyze(set, o, nullptr);
        ASSERT_EQ(r.tracks.size(), 1u);
        EXPECT_EQ(r.tracks[0].status, ResultStatus::Ready);
        EXPECT_FALSE(r.tracks[0].clockDriftPpm.has_value());
        for (const std::string& w : r.tracks[0].warnings) EXPECT_EQ(w.find("ppm"), std::string::npos) << w;
    }
}

// An actor who stands, walks slowly away (as slowly as a clock drifts: 1 sample a second)
// and stands again, or walks away and back: straight stretches, but no line through them all.
TEST(TwoClocks, SlowWalkIsNoDrift) {
    const double sr = 16000.0;
    const auto clamp01 = [](double x) { return std::clamp(x, 0.0, 1.0); };
    const std::vector<std::pair<const char*, std::function<double(double)>>> walks = {
        {"stand, walk, stand", [&](double n) { return 5.0 + 40.0 * clamp01((n / sr - 15.0) / 40.0); }},
        {"away and back",
         [&](double n) { return 5.0 + 30.0 * (1.0 - std::abs(2.0 * clamp01((n / sr - 5.0) / 60.0) - 1.0)); }},
    };
    for (const auto& [what, d] : walks) {
        SCOPED_TRACE(what);
        const testing::Scene scene = testing::walkingActor(sr, 70.0, d);
        if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
        AudioSet set;
        set.sampleRate = sr;
        set.tracks = {{"boom", {{scene.boom}}}, {"lav", {{scene.lav}}}};
        AnalysisOptions o;
        o.referenceId = "boom";
        o.targetIds = {"lav"};
        o.maxDelayMs = 10.0;
        for (ProcessMode mode : {ProcessMode::Static, ProcessMode::Dynamic}) {
            o.processMode = mode;
            const AnalysisResult r = Analyze(set, o, nullptr);
            ASSERT_EQ(r.tracks.size(), 1u);
            EXPECT_FALSE(r.tracks[0].clockDriftPpm.has_value()) << *r.tracks[0].clockDriftPpm;
            for (const std::string& w : r.tracks[0].warnings) EXPECT_EQ(w.find("ppm"), std::string::npos) << w;
        }
    }
}

}  // namespace
}  // namespace vt
