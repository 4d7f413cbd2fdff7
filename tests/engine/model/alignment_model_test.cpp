// The records' few behaviours: tolerant parameter equality, look-ups, texts.
#include <gtest/gtest.h>

#include "model/alignment_model.h"

namespace vt {
namespace {

AlignParams delay10(double fraction) {
    AlignParams p;
    p.delaySamples = 10;
    p.fractionalDelay = fraction;
    return p;
}

// fcHz goes into the second section only, so a comparison that stopped after the first would miss
// the difference.
AlignParams phased(double fcHz) {
    AlignParams p = delay10(0.3);
    p.phase.enabled = true;
    p.phase.bulkShift = 2;
    p.phase.sections = {{0.9, 1000, 1}, {0.5, fcHz, -1}};
    return p;
}

TEST(AlignParams, EqualityWithinTolerances) {
    // Two bypassed settings are equal whatever else they hold: here the delays are 99 and 10, and
    // only one has phase sections.
    AlignParams bypassA, bypassB = phased(300);
    bypassA.bypass = bypassB.bypass = true;
    bypassA.delaySamples = 99;
    EXPECT_TRUE(bypassA == bypassB);
    EXPECT_FALSE(bypassA == delay10(0.3));

    // The fractional delay tolerance lies between the two differences tried, 0.00009 and 0.0002.
    EXPECT_TRUE(delay10(0.30000) == delay10(0.30009));
    EXPECT_FALSE(delay10(0.3) == delay10(0.3002));
    AlignParams inverted = delay10(0.3);
    inverted.polarity = -1;
    EXPECT_FALSE(inverted == delay10(0.3));

    // With the compensator off, its contents do not matter.
    AlignParams off = phased(300);
    off.phase.enabled = false;
    EXPECT_TRUE(off == delay10(0.3));
    EXPECT_FALSE(phased(300) == delay10(0.3));

    // Section frequencies may differ by 0.4 Hz but not by 0.6 Hz. The bulk shift, section count
    // and direction checked below must match exactly.
    EXPECT_TRUE(phased(300) == phased(300.4));
    EXPECT_FALSE(phased(300) == phased(300.6));
    AlignParams shifted = phased(300);
    shifted.phase.bulkShift = 3;
    EXPECT_FALSE(shifted == phased(300));
    AlignParams fewer = phased(300);
    fewer.phase.sections.pop_back();
    EXPECT_FALSE(fewer == phased(300));
    AlignParams flipped = phased(300);
    flipped.phase.sections[1].direction = 1;
    EXPECT_FALSE(flipped == phased(300));
    AlignParams radius = phased(300);
    radius.phase.sections[0].r += 2e-4;
    EXPECT_FALSE(radius == phased(300));
}

TEST(AlignmentModel, LookupsAndTexts) {
    AudioSet set;
    // Two tracks share an id, and only the second has audio, so the channel check shows which one
    // find returned.
    set.tracks = {{"Boom", {}}, {"lav", {}}, {"lav", {{{1.0f}}}}};
    EXPECT_EQ(set.find("boom"), nullptr);
    ASSERT_NE(set.find("lav"), nullptr);
    EXPECT_TRUE(set.find("lav")->audio.channels.empty());  // the first match

    AnalysisResult result;
    result.tracks.resize(1);
    result.tracks[0].trackId = "lav";
    // find points into result.tracks itself, so resizing that vector can leave the pointer
    // dangling.
    EXPECT_EQ(result.find("lav"), &result.tracks[0]);
    EXPECT_EQ(result.find("LAV"), nullptr);

    EXPECT_STREQ(toString(ResultStatus::LowConfidence), "低置信度");
    // Values outside the enum must still give a printable text and not a null pointer.
    EXPECT_STREQ(toString(static_cast<ResultStatus>(7)), "?");
    EXPECT_STREQ(toString(ControllerState::Stale), "结果过期");
    EXPECT_STREQ(toString(static_cast<ControllerState>(-1)), "?");
}

TEST(AlignmentModel, FeatureModeFollowsAlignModeUnlessOverridden) {
    AnalysisOptions o;
    // The mode is worked out on each call, so changing alignMode takes effect at once. Once
    // featureOverride is set, it wins for any alignMode tried here.
    EXPECT_EQ(o.featureMode(), FeatureMode::Polarity);
    o.alignMode = AlignMode::Phase;
    EXPECT_EQ(o.featureMode(), FeatureMode::Spectral);
    o.featureOverride = FeatureMode::Identity;
    EXPECT_EQ(o.featureMode(), FeatureMode::Identity);
    o.alignMode = AlignMode::Time;
    EXPECT_EQ(o.featureMode(), FeatureMode::Identity);
}

}  // namespace
}  // namespace vt
