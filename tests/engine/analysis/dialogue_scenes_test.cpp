// A table of generated film-set scenes, each with the status and the source the
// analysis must give: two-handers over a range of crosstalk levels and turn shares, with
// overlap, both polarities and both rates; a television and music on set; one actor
// alone with room tone and reverberation between the lines. A lav is ready only on its
// own actor; a held result keeps its own actor's delay for forcing; crosstalk is named
// only where a second source exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "analysis/analyze.h"
#include "document/result_document.h"
#include "parallel/worker_pool.h"
#include "render/track_render.h"
#include "support/scenes.h"
#include "support/test_signals.h"

namespace vt {
namespace {

enum class Scenery { TwoHander, Television, Music, Alone };
enum class Expect { Ready, Held };

struct SceneRow {
    const char* name;
    Scenery scenery;
    testing::TwoHanderSetup setup;  // rate, delays and polarity for every scenery
    ProcessMode mode;
    Expect status;
    bool namesCrosstalk;  // a warning names the other source
};

testing::Scene make(const SceneRow& row) {
    const testing::TwoHanderSetup& s = row.setup;
    switch (row.scenery) {
        case Scenery::TwoHander: return testing::twoHander(s);
        case Scenery::Television: return testing::televisionOnSet(s.sampleRate, s.ownDelay, s.otherDelay, -12);
        case Scenery::Music: return testing::televisionOnSet(s.sampleRate, s.ownDelay, s.otherDelay, -12, true);
        case Scenery::Alone: return testing::singleActor(s.sampleRate, s.ownDelay, 1.6, s.polarity);
    }
    return {};
}

std::string joined(const std::vector<std::string>& list) {
    std::string all;
    for (const auto& w : list) all += w + " | ";
    return all;
}

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class DialogueScene : public ::testing::TestWithParam<SceneRow> {};

TEST_P(DialogueScene, IsReadyOnlyOnTheLavsOwnSource) {
    const SceneRow& row = GetParam();
    const testing::TwoHanderSetup& setup = row.setup;
    const testing::Scene scene = make(row);
    if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    AudioSet set;
    set.sampleRate = setup.sampleRate;
    set.tracks = {{"boom", {{scene.boom}}}, {"lav", {{scene.lav}}}};
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.maxDelayMs = 25;
    o.processMode = row.mode;
    const AnalysisResult r = Analyze(set, o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    const double forced = static_cast<double>(t.params.delaySamples) + t.params.fractionalDelay;

    size_t kept = 0, own = 0, other = 0;
    double sq = 0.0, worst = 0.0;
    for (const DelayPoint& node : t.delayCurve) {
        if (node.bypassed) continue;
        ++kept;
        const double err = node.delaySamples - setup.ownDelay;
        sq += err * err;
        worst = std::max(worst, std::abs(err));
        if (std::abs(err) <= 1.0) ++own;
        if (std::abs(node.delaySamples - setup.otherDelay) <= 2.0) ++other;
    }
    // The sum with the boom against the lav ideally aligned to its own actor.
    double sumDb = 0.0;
    if (t.status == ResultStatus::Ready) {
        const RenderResult rendered = renderTracks(set, r, RenderOptions{}, nullptr);
        ASSERT_TRUE(rendered.ok) << rendered.error;
        const auto ideal =
            testing::scaled(testing::delayed(scene.lav, -setup.ownDelay), static_cast<float>(setup.polarity));
        const std::vector<float>& aligned = rendered.tracks[0].channels[0];
        double got = 0.0, best = 0.0;
        for (size_t i = 0; i < scene.boom.size() && i < aligned.size() && i < ideal.size(); ++i) {
            got += std::pow(static_cast<double>(scene.boom[i]) + aligned[i], 2);
            best += std::pow(static_cast<double>(scene.boom[i]) + ideal[i], 2);
        }
        sumDb = 10.0 * std::log10(got / best);
    }
    std::printf(
        "[figures] %s: status %d, delay error %.3f, forced error %.3f, nodes on own %zu of %zu, curve RMS %.2f, "
        "worst %.2f, sum vs ideal %.2f dB, %s\n",
        row.name, static_cast<int>(t.status), t.measuredDelaySamples - setup.ownDelay, forced - setup.ownDelay, own,
        kept, kept > 0 ? std::sqrt(sq / static_cast<double>(kept)) : 0.0, worst, sumDb, joined(t.warnings).c_str());

    // Whatever the status, forcing applies the lav's own source.
    EXPECT_NEAR(forced, setup.ownDelay, 0.5) << joined(t.warnings);
    EXPECT_NEAR(t.measuredDelaySamples, setup.ownDelay, 0.25);
    ASSERT_FALSE(t.segments.empty());
    if (row.status == Expect::Ready) {
        ASSERT_EQ(t.status, ResultStatus::Ready) << joined(t.warnings);
        EXPECT_EQ(t.params.polarity, setup.polarity);
        for (const Segment& s : t.segments)
            if (!s.params.bypass) {
                EXPECT_NEAR(s.params.delaySamples + s.params.fractionalDelay, setup.ownDelay, 1.0);
            }
    } else {
        ASSERT_EQ(t.status, ResultStatus::LowConfidence) << joined(t.warnings);
        for (const Segment& s : t.segments) EXPECT_TRUE(s.params.bypass);
    }
    if (row.mode == ProcessMode::Dynamic && t.status == ResultStatus::Ready) {
        EXPECT_EQ(other, 0u);
        EXPECT_GE(own * 100, kept * 95);
    }

    const bool crosstalk = std::any_of(t.warnings.begin(), t.warnings.end(), [](const std::string& w) {
        return starts(w, "检测到串音：") || starts(w, "汇总峰值属于目标轨中低 ");
    });
    EXPECT_EQ(crosstalk, row.namesCrosstalk) << joined(t.warnings);
    if (row.status == Expect::Ready) {
        for (const auto& w : t.warnings) EXPECT_FALSE(starts(w, "各窗口延迟估计不一致")) << w;
    }
}

constexpr ProcessMode S = ProcessMode::Static;
constexpr ProcessMode D = ProcessMode::Dynamic;
constexpr Scenery Two = Scenery::TwoHander;

// Setup fields: rate, overlap, crosstalk dB, polarity, own delay, other delay, own lines
// of four turns, other says two lines a turn, other's turns, own says two lines a turn,
// the other's direct sound over the room's in the lav.
const SceneRow kRows[] = {
    // Equal turns, the other actor 2.6 ms earlier on this lav, 8 to 20 dB down.
    {"equal14", Two, {48000, false, -14, 1, 40.0, -84.8}, S, Expect::Ready, true},
    {"equal14Dynamic", Two, {48000, false, -14, 1, 40.0, -84.8}, D, Expect::Ready, true},
    {"equal10", Two, {48000, false, -10, 1, 40.0, -84.8}, S, Expect::Ready, true},
    {"equal10Dynamic", Two, {48000, false, -10, 1, 40.0, -84.8}, D, Expect::Ready, true},
    {"equal10Reverberant44", Two, {44100, false, -10, 1, 40.0, -74.7, 4, false, 4, false, -6}, S, Expect::Ready, true},
    {"equal20Inverted44", Two, {44100, false, -20, -1, 200.5, 85.8}, S, Expect::Ready, true},
    // At 8 dB the level no longer tells the two actors apart here: held, on the own actor.
    {"equal8Inverted44", Two, {44100, false, -8, -1, -60.3, 53.9}, S, Expect::Held, false},
    {"equal8Dynamic44", Two, {44100, false, -8, 1, -60.3, 53.9}, D, Expect::Held, false},
    {"overlap12Inverted44", Two, {44100, true, -12, -1, 45.6, -402.5}, S, Expect::Ready, true},
    {"overlap16Dynamic", Two, {48000, true, -16, 1, -310.2, -96.0}, D, Expect::Ready, true},
    // Turn shares: the own actor says one line in twelve (held statically: the summed
    // peak is the other actor's, as with one in four), two in three, nine in ten (whose
    // windows agree well enough that the few of the other actor are not named).
    {"share8", Two, {48000, false, -14, 1, -252.4, 37.6, 1, true}, S, Expect::Held, true},
    {"share8Inverted44", Two, {44100, false, -10, -1, 40.0, -84.8, 1, true}, S, Expect::Held, true},
    {"share8Dynamic", Two, {48000, false, -14, 1, -252.4, 37.6, 1, true}, D, Expect::Ready, true},
    {"share25", Two, {48000, false, -12, 1, 120.3, -30.0, 2}, S, Expect::Held, true},
    {"share67Dynamic44", Two, {44100, false, -14, -1, 88.8, -150.0, 4, false, 4, true}, D, Expect::Ready, true},
    {"share89", Two, {48000, false, -18, 1, -20.6, 180.0, 4, false, 1, true}, S, Expect::Ready, false},
    // A television (voice over music) and music alone, loud on set.
    {"television", Scenery::Television, {48000, false, 0, 1, -180.5, 240.0}, S, Expect::Held, true},
    {"televisionDynamic", Scenery::Television, {48000, false, 0, 1, -180.5, 240.0}, D, Expect::Ready, true},
    {"televisionDynamic44", Scenery::Television, {44100, false, 0, 1, -180.5, 240.0}, D, Expect::Ready, true},
    {"musicDynamic", Scenery::Music, {48000, false, 0, 1, 60.2, -150.0}, D, Expect::Ready, true},
    // One actor, room tone and tails between the lines: nothing to name.
    {"alone", Scenery::Alone, {48000, false, 0, 1, 75.3, 1e9}, S, Expect::Ready, false},
    {"aloneDynamic", Scenery::Alone, {48000, false, 0, 1, 75.3, 1e9}, D, Expect::Ready, false},
    {"aloneInverted44", Scenery::Alone, {44100, false, 0, -1, -140.6, 1e9}, S, Expect::Ready, false},
    {"aloneDynamic44", Scenery::Alone, {44100, false, 0, -1, -140.6, 1e9}, D, Expect::Ready, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DialogueScene, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

// What the second source changes (its windows measured again, its runs held) is the
// same on any pool: an explained, a held and a dynamic scene.
TEST(DialogueScenes, DocumentsAreTheSameOnOneTwoAndEightThreads) {
    for (const char* name : {"equal10", "share8Inverted44", "televisionDynamic"}) {
        const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                      [&](const SceneRow& r) { return std::string(r.name) == name; });
        ASSERT_NE(row, std::end(kRows));
        const testing::Scene scene = make(*row);
        if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
        AudioSet set;
        set.sampleRate = row->setup.sampleRate;
        set.tracks = {{"boom", {{scene.boom}}}, {"lav", {{scene.lav}}}};
        AnalysisOptions o;
        o.referenceId = "boom";
        o.targetIds = {"lav"};
        o.maxDelayMs = 25;
        o.processMode = row->mode;
        const std::string single = toJson(Analyze(set, o, nullptr));
        for (int threads : {1, 2, 8}) {
            WorkerPool pool(threads);
            EXPECT_EQ(toJson(Analyze(set, o, nullptr, {&pool, nullptr})), single) << name << ", " << threads;
        }
    }
}

}  // namespace
}  // namespace vt
