// The band summary and phase hand-off at the end of a static analysis: every result
// carries bands; with phase alignment the remaining phase difference is fitted,
// checked on the audio and either applied or explained.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cmath>

#include "analysis/analyze.h"
#include "analysis/band_summary.h"
#include "analysis/windows/analysis_signals.h"
#include "phase/allpass.h"
#include "phase/phase_decision.h"
#include "render/track_render.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000;
// A rejected fit is reported as its note followed by this suffix, so the tests build the expected
// warning from the two parts.
const std::string kOnlyTime = "；仅应用时间与极性对齐";

// The reference has to stay at index 0, because Prepared takes set.tracks[0] as its reference
// track.
AudioSet pair(const std::vector<float>& ref, const std::vector<float>& tgt) {
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"boom", {{ref}}}, {"lav", {{tgt}}}};
    return set;
}

// The ids must match the names given in pair(). At 48 kHz the default 50 ms allows delays up to
// 2400 samples either way.
AnalysisOptions options(AlignMode mode, double maxDelayMs = 50) {
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.alignMode = mode;
    o.maxDelayMs = maxDelayMs;
    return o;
}

bool has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Speech, and a lavalier whose capsule turns the phase (causal all-pass sections)
// before it arrives 40 samples late, with hiss at `hiss`.
struct Material {
    std::vector<float> boom;
    // Each call builds a new lavalier from the unchanged boom. The order matters: the phase is
    // turned first, then the result is delayed, and the hiss comes last so that it is neither
    // filtered nor shifted.
    std::vector<float> lav(float hiss = 0.0f) const {
        PhaseParams capsule;
        capsule.enabled = true;
        capsule.sections = {{0.75, 250.0, 1}, {0.6, 1800.0, 1}};
        // A copy, because processChain works in place and the boom is still needed as the
        // reference.
        std::vector<float> turned = boom;
        allpass::processChain(turned, capsule, kRate);
        auto t = testing::delayed(turned, 40.0);
        if (hiss > 0.0f) t = testing::mixed(t, testing::whiteNoise(static_cast<long long>(t.size()), 5, hiss));
        return t;
    }
};

// The speech is generated once, on first use, and shared by the tests, which only read it. It is
// empty when the synthesiser is missing, so a test has to pass REQUIRE_SPEECH before using it.
const Material& material() {
    static const Material m{testing::speech(kRate, 6)};
    return m;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper the test body would carry on with empty speech.
#define REQUIRE_SPEECH() \
    if (material().boom.empty()) GTEST_SKIP() << "espeak-ng is not available"

// Renders the whole clip [0, n) as one segment with the given alignment. Edge protection is off,
// so the comparison of two alignments is not mixed with that treatment.
std::vector<float> rendered(const std::vector<float>& tgt, const AlignParams& params, long long n) {
    RenderOptions ro;
    ro.protectEdges = false;
    return renderChannel(tgt, {Segment{0, n, params}}, {0, n, kRate}, ro, nullptr);
}

TEST(PhaseHandoff, AllpassTargetGetsCompensatorThatSumsBetterThanTimeAlone) {
    REQUIRE_SPEECH();
    const auto& boom = material().boom;
    const auto lav = material().lav();
    const AnalysisResult r = Analyze(pair(boom, lav), options(AlignMode::Phase), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    EXPECT_EQ(t.status, ResultStatus::Ready);
    EXPECT_TRUE(t.phaseReport.attempted);
    // The note is streamed because it holds the reason when a fit is turned down; an applied fit
    // leaves it empty, as the next check requires.
    ASSERT_TRUE(t.phaseReport.applied) << t.phaseReport.note;
    EXPECT_TRUE(t.phaseReport.note.empty());
    ASSERT_TRUE(t.params.phase.enabled);
    EXPECT_EQ(t.params.phase.sections.size(), 4u);
    // With a compensator in place the result carries a whole-sample delay only.
    EXPECT_EQ(t.params.fractionalDelay, 0.0);
    EXPECT_EQ(t.params.polarity, 1);
    EXPECT_GE(t.phaseReport.improvement, 0.9);
    // The fit can raise the confidence but not lower it: the larger of the two values is reported.
    EXPECT_NEAR(t.confidence, std::max(t.delayConfidence, t.phaseReport.fitConfidence), 1e-12);
    EXPECT_EQ(t.bands.size(), 32u);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].params, t.params);

    // Rendered as the result says, the lav sums with the boom; time alignment alone combs.
    const long long n = static_cast<long long>(boom.size());
    // The comparison needs the best alignment possible without a compensator. Clearing the phase
    // alone would not give that, since applying the fit has set the fractional delay to zero, so
    // the fraction is rebuilt as measured minus whole delay. A measured 40.4 with a whole delay of
    // 40 would give 0.4.
    AlignParams timeOnly = t.params;
    timeOnly.phase = PhaseParams{};
    timeOnly.fractionalDelay = t.measuredDelaySamples - static_cast<double>(t.params.delaySamples);
    // Both renders are summed with the same boom over the same samples and the same 180 to 6000
    // Hz, so the alignment is the only difference between the two figures.
    const SummationStats sPhase = summationLoss(boom, rendered(lav, t.params, n), kRate, 0, n, 180, 6000);
    const SummationStats sTime = summationLoss(boom, rendered(lav, timeOnly, n), kRate, 0, n, 180, 6000);
    ASSERT_TRUE(sPhase.valid && sTime.valid);
    // The two limits leave a wide gap, 0.05 dB of loss at most against more than 0.5 dB, so the
    // test shows a real gain and not just an ordering.
    EXPECT_GT(sPhase.meanDb, -0.05);
    EXPECT_LT(sTime.meanDb, -0.5);
}

