/*
 * Checks makeVisual, which turns an audio set and an analysis result into the raw and aligned
 * signals to show. No analysis runs here: setWithDelays makes targets as delayed copies of one
 * reference, and trackResult and resultFor write the matching result by hand. Correct alignment
 * must therefore reproduce the reference inside the region, which worstAgainstReference measures,
 * and leave the rest untouched, which sameOutsideRegion checks. The tests then vary status,
 * forcing, mode, track ids and region to see which parameters are used.
 */
#include "visual/waveform_visual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000.0;
constexpr long long kLength = 48000;
// The region is half-open and leaves 4800 samples (0.1 s) on either side, so that changes outside
// it can be detected.
constexpr long long kRegionStart = 4800;
constexpr long long kRegionEnd = 43200;

Track monoTrack(std::string id, std::vector<float> x) {
    Track t;
    t.id = std::move(id);
    t.audio.channels.push_back(std::move(x));
    return t;
}

// A reference and targets that lag it by the given delays (in samples).
AudioSet setWithDelays(const std::vector<double>& delays) {
    // The reference is track 0, so delays[i] belongs to tracks[i + 1] and to targets[i] of the
    // visual. The ids "target 1", "target 2" and so on are what results must name to be matched.
    AudioSet set;
    set.sampleRate = kRate;
    const std::vector<float> ref = testing::smoothNoise(kLength, 21);
    set.tracks.push_back(monoTrack("reference", ref));
    for (size_t i = 0; i < delays.size(); ++i)
        set.tracks.push_back(monoTrack("target " + std::to_string(i + 1), testing::delayed(ref, delays[i])));
    return set;
}

// Splits a delay into the nearest whole number and a remainder within half a sample. llround takes
// halves away from zero, so 20.5 becomes 21 and -0.5.
AlignParams shift(double delay) {
    AlignParams p;
    p.delaySamples = std::llround(delay);
    p.fractionalDelay = delay - static_cast<double>(p.delaySamples);
    return p;
}

// The measured delay is in t.params whatever the status, but the segment carries it only for Ready
// and is a bypass otherwise. A low-confidence target that comes out aligned must thus have taken
// its delay from t.params.
TrackResult trackResult(std::string id, ResultStatus status, double delay) {
    TrackResult t;
    t.trackId = std::move(id);
    t.status = status;
    t.params = shift(delay);
    t.segments = {Segment{kRegionStart, kRegionEnd, status == ResultStatus::Ready ? t.params : bypassParams()}};
    return t;
}

// The overall status is Ready even when single tracks are not, so each track's own status decides
// its treatment.
AnalysisResult resultFor(std::vector<TrackResult> tracks, ProcessMode mode = ProcessMode::Static) {
    AnalysisResult r;
    r.status = ResultStatus::Ready;
    r.sampleRate = kRate;
    r.regionStart = kRegionStart;
    r.regionEnd = kRegionEnd;
    r.options.processMode = mode;
    r.tracks = std::move(tracks);
    return r;
}

// Largest |aligned - reference| over the region's middle (away from the edge fades).
double worstAgainstReference(const OfflineVisual& v, size_t target) {
    double worst = 0.0;
    // Both signals must reach past sample 43000, which also holds for the shortened set used below
    // (47000 samples).
    for (long long n = kRegionStart + 200; n < kRegionEnd - 200; ++n)
        worst = std::max(worst, std::fabs(double(v.targets[target].aligned.samples[static_cast<size_t>(n)]) -
                                          v.reference.samples[static_cast<size_t>(n)]));
    return worst;
}

bool sameOutsideRegion(const TargetVisual& t) {
    // The comparison is exact: samples outside the region must be copied, not passed through an
    // interpolator.
    for (long long n = 0; n < t.raw.length; ++n)
        if ((n < kRegionStart || n >= kRegionEnd) &&
            t.aligned.samples[static_cast<size_t>(n)] != t.raw.samples[static_cast<size_t>(n)])
            return false;
    return true;
}

