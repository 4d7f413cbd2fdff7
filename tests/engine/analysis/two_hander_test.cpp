// Scenes with more than one source: two actors, each with a lav, under one boom. Each
// lav also hears the other actor at another delay; the analysis must align the lav to
// its own actor and say that it ignored the other, and must never align a lav to a
// source that is not its own (the other actor, a television on set, an unrelated take).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "analysis/analyze.h"
#include "support/scenes.h"

namespace vt {
namespace {

AudioSet pair(const testing::Scene& s, double sampleRate) {
    AudioSet set;
    set.sampleRate = sampleRate;
    set.tracks = {{"boom", {{s.boom}}}, {"lav", {{s.lav}}}};
    return set;
}

// Both tracks of a pair are addressed by id, so "boom" and "lav" here must match the ids that
// pair() gives them. The 25 ms passed by the tests is 1200 samples at 48000 and about 1102 at
// 44100. The largest delay in the tables is 402.5 samples, so the other actor lies inside the
// search range too and can really be picked by mistake.
AnalysisOptions options(double maxDelayMs) {
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.maxDelayMs = maxDelayMs;
    return o;
}

std::string joined(const std::vector<std::string>& list) {
    std::string all;
    for (const auto& w : list) all += w + " | ";
    return all;
}

// Opening of the crosstalk warning, up to the number that follows it. The tests match it byte for
// byte at position 0, so rewording the message in the analysis means changing it here as well.
const std::string kCrosstalk = "检测到串音：另一声源延迟 ";

bool namesCrosstalk(const TrackResult& t) {
    return std::any_of(t.warnings.begin(), t.warnings.end(),
                       [](const std::string& w) { return w.rfind(kCrosstalk, 0) == 0; });
}

// --- two-handers: the lav's own actor is found, the other actor explained --------------

struct TwoHanderCase {
    // Becomes the suffix of the generated test name, so it must be unique within its suite and
    // hold only letters, digits and underscores.
    const char* name;
    testing::TwoHanderSetup setup;
};

class TwoHander : public ::testing::TestWithParam<TwoHanderCase> {};

// Runs the whole analysis on a two-actor scene, checks delay and polarity against the setup that
// built the scene, then takes the warning text apart to check the figures it gives for the other
// actor.
TEST_P(TwoHander, AlignsToTheLavsOwnActorAndNamesTheOther) {
    const testing::TwoHanderSetup& setup = GetParam().setup;
    const testing::Scene scene = testing::twoHander(setup);
    // An empty boom means that no speech could be synthesised, so the case is skipped rather than
    // failed.
    if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    const AnalysisResult r = Analyze(pair(scene, setup.sampleRate), options(25), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    std::printf("[figures] %s: status %d, delay error %.3f, confidence %.3f, warnings %s\n", GetParam().name,
                static_cast<int>(t.status), t.measuredDelaySamples - setup.ownDelay, t.confidence,
                joined(t.warnings).c_str());

    EXPECT_EQ(t.status, ResultStatus::Ready) << joined(t.warnings);
    EXPECT_NEAR(t.measuredDelaySamples, setup.ownDelay, 0.25);
    EXPECT_EQ(t.params.polarity, setup.polarity);
    // Asserted, not just expected, because the next line indexes the first segment.
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_FALSE(t.segments[0].params.bypass);
    // The warning names the other actor's delay to a tenth of a sample and how far down it is.
    const auto it = std::find_if(t.warnings.begin(), t.warnings.end(),
                                 [](const std::string& w) { return w.rfind(kCrosstalk, 0) == 0; });
    ASSERT_NE(it, t.warnings.end()) << joined(t.warnings);
    std::string rest = it->substr(kCrosstalk.size());
    // The warning writes negative delays with a typographic minus sign, which atof cannot read. It
    // takes several bytes in UTF-8, so it is cut off by its string size and the sign is put back
    // in the comparison below.
    const bool negative = rest.rfind("−", 0) == 0;
    if (negative) rest = rest.substr(std::string("−").size());
    const std::string middle = " 样本，目标轨中低 ", tail = " dB，已忽略";
    const size_t m = rest.find(middle);
    ASSERT_NE(m, std::string::npos) << *it;
    // In "37.6" followed by the middle text, the point is at index 2 and the middle starts at 4,
    // so m - 2 is right only with exactly one digit after the point.
    ASSERT_EQ(rest.find('.'), m - 2) << *it;  // one decimal
    // Rounding to a tenth uses up at most 0.05 of the 0.35 samples allowed, leaving the rest to
    // the estimate itself.
    EXPECT_NEAR((negative ? -1.0 : 1.0) * std::atof(rest.substr(0, m).c_str()), setup.otherDelay, 0.35) << *it;
    // atoi stops at the space before "dB", so the tail need not be cut off first.
    const int gapDb = std::atoi(rest.c_str() + m + middle.size());
    EXPECT_GE(gapDb, 4);
    // The reported gap may exceed the crosstalk level set in the scene by at most 3 dB: with -14
    // the accepted range is 4 to 17, with -10 it is 4 to 13.
    EXPECT_LE(gapDb, static_cast<int>(-setup.crosstalkDb) + 3);
    // The size is compared first because the subtraction is unsigned and would wrap if the rest
    // were shorter than the tail.
    EXPECT_TRUE(rest.size() > tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0) << *it;
    // The second source must be explained as crosstalk, not reported as windows that disagree
    // about the delay.
    for (const auto& w : t.warnings) EXPECT_EQ(w.rfind("各窗口延迟估计不一致", 0), std::string::npos) << w;
}

// The rows cover both sample rates, both polarities, own delays of either sign and crosstalk from
// -10 down to -20 dB.
INSTANTIATE_TEST_SUITE_P(Scenes, TwoHander,
                         ::testing::Values(TwoHanderCase{"turns48", {48000, false, -14, 1, -252.4, 37.6}},
                                           TwoHanderCase{"overlap48Inverted", {48000, true, -12, -1, 310.25, -96.0}},
                                           TwoHanderCase{"turns44Inverted", {44100, false, -18, -1, -124.7, 171.3}},
                                           TwoHanderCase{"overlap44", {44100, true, -10, 1, 45.6, -402.5}},
                                           TwoHanderCase{"turns48Faint", {48000, false, -20, 1, 88.8, -300.0}}),
                         [](const auto& info) { return info.param.name; });

// --- dynamic mode: the curve stays with the lav's own actor --------------------------

class TwoHanderDynamic : public ::testing::TestWithParam<TwoHanderCase> {};

// Checks the delay curve node by node, since a correct overall delay could still hide stretches
// where the curve jumps to the other actor.
TEST_P(TwoHanderDynamic, CurveStaysWithTheLavsOwnActor) {
    const testing::TwoHanderSetup& setup = GetParam().setup;
    const testing::Scene scene = testing::twoHander(setup);
    if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    AnalysisOptions o = options(25);
    o.processMode = ProcessMode::Dynamic;
    const AnalysisResult r = Analyze(pair(scene, setup.sampleRate), o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    ASSERT_EQ(t.status, ResultStatus::Ready) << joined(t.warnings);
    EXPECT_NEAR(t.measuredDelaySamples, setup.ownDelay, 0.25);
    EXPECT_TRUE(namesCrosstalk(t)) << joined(t.warnings);

    size_t kept = 0, own = 0, other = 0;
    for (size_t i = 0; i < t.delayCurve.size(); ++i) {
        const DelayPoint& node = t.delayCurve[i];
        if (node.bypassed) continue;
        ++kept;
        // The two actors are at least 290 samples apart in these cases, so no node can count for
        // both. A node near neither raises only kept, which lowers the share checked at the end.
        if (std::abs(node.delaySamples - setup.ownDelay) <= 1.0) ++own;
        if (std::abs(node.delaySamples - setup.otherDelay) <= 2.0) ++other;
        // Windows and curve nodes are paired by index, so this relies on the analysis giving one
        // window for each node, in the same order.
        if (t.windows[i].trusted) {
            EXPECT_NEAR(node.delaySamples, setup.ownDelay, 2.0) << node.pos;
        }
    }
    std::printf("[figures] %s dynamic: %zu of %zu nodes on the own actor, %zu on the other\n", GetParam().name, own,
                kept, other);
    EXPECT_EQ(other, 0u);
    // Multiplying before the integer division keeps the fraction from being lost: 50 kept nodes
    // need 50 * 97 / 100 = 48 on the own actor.
    EXPECT_GE(own, kept * 97 / 100);
}

INSTANTIATE_TEST_SUITE_P(Scenes, TwoHanderDynamic,
                         ::testing::Values(TwoHanderCase{"turns48", {48000, false, -14, 1, -252.4, 37.6}},
                                           TwoHanderCase{"overlap44Inverted", {44100, true, -10, -1, 45.6, -402.5}},
                                           TwoHanderCase{"otherTalksMore48",
                                                         {48000, false, -14, 1, -252.4, 37.6, 4, true}}),
                         [](const auto& info) { return info.param.name; });

// --- never the wrong source -------------------------------------------------------------

struct WrongSourceCase {
    const char* name;
    double sampleRate;
    // A plain function pointer, so that one scene maker can serve several rows at different sample
    // rates.
    testing::Scene (*make)(double sampleRate);
    double ownDelay;  // NaN: the target has no source in common with the boom
};

class NeverTheWrongSource : public ::testing::TestWithParam<WrongSourceCase> {};

TEST_P(NeverTheWrongSource, IsHeldOrAlignedToTheLavsOwnSource) {
    const WrongSourceCase& c = GetParam();
    const testing::Scene scene = c.make(c.sampleRate);
    if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    const AnalysisResult r = Analyze(pair(scene, c.sampleRate), options(25), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    std::printf("[figures] %s: status %d, delay error %.3f, confidence %.3f, warnings %s\n", c.name,
                static_cast<int>(t.status), t.measuredDelaySamples - c.ownDelay, t.confidence,
                joined(t.warnings).c_str());
    if (std::isnan(c.ownDelay)) {
        EXPECT_NE(t.status, ResultStatus::Ready);
        EXPECT_FALSE(namesCrosstalk(t));
    } else if (t.status == ResultStatus::Ready) {
        EXPECT_NEAR(t.measuredDelaySamples, c.ownDelay, 0.25);
    } else {
        ASSERT_EQ(t.segments.size(), 1u);
        EXPECT_TRUE(t.segments[0].params.bypass);
        // Forcing applies the lav's own source, not the summed peak's.
        EXPECT_NEAR(static_cast<double>(t.params.delaySamples) + t.params.fractionalDelay, c.ownDelay, 0.5)
            << joined(t.warnings);
    }
}

// The other actor speaks twice as long as the lav's own: the summed curve may pick the
// other actor, which the target carries quieter, and must then be held.
testing::Scene otherTalksMore48(double sr) { return testing::twoHander({sr, false, -14, 1, -252.4, 37.6, 4, true}); }
testing::Scene otherTalksMore44(double sr) { return testing::twoHander({sr, true, -12, -1, 45.6, -402.5, 4, true}); }
// The own delay -180.5 is repeated in the table below as the expected value, as are those of the
// scenes above, so scene and row must be changed together.
testing::Scene television(double sr) { return testing::televisionOnSet(sr, -180.5, 240.0, -12); }
testing::Scene unrelated(double sr) { return testing::unrelatedPair(sr); }

INSTANTIATE_TEST_SUITE_P(Scenes, NeverTheWrongSource,
                         ::testing::Values(WrongSourceCase{"otherTalksMore48", 48000, otherTalksMore48, -252.4},
                                           WrongSourceCase{"otherTalksMore44Inverted", 44100, otherTalksMore44, 45.6},
                                           WrongSourceCase{"television48", 48000, television, -180.5},
                                           WrongSourceCase{"television44", 44100, television, -180.5},
                                           WrongSourceCase{"unrelated48", 48000, unrelated, std::nan("")}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vt
