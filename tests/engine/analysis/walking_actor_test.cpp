// Dynamic analysis of an actor who walks at close to the speed limit and stops: the
// curve must follow the moves and settle at the stops without lag or overshoot, since
// every sample of error there combs the sum with the boom for as long as the actor stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

#include "analysis/analyze.h"
#include "render/track_render.h"
#include "support/scenes.h"
#include "support/test_signals.h"

namespace vt {
namespace {

// The delay a reference position p needs: e with lav(p + e) = boom(p), i.e. e = d(p + e).
double alignmentDelay(const std::function<double(double)>& d, double p) {
    double e = d(p);
    for (int i = 0; i < 8; ++i) e = d(p + e);
    return e;
}

double sumEnergyDb(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to && i < a.size() && i < b.size(); ++i) {
        const double s = static_cast<double>(a[i]) + b[i];
        e += s * s;
    }
    return 10.0 * std::log10(e);
}

struct WalkCase {
    const char* name;
    double sampleRate;
    double speedShare;  // peak speed of each move against the speed limit
    double span;        // samples covered by each move
    double hold = 2.0;  // seconds stood at the far end; 0 turns straight round
};

class WalkingActor : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkingActor, CurveFollowsMovesAndStops) {
    const WalkCase c = GetParam();
    const double sr = c.sampleRate;
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.processMode = ProcessMode::Dynamic;
    o.maxDelayMs = 25;
    // Stand, walk away, stand, walk back, stand: cosine moves peaking at the given share.
    const double peakSpeed = c.speedShare * o.maxSpeedMsPerSec / 1000.0 * sr;  // samples per second
    const double moveSeconds = c.span * std::numbers::pi / (2.0 * peakSpeed);
    const double stand = 1.5, hold = c.hold;
    const double t1 = stand, t2 = t1 + moveSeconds, t3 = t2 + hold, t4 = t3 + moveSeconds;
    const double seconds = t4 + stand;
    const double base = -0.4 * c.span;
    const auto d = [&](double n) {
        const double t = n / sr;
        auto eased = [](double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * std::clamp(x, 0.0, 1.0)); };
        if (t < t2) return base + c.span * eased((t - t1) / moveSeconds);
        return base + c.span * (1.0 - eased((t - t3) / moveSeconds));
    };
    const testing::Scene scene = testing::walkingActor(sr, seconds, d);
    if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    AudioSet set;
    set.sampleRate = sr;
    set.tracks = {{"boom", {{scene.boom}}}, {"lav", {{scene.lav}}}};

    const AnalysisResult r = Analyze(set, o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    ASSERT_EQ(t.status, ResultStatus::Ready);

    double sq = 0.0, worst = 0.0;
    size_t kept = 0;
    for (const DelayPoint& node : t.delayCurve) {
        if (node.bypassed) continue;
        const double err = node.delaySamples - alignmentDelay(d, static_cast<double>(node.pos));
        sq += err * err;
        worst = std::max(worst, std::abs(err));
        ++kept;
    }
    ASSERT_GE(kept, t.delayCurve.size() * 9 / 10);
    const double rms = std::sqrt(sq / static_cast<double>(kept));

    const RenderResult rendered = renderTracks(set, r, RenderOptions{}, nullptr);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    const auto ideal = testing::movingDelay(scene.lav, [&](double n) { return -alignmentDelay(d, n); });
    const auto from = static_cast<size_t>(0.5 * sr), to = static_cast<size_t>((seconds - 0.5) * sr);
    const double sumLoss =
        sumEnergyDb(scene.boom, rendered.tracks[0].channels[0], from, to) - sumEnergyDb(scene.boom, ideal, from, to);
    std::printf("[figures] %s: curve RMS %.2f, worst %.2f samples, sum vs ideal %.2f dB\n", c.name, rms, worst,
                sumLoss);

    EXPECT_LE(rms, 0.5);
    EXPECT_LE(worst, 2.0);
    EXPECT_GT(sumLoss, -0.3);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, WalkingActor,
    ::testing::Values(WalkCase{"atLimit44", 44100, 0.95, 300}, WalkCase{"nearLimit48", 48000, 0.8, 360},
                      WalkCase{"atLimit48", 48000, 1.0, 300}, WalkCase{"turnaround44", 44100, 0.95, 300, 0.0},
                      WalkCase{"turnaround48", 48000, 1.0, 300, 0.0}, WalkCase{"briefStop48", 48000, 0.9, 240, 0.5},
                      WalkCase{"briefStop44", 44100, 1.0, 300, 0.5}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vt