TEST(WaveformVisual, ReferenceOnlyAndEmptySets) {
    AudioSet set = setWithDelays({});
    set.tracks[0].audio.channels.push_back(testing::whiteNoise(kLength, 5));  // stereo: the mono mix is shown
    // A default result has no tracks and id 0; length and sample rate still have to come from the
    // set.
    const auto v = makeVisual(set, AnalysisResult{}, false);
    EXPECT_EQ(v->id, 0u);
    EXPECT_EQ(v->sampleRate, kRate);
    EXPECT_EQ(v->length, kLength);
    EXPECT_EQ(v->reference.length, kLength);
    EXPECT_FLOAT_EQ(v->reference.samples[7],
                    0.5f * (set.tracks[0].audio.channels[0][7] + set.tracks[0].audio.channels[1][7]));
    EXPECT_TRUE(v->targets.empty());
    EXPECT_FALSE(v->anyApplied());
    EXPECT_FALSE(v->anyForced());

    // With no tracks there is not even a reference, yet the visual must exist and keep the set's
    // sample rate.
    AudioSet none;
    none.sampleRate = 44100.0;
    const auto e = makeVisual(none, AnalysisResult{}, true);
    EXPECT_EQ(e->length, 0);
    EXPECT_EQ(e->sampleRate, 44100.0);
    EXPECT_TRUE(e->targets.empty());
}

TEST(WaveformVisual, ReadyStaticResultAlignsOnlyTheRegion) {
    // Whole and fractional delays: a one-sample error would leave a residual near the signal's own level.
    for (double delay : {37.0, -12.0, 20.5}) {
        SCOPED_TRACE(delay);
        const AudioSet set = setWithDelays({delay});
        const AnalysisResult r = resultFor({trackResult("target 1", ResultStatus::Ready, delay)});
        const auto v = makeVisual(set, r, false);
        ASSERT_EQ(v->targets.size(), 1u);
        const TargetVisual& t = v->targets[0];
        EXPECT_EQ(t.trackId, "target 1");
        EXPECT_TRUE(t.applied);
        EXPECT_FALSE(t.forced);
        EXPECT_TRUE(v->anyApplied());
        EXPECT_FALSE(v->anyForced());
        EXPECT_EQ(t.raw.samples, set.tracks[1].audio.channels[0]);
        EXPECT_TRUE(sameOutsideRegion(t));
        // A whole delay only moves samples, so the match is nearly exact. 20.5 needs interpolation
        // and is allowed an error of 0.01.
        EXPECT_LT(worstAgainstReference(*v, 0), delay == std::floor(delay) ? 1e-6 : 0.01);
        ASSERT_TRUE(t.sumBefore.valid);
        ASSERT_TRUE(t.sumAfter.valid);
        // Reference and target partly cancel while misaligned, so the level of their sum has to
        // rise clearly after alignment.
        EXPECT_GT(t.sumAfter.meanDb, t.sumBefore.meanDb + 1.0);
        EXPECT_EQ(v->result.tracks[0].params, r.tracks[0].params);
    }
}

TEST(WaveformVisual, LowConfidenceResultsWithAndWithoutForce) {
    struct Row {
        const char* name;
        bool force, outOfRange, bypassed;
        bool applied;
    };
    // Forcing is needed to apply a low-confidence result, but it overrides neither an out-of-range
    // delay nor a bypass. Each veto is tested alone.
    const Row rows[] = {
        {"not forced", false, false, false, false},
        {"forced", true, false, false, true},
        {"forced but out of range", true, true, false, false},
        {"forced but bypassed", true, false, true, false},
    };
    const AudioSet set = setWithDelays({25.0});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrackResult t = trackResult("target 1", ResultStatus::LowConfidence, 25.0);
        t.outOfRange = row.outOfRange;
        t.params.bypass = row.bypassed;
        const auto v = makeVisual(set, resultFor({t}), row.force);
        const TargetVisual& tv = v->targets[0];
        EXPECT_EQ(tv.applied, row.applied);
        // The status is low confidence in every row, so a target is applied exactly when it is
        // forced.
        EXPECT_EQ(tv.forced, row.applied);
        EXPECT_EQ(v->anyForced(), row.applied);
        if (row.applied) {
            EXPECT_LT(worstAgainstReference(*v, 0), 1e-6);
            EXPECT_GT(tv.sumAfter.meanDb, tv.sumBefore.meanDb + 1.0);
        } else {
            // A target that is not applied shows its raw samples, and its figures after alignment
            // equal those before.
            EXPECT_EQ(tv.aligned.samples, tv.raw.samples);
            EXPECT_EQ(tv.sumAfter.meanDb, tv.sumBefore.meanDb);
            EXPECT_EQ(tv.sumAfter.worstBandDb, tv.sumBefore.worstBandDb);
            EXPECT_EQ(tv.sumAfter.frames, tv.sumBefore.frames);
        }
    }
}