TEST(PhaseHandoff, PureDelayGetsNoCompensator) {
    REQUIRE_SPEECH();
    const auto& boom = material().boom;
    // The delay is a whole number of samples and the copy is otherwise unchanged, so time
    // alignment alone leaves no phase to compensate.
    const AnalysisResult r = Analyze(pair(boom, testing::delayed(boom, 40.0)), options(AlignMode::Phase), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    EXPECT_EQ(t.status, ResultStatus::Ready);
    EXPECT_EQ(t.params.delaySamples, 40);
    // The fit was tried and then declined, which is a different outcome from not being tried; the
    // note tells the user which it was.
    EXPECT_TRUE(t.phaseReport.attempted);
    EXPECT_FALSE(t.phaseReport.applied);
    EXPECT_FALSE(t.params.phase.enabled);
    EXPECT_TRUE(t.params.phase.sections.empty());
    EXPECT_EQ(t.phaseReport.note, "时间对齐后相位差已很小，无需相位补偿");
    EXPECT_TRUE(has(t.warnings, t.phaseReport.note + kOnlyTime));
    ASSERT_EQ(t.bands.size(), 32u);
    for (const BandSummary& b : t.bands) {
        // Phase means little where the tracks share no coherent content, so only bands above 0.9
        // are held to the limit.
        if (b.coherence > 0.9) {
            EXPECT_NEAR(b.phaseRad, 0.0, 0.05) << b.loHz;
        }
    }
}

TEST(PhaseHandoff, TimeModeHasBandsAtTheFractionalDelayAndNoPhaseReport) {
    REQUIRE_SPEECH();
    const auto& boom = material().boom;
    const AnalysisResult r = Analyze(pair(boom, testing::delayed(boom, 40.4)), options(AlignMode::Time), nullptr);
    const TrackResult& t = r.tracks.at(0);
    // In time mode the fraction stays in the parameters, unlike in a result with an applied
    // compensator, where it is zero.
    EXPECT_NEAR(t.params.fractionalDelay, 0.4, 0.05);
    EXPECT_FALSE(t.phaseReport.attempted);
    EXPECT_TRUE(t.phaseReport.note.empty());
    ASSERT_EQ(t.bands.size(), 32u);
    // The 32 bands together reach from 80 Hz to 18 kHz.
    EXPECT_NEAR(t.bands.front().loHz, 80.0, 1e-9);
    EXPECT_NEAR(t.bands.back().hiHz, 18000.0, 1e-9);
    // Read back at 40.4 samples the pair is in phase up high too, where 0.4 samples is a big angle.
    int checked = 0;
    for (const BandSummary& b : t.bands) {
        // Left uncorrected, 0.4 samples at 48 kHz turn the phase by 2 pi * f * 0.4 / 48000: about
        // 0.105 rad at 2 kHz and 0.63 rad at 12 kHz. Both exceed the limit of 0.1, so these bands
        // would show it if the fraction were ignored.
        if (b.coherence > 0.9 && b.loHz > 2000 && b.hiHz < 12000) {
            EXPECT_NEAR(b.phaseRad, 0.0, 0.1) << b.loHz;
            ++checked;
        }
    }
    // Without this count the test would pass even if the coherence filter had let no band through.
    EXPECT_GT(checked, 5);
}

TEST(PhaseHandoff, BlockedResultStillGetsBandsButNoFit) {
    REQUIRE_SPEECH();
    const auto& boom = material().boom;
    // Just beyond a 2 ms (96-sample) search the peak's flank rises to its edge.
    const AnalysisResult r = Analyze(pair(boom, testing::delayed(boom, 97.5)), options(AlignMode::Phase, 2), nullptr);
    const TrackResult& t = r.tracks.at(0);
    // The remaining checks describe a blocked result, so they mean nothing unless the delay was in
    // fact flagged as out of range.
    ASSERT_TRUE(t.outOfRange);
    EXPECT_EQ(t.status, ResultStatus::LowConfidence);
    EXPECT_EQ(t.phaseReport.note, "时间对齐结果不可用，未进行相位匹配");
    // Not attempted, in contrast to a fit that was tried and declined: an unusable time alignment
    // stops the hand-off before fitting.
    EXPECT_FALSE(t.phaseReport.attempted);
    EXPECT_FALSE(t.params.phase.enabled);
    EXPECT_EQ(t.bands.size(), 32u);
}

// The hand-off called directly on a prepared context, with the time alignment of a
// preceding time-only analysis, so that usability and confidence can be set at will.
struct Prepared {
    AudioSet set;
    AnalysisOptions options;
    std::vector<float> refMono, tgtMono;
    std::optional<analysis::AnalysisSignal> refSignal;
    analysis::Ctx ctx;
    TrackResult timeResult;

    Prepared(const std::vector<float>& lav, double threshold) : set(pair(material().boom, lav)) {
        // Qualified because the member of the same name hides the function here.
        options = vt::options(AlignMode::Time);
        // The first pass runs in time mode so that timeResult has had no phase fit. The mode is
        // switched to phase afterwards, for the direct call that the tests make.
        timeResult = Analyze(set, options, nullptr).tracks.at(0);
        options.alignMode = AlignMode::Phase;
        options.confidenceThreshold = threshold;
        refMono = material().boom;
        tgtMono = lav;
        ctx.set = &set;
        ctx.options = &options;
        // refMono has to be filled before this, as the signal is built from it.
        refSignal.emplace(refMono);
        ctx.refMono = &refMono;
        // The plain and the conditioned reference are the same signal here, so the context brings
        // in no conditioning of its own.
        ctx.refPlain = &*refSignal;
        ctx.refConditioned = &*refSignal;
        ctx.reference = &set.tracks[0];
        ctx.regionStart = 0;
        ctx.regionEnd = static_cast<long long>(refMono.size());
        ctx.sampleRate = kRate;
    }
};

TEST(PhaseHandoff, ConvincingFitRescuesAWeakTimeEstimate) {
    REQUIRE_SPEECH();
    // With hiss the fit explains about 70 % of the band's prior (fitConfidence ~0.7).
    const auto lav = material().lav(0.03f);
    // The two thresholds lie on either side of the fit confidence of about 0.7: the same fit is
    // enough at 0.6 and falls short at 0.75.
    const struct {
        double threshold;
        bool usable;
    } rows[] = {{0.6, true}, {0.75, false}};
    for (const auto& row : rows) {
        Prepared p(lav, row.threshold);
        TrackResult result = p.timeResult;
        // Set below both thresholds, so the time estimate alone could not make the result usable.
        // Report, bands and warnings are cleared as well, so what is checked below comes from this
        // call.
        result.confidence = 0.2;
        result.phaseReport = PhaseReport{};
        result.bands.clear();
        result.warnings.clear();
        bool usable = false;
        // usable goes in as false and comes back changed only if the fit convinces.
        analysis::bandsAndPhaseStatic(p.ctx, p.tgtMono, 1.0, false, usable, result);
        ASSERT_TRUE(result.phaseReport.applied) << result.phaseReport.note;
        const double fw = result.phaseReport.fitConfidence;
        // Coverage and improvement are asserted in both rows, so a difference in usable comes from
        // the confidence threshold and not from a weak fit.
        ASSERT_GE(result.phaseReport.validWeightFraction, 0.45);
        ASSERT_GE(result.phaseReport.improvement, 0.65);
        EXPECT_EQ(usable, fw >= row.threshold) << fw;
        EXPECT_EQ(usable, row.usable) << fw;
        EXPECT_DOUBLE_EQ(result.confidence, std::max(0.2, fw));
        // The compensator is kept in the row that stays unusable too: applying the fit and
        // trusting the result are separate decisions.
        EXPECT_TRUE(result.params.phase.enabled);
        EXPECT_EQ(result.params.fractionalDelay, 0.0);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_EQ(result.bands.size(), 32u);
    }
}

TEST(PhaseHandoff, NotesBecomeWarningsOnlyForUsableResults) {
    REQUIRE_SPEECH();
    const auto& boom = material().boom;
    // A pure delay, so the fit is declined in both rounds and only the usability on entry differs.
    // One Prepared serves both because each round works on its own copy of timeResult.
    Prepared p(testing::delayed(boom, 40.0), 0.5);
    for (const bool usableBefore : {true, false}) {
        TrackResult result = p.timeResult;
        result.warnings.clear();
        bool usable = usableBefore;
        analysis::bandsAndPhaseStatic(p.ctx, p.tgtMono, 1.0, false, usable, result);
        // A declined fit leaves usability as it was: it neither rescues a result nor spoils one.
        EXPECT_EQ(usable, usableBefore);
        EXPECT_FALSE(result.phaseReport.applied);
        EXPECT_EQ(has(result.warnings, result.phaseReport.note + kOnlyTime), usableBefore);
    }
}

TEST(AddBandsZeroCopy, ReadsTheTargetAtTheDelayWithoutACopy) {
    REQUIRE_SPEECH();
    const auto& boom = material().boom;
    // Half a sample and an inverted sign, so both the fractional read and the polarity have to be
    // right for the error below to vanish.
    Prepared p(testing::scaled(testing::delayed(boom, 25.5), -1.0f), 0.5);
    TrackResult result;
    result.bands.assign(3, BandSummary{});  // replaced, not appended to
    SpectralEstimate est;
    analysis::addBandsZeroCopy(p.ctx, p.tgtMono, 25.5, -1, result, &est);
    ASSERT_EQ(result.bands.size(), 32u);
    EXPECT_GT(est.frames, 8);
    // The empty parameters stand for no compensator: once delay and polarity are undone, almost no
    // phase error is left to correct.
    EXPECT_LT(weightedError(est, PhaseParams{}), 1e-3);
    const auto again = bandSummaries(est, 32);
    // Exact equality is intended: the stored bands must come from the very estimate that was
    // handed back.
    for (size_t b = 0; b < again.size(); ++b) EXPECT_EQ(again[b].phaseRad, result.bands[b].phaseRad);

    // Without an estimate wanted only the bands change; the wrong polarity shows as pi.
    TrackResult wrong;
    analysis::addBandsZeroCopy(p.ctx, p.tgtMono, 25.5, 1, wrong, nullptr);
    ASSERT_EQ(wrong.bands.size(), 32u);
    for (const BandSummary& b : wrong.bands) {
        if (b.coherence > 0.9) {
            // The magnitude is compared because +pi and -pi are the same angle, and rounding
            // decides which of them a band reports.
            EXPECT_NEAR(std::abs(b.phaseRad), 3.14159, 0.05) << b.loHz;
        }
    }
}

}  // namespace
}  // namespace vt