TEST(WaveformVisual, DynamicResultsFollowTheCurveUnlessForced) {
    // The curve says 30 samples, the static parameters 18: what is shown tells which was used.
    const AudioSet set = setWithDelays({30.0, 18.0});
    std::vector<DelayPoint> curve;
    // The end is included, giving nine points from 4800 to 43200, so the curve spans the whole
    // region.
    for (long long pos = kRegionStart; pos <= kRegionEnd; pos += 4800)
        curve.push_back(DelayPoint{pos, 30.0, 0.9, true, false, 0, 1});
    TrackResult ready = trackResult("target 1", ResultStatus::Ready, 18.0);
    // Segment and static parameters both say 18, so only the curve can align this target, which
    // lags by 30.
    ready.segments = {Segment{kRegionStart, kRegionEnd, shift(18.0)}};
    ready.delayCurve = curve;
    TrackResult low = trackResult("target 2", ResultStatus::LowConfidence, 18.0);
    // The same curve is present here, but following it would leave this target 12 samples off.
    low.delayCurve = curve;
    const auto v = makeVisual(set, resultFor({ready, low}, ProcessMode::Dynamic), true);
    ASSERT_EQ(v->targets.size(), 2u);
    EXPECT_LT(worstAgainstReference(*v, 0), 1e-6);  // target 1 lags by 30: the curve was used
    EXPECT_TRUE(v->targets[1].forced);
    EXPECT_LT(worstAgainstReference(*v, 1), 1e-6);  // target 2 lags by 18: the static parameters
    EXPECT_TRUE(sameOutsideRegion(v->targets[1]));
}

TEST(WaveformVisual, TargetsFindTheirOwnResults) {
    AudioSet set = setWithDelays({10.0, 40.0, 5.0});
    // Track 2 is "target 2". At 47000 samples it still extends past the region's end at 43200, so
    // the alignment check below stays valid.
    set.tracks[2].audio.channels[0].resize(kLength - 1000);  // the shortest mix sets the length
    // The entry with delay 99 comes first under the same id; using it would miss the true lag of
    // 40 by 59 samples.
    TrackResult stale = trackResult("target 2", ResultStatus::Ready, 99.0);
    const AnalysisResult r = resultFor({trackResult("target 1", ResultStatus::Ready, 10.0), stale,
                                        trackResult("target 2", ResultStatus::Ready, 40.0)});
    const auto v = makeVisual(set, r, false);
    ASSERT_EQ(v->targets.size(), 3u);
    EXPECT_EQ(v->length, kLength - 1000);
    EXPECT_EQ(v->targets[1].trackId, "target 2");
    EXPECT_LT(worstAgainstReference(*v, 1), 1e-6);  // the last result for "target 2"
    // "target 3" has no result: shown as recorded.
    EXPECT_FALSE(v->targets[2].applied);
    EXPECT_EQ(v->targets[2].aligned.samples, v->targets[2].raw.samples);
    EXPECT_TRUE(v->anyApplied());
}

TEST(WaveformVisual, AnEmptyRegionLeavesTheTargetAsRecorded) {
    const AudioSet set = setWithDelays({12.0});
    AnalysisResult r = resultFor({trackResult("target 1", ResultStatus::Ready, 12.0)});
    // The track's segment still spans 4800 to 43200, so it is the result's own region that must
    // limit the change.
    r.regionEnd = r.regionStart;
    const auto v = makeVisual(set, r, false);
    // Applied reports the decision to use the result, even though no sample lies in the region to
    // change.
    EXPECT_TRUE(v->targets[0].applied);
    EXPECT_EQ(v->targets[0].aligned.samples, v->targets[0].raw.samples);
}

}  // namespace
}  // namespace vt
