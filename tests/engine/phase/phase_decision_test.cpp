// Whether a fitted compensator is used: the decision's thresholds and texts, the
// choice between the target as it is and inverted, the summation check on audio and
// the summation loss it rests on.
#include "phase/phase_decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "modelled_estimate.h"
#include "phase/allpass.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kPi = std::numbers::pi;

const std::string kFramesNote = "相位分析帧数不足（需要至少 8 帧有效内容），不应用相位补偿";
const std::string kNoWeightNote = "有效频段内没有相干度足够的频点，不应用相位补偿";
const std::string kSmallNote = "时间对齐后相位差已很小，无需相位补偿";
const std::string kGateNote = "实测中高频叠加劣化，自动保留纯净时间对齐";

std::string improvementNote(double c) {
    return "相位拟合改善不足（" + std::to_string(std::llround(100.0 * c)) + "%），不应用相位补偿";
}

// Every bin off by the same phase: misfit 1 - cos(phase) with no compensator.
SpectralEstimate constantPhase(double phase, int step = 4) {
    SpectralEstimate est = testing::modelledEstimate(testing::pureDelay(0), step);
    for (double& p : est.phase) p = phase;
    return est;
}

TEST(MatchPhase, RefusalsBeforeTheFit) {
    const SpectralEstimate cascade = testing::modelledEstimate(testing::knownCascade(), 3);
    SpectralEstimate seven = cascade;
    seven.frames = 7;
    SpectralEstimate eight = cascade;
    eight.frames = 8;
    SpectralEstimate unweighted = eight;
    std::fill(unweighted.weight.begin(), unweighted.weight.end(), 0.0);
    unweighted.totalWeight = 0.0;
    const SpectralEstimate small = constantPhase(std::acos(1.0 - 0.00009));
    const SpectralEstimate justAbove = constantPhase(std::acos(1.0 - 0.00011));
    const struct {
        const char* name;
        const SpectralEstimate* est;
        int applied;       // -1: whatever the fit gives
        std::string note;  // empty: no refusal before the fit
    } rows[] = {{"7 frames", &seven, 0, kFramesNote},
                {"8 frames", &eight, 1, ""},
                {"no weight", &unweighted, 0, kNoWeightNote},
                {"e0 9e-5", &small, 0, kSmallNote},
                {"e0 1.1e-4", &justAbove, -1, ""}};
    const AnalysisOptions options;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PhaseReport report;
        const PhaseParams p = matchPhase(*row.est, options, report, nullptr);
        EXPECT_TRUE(report.attempted);
        if (row.applied >= 0) {
            EXPECT_EQ(report.applied, row.applied == 1);
        }
        EXPECT_EQ(p.enabled, report.applied);
        EXPECT_EQ(report.loHz, 80.0);
        EXPECT_EQ(report.hiHz, 18000.0);
        EXPECT_EQ(report.validWeightFraction, row.est->validWeightFraction);
        if (!row.note.empty()) {
            EXPECT_EQ(report.note, row.note);
            EXPECT_FALSE(p.enabled);
            EXPECT_TRUE(p.sections.empty());
            EXPECT_EQ(report.fitConfidence, 0.0);
        } else {
            EXPECT_NE(report.note, kSmallNote);
            EXPECT_NEAR(report.errorBefore, weightedError(*row.est, PhaseParams{}), 1e-12);
        }
    }
    // The already-small case records its misfit and no improvement.
    PhaseReport report;
    report.improvement = 0.5;  // the decision overwrites it
    matchPhase(small, options, report, nullptr);
    EXPECT_NEAR(report.errorBefore, 0.00009, 1e-12);
    EXPECT_EQ(report.errorAfter, report.errorBefore);
    EXPECT_EQ(report.improvement, 0.0);
}

TEST(MatchPhase, AppliedFitReportsImprovementAndConfidence) {
    SpectralEstimate est = testing::modelledEstimate(testing::knownCascade(), 3);
    est.validWeightFraction = 0.6;
    AnalysisOptions options;
    options.numAllpassSections = 2;
    PhaseReport report;
    const PhaseParams p = matchPhase(est, options, report, nullptr);
    ASSERT_TRUE(report.applied);
    EXPECT_TRUE(report.note.empty());
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.sections.size(), 2u);
    EXPECT_NEAR(report.errorBefore, weightedError(est, PhaseParams{}), 1e-12);
    EXPECT_NEAR(report.errorAfter, weightedError(est, p), 1e-9);
    EXPECT_NEAR(report.improvement, 1.0 - report.errorAfter / report.errorBefore, 1e-15);
    EXPECT_GT(report.improvement, 0.99);
    EXPECT_NEAR(report.fitConfidence, 0.6 * report.improvement, 1e-15);

    // The improvement threshold is inclusive: exactly c passes, the next double above refuses.
    const double c = report.improvement;
    options.minPhaseImprovement = c;
    PhaseReport atThreshold;
    EXPECT_TRUE(matchPhase(est, options, atThreshold, nullptr).enabled);
    options.minPhaseImprovement = std::nextafter(c, 2.0);
    PhaseReport above;
    const PhaseParams refused = matchPhase(est, options, above, nullptr);
    EXPECT_FALSE(refused.enabled);
    EXPECT_FALSE(above.applied);
    EXPECT_EQ(above.note, improvementNote(c));
    EXPECT_EQ(above.note, "相位拟合改善不足（100%），不应用相位补偿");
    EXPECT_NEAR(above.fitConfidence, 0.6 * c, 1e-15);  // recorded even when refused
}

TEST(MatchPhase, FitThatMakesThingsWorseIsRefusedWithANegativePercentage) {
    // A refit keeps its prior's bulk shift: a wrong shift cannot be undone, so the
    // compensator misfits more than no compensator at all.
    const SpectralEstimate est = constantPhase(0.05);
    PhaseParams prior = testing::pureDelay(1);
    prior.sections = {{0.4, 2000.0, 1}};
    PhaseReport report;
    const PhaseParams p = matchPhase(est, AnalysisOptions{}, report, &prior);
    EXPECT_FALSE(p.enabled);
    EXPECT_FALSE(report.applied);
    ASSERT_LT(report.improvement, 0.0);
    EXPECT_GT(report.errorAfter, report.errorBefore);
    EXPECT_EQ(report.fitConfidence, 0.0);
    EXPECT_EQ(report.note, improvementNote(report.improvement));
    EXPECT_NE(report.note.find("（-"), std::string::npos) << report.note;
}

TEST(MatchPhase, SectionCountsOutsideTheSearchableRangeAreRefused) {
    const SpectralEstimate est = testing::modelledEstimate(testing::knownCascade(), 3);
    for (const int sections : {0, -1, 31, 1 << 30}) {
        AnalysisOptions options;
        options.numAllpassSections = sections;
        options.minPhaseImprovement = -1.0;  // even a worthless fit would pass the threshold
        PhaseReport report;
        const PhaseParams p = matchPhase(est, options, report, nullptr);
        EXPECT_FALSE(p.enabled) << sections;
        EXPECT_FALSE(report.applied);
        EXPECT_EQ(report.errorAfter, report.errorBefore);
        EXPECT_EQ(report.improvement, 0.0);
        EXPECT_EQ(report.note, "相位拟合改善不足（0%），不应用相位补偿");
    }
}

TEST(MatchPhase, PriorIsRefinedNotSearched) {
    const PhaseParams truth = testing::knownCascade();
    const SpectralEstimate est = testing::modelledEstimate(truth, 3);
    PhaseParams prior = truth;
    prior.sections[1].fcHz = 2200.0;
    PhaseReport report;
    const PhaseParams p = matchPhase(est, AnalysisOptions{}, report, &prior);
    ASSERT_TRUE(report.applied) << report.note;
    EXPECT_EQ(p.bulkShift, truth.bulkShift);
    ASSERT_EQ(p.sections.size(), 2u);
    EXPECT_EQ(p.sections[0].direction, -1);
    EXPECT_EQ(p.sections[1].direction, 1);
    EXPECT_LT(report.errorAfter, weightedError(est, prior));
}

TEST(BothPolarities, InvertedHypothesisWinsOnlyWhenClearlyBetter) {
    PhaseParams invertedCascade = testing::knownCascade();
    const SpectralEstimate cascade = testing::modelledEstimate(invertedCascade, 3);
    SpectralEstimate flippedCascade = cascade;
    for (double& p : flippedCascade.phase) p = testing::wrapPhase(p + kPi);

    AnalysisOptions options;
    options.numAllpassSections = 2;
    AnalysisOptions never = options;
    never.minPhaseImprovement = 1.5;  // no fit is ever applied
    const struct {
        const char* name;
        SpectralEstimate est;
        AnalysisOptions options;
        bool flipped;
        bool applied;
        std::string note;  // empty: not checked
    } rows[] = {
        // The target is the reference inverted: B explains it with nothing.
        {"inverted", constantPhase(kPi), options, true, false, kSmallNote},
        {"identical", constantPhase(0.0), options, false, false, kSmallNote},
        // Neither applied, B's misfit smaller but not negligible: A stands.
        {"neither applied", constantPhase(2.6), never, false, false, ""},
        // An inverted all-pass target: B's fit is applied and wins.
        {"inverted cascade", flippedCascade, options, true, true, ""},
        {"cascade", cascade, options, false, true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PhaseReport report;
        bool flipped = !row.flipped;
        const PhaseParams p = matchPhaseBothPolarities(row.est, row.options, report, flipped);
        EXPECT_EQ(flipped, row.flipped);
        EXPECT_EQ(report.applied, row.applied);
        EXPECT_EQ(p.enabled, row.applied);
        if (!row.note.empty()) {
            EXPECT_EQ(report.note, row.note);
        }
        // The report is the chosen hypothesis' own.
        SpectralEstimate chosen = row.est;
        if (row.flipped)
            for (double& ph : chosen.phase) ph = std::remainder(ph + kPi, 2 * kPi);
        PhaseReport direct;
        matchPhase(chosen, row.options, direct, nullptr);
        EXPECT_EQ(report.note, direct.note);
        EXPECT_EQ(report.errorBefore, direct.errorBefore);
        EXPECT_EQ(report.errorAfter, direct.errorAfter);
    }
}

TEST(BothPolarities, NeitherAppliedKeepsAEvenWhenBIsSmaller) {
    PhaseReport report;
    bool flipped = true;
    AnalysisOptions never;
    never.minPhaseImprovement = 1.5;
    matchPhaseBothPolarities(constantPhase(2.6), never, report, flipped);
    EXPECT_FALSE(flipped);
    EXPECT_NEAR(report.errorBefore, 1 - std::cos(2.6), 1e-12);  // A's, though B's is 1 - cos(pi - 2.6)
}

// The material of the summation tests: 2 s of noise at `rate`.
std::vector<float> noise(double rate) { return testing::whiteNoise(static_cast<long long>(2 * rate), 21); }

// The 1/f-weighted mean of 10 log10(cos^2(pi f D / fs)) over the bins from 180 Hz to 6 kHz:
// the summation loss of a signal with its copy D samples off.
double expectedShiftLoss(double rate, int d) {
    const int n = phaseFftSize(rate);
    double num = 0.0, den = 0.0;
    for (int k = static_cast<int>(std::ceil(180.0 * n / rate)); k * rate / n <= std::min(0.45 * rate, 6000.0); ++k) {
        const double f = k * rate / n, c = std::cos(kPi * f * d / rate);
        num += (180.0 / f) * 10 * std::log10(c * c);
        den += 180.0 / f;
    }
    return num / den;
}

// A signal handed out in spans only, as a file is read, never whole.
class SpansOnly final : public SampleSource {
public:
    explicit SpansOnly(const std::vector<float>& x) : x_(x) {}
    long long length() const override { return static_cast<long long>(x_.size()); }
    void read(long long first, long long count, float* out) const override {
        EXPECT_TRUE(first >= 0 && count > 0 && first + count <= length()) << first << " " << count;
        std::copy_n(x_.begin() + first, count, out);
    }

private:
    const std::vector<float>& x_;
};

// A store kept as a file is: written and read in spans, never handed out whole.
class SpanStore final : public SampleStore {
public:
    long long length() const override { return static_cast<long long>(x.size()); }
    void read(long long first, long long count, float* out) const override {
        EXPECT_TRUE(first >= 0 && count > 0 && first + count <= length()) << first << " " << count;
        std::copy_n(x.begin() + first, count, out);
    }
    void write(long long first, const float* samples, long long count) override {
        if (first + count > length()) x.resize(static_cast<size_t>(first + count), 0.0f);
        std::copy_n(samples, count, x.begin() + first);
    }
    std::vector<float> x;
};

TEST(SummationLoss, AgainstItselfItsInverseAndShiftedCopies) {
    const auto x = noise(48000);
    const long long n = static_cast<long long>(x.size());
    const SummationStats same = summationLoss(x, x, 48000, 0, -1, 180, 6000);
    ASSERT_TRUE(same.valid);
    EXPECT_EQ(same.frames, static_cast<int>((n - 4096) / 2048 + 1));
    EXPECT_NEAR(same.meanDb, 0.0, 1e-6);
    EXPECT_NEAR(same.worstBandDb, 0.0, 1e-6);
    EXPECT_LE(same.worstBandDb, 0.0);

    const SummationStats inverse = summationLoss(x, testing::scaled(x, -1.0f), 48000, 0, -1, 180, 6000);
    ASSERT_TRUE(inverse.valid);
    EXPECT_LT(inverse.meanDb, -100.0);
    EXPECT_LT(inverse.worstBandDb, -100.0);

    for (const double rate : {48000.0, 32000.0}) {
        for (const int d : {1, 2}) {
            const auto a = noise(rate);
            std::vector<float> b(a.size(), 0.0f);
            for (size_t i = 0; i + static_cast<size_t>(d) < a.size(); ++i) b[i] = a[i + static_cast<size_t>(d)];
            const SummationStats s = summationLoss(a, b, rate, 0, -1, 180, 6000);
            ASSERT_TRUE(s.valid);
            EXPECT_NEAR(s.meanDb, expectedShiftLoss(rate, d), 0.02 + 0.03 * std::abs(expectedShiftLoss(rate, d)))
                << rate << " Hz, " << d << " samples";
            EXPECT_LE(s.worstBandDb, s.meanDb);
        }
    }
}

TEST(SummationLoss, NeedsTwoUsableFrames) {
    const auto x = noise(48000);
    const struct {
        long long end;
        int frames;
        bool valid;
    } rows[] = {{4095, 0, false}, {4096, 1, false}, {4096 + 2047, 1, false}, {4096 + 2048, 2, true}};
    for (const auto& row : rows) {
        const SummationStats s = summationLoss(x, x, 48000, 0, row.end, 180, 6000);
        EXPECT_EQ(s.frames, row.frames) << row.end;
        EXPECT_EQ(s.valid, row.valid) << row.end;
        if (!row.valid) {
            EXPECT_EQ(s.meanDb, 0.0);
        }
    }
    // Silence in one signal leaves no usable frame.
    const std::vector<float> silence(x.size(), 0.0f);
    EXPECT_FALSE(summationLoss(x, silence, 48000, 0, -1, 180, 6000).valid);
}

// The reference's frames shared among several signals change no figure: the same bits as
// one vt::summationLoss per pair, also for signals shorter or longer than the reference,
// one with silent stretches (frames left out) and one too short for two frames.
TEST(Summation, SharedMeasurementsMatchOneMeasurementPerPair) {
    const auto ref = testing::whiteNoise(48000 * 3, 11, 0.2f);
    auto gappy = testing::scaled(testing::delayed(ref, 7.25), -0.5f);
    std::fill(gappy.begin() + 20000, gappy.begin() + 60000, 0.0f);
    const std::vector<std::vector<float>> others = {
        testing::delayed(ref, 3.0), gappy, testing::whiteNoise(48000 * 2, 12, 0.1f),
        testing::whiteNoise(48000 * 4, 13, 0.1f), std::vector<float>(6000, 0.1f)};
    std::vector<const std::vector<float>*> pointers;
    for (const auto& o : others) pointers.push_back(&o);
    const auto shared = summationLosses(ref, pointers, 48000, 0, -1, 100, 8000);
    ASSERT_EQ(shared.size(), others.size());
    for (std::size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE(i);
        const SummationStats one = summationLoss(ref, others[i], 48000, 0, -1, 100, 8000);
        EXPECT_EQ(shared[i].valid, one.valid);
        EXPECT_EQ(shared[i].frames, one.frames);
        EXPECT_EQ(shared[i].meanDb, one.meanDb);
        EXPECT_EQ(shared[i].worstBandDb, one.worstBandDb);
    }
    EXPECT_TRUE(shared[1].valid);
    EXPECT_FALSE(shared[4].valid);

    // Read in spans, a group of frames at a time, the signals give the same bits.
    const SpansOnly refSpans(ref);
    std::vector<SpansOnly> sources(others.begin(), others.end());
    std::vector<SampleView> views(sources.begin(), sources.end());
    for (const long long hop : {0LL, 4096LL}) {
        const auto held = summationLosses(ref, pointers, 48000, 0, -1, 100, 8000, hop);
        const auto spans = summationLosses(refSpans, views, 48000, 0, -1, 100, 8000, hop);
        for (std::size_t i = 0; i < others.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(spans[i].valid, held[i].valid);
            EXPECT_EQ(spans[i].frames, held[i].frames);
            EXPECT_EQ(spans[i].meanDb, held[i].meanDb);
            EXPECT_EQ(spans[i].worstBandDb, held[i].worstBandDb);
        }
    }
}

// The gate on a target identical to the reference (time alignment is perfect), with a
// compensator that only moves it: a zero-radius section delays by exactly two samples,
// so bulk shift 2 + D leaves the target D samples early.
struct GateCase {
    double rate;
    int d;
    bool keeps;
};

class SummationGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(SummationGate, DropsACompensatorThatSumsWorseByMoreThanTheTolerance) {
    const GateCase c = GetParam();
    const auto ref = noise(c.rate);
    const long long n = static_cast<long long>(ref.size());
    PhaseParams comp;
    comp.enabled = true;
    comp.bulkShift = 2 + c.d;
    comp.sections = {{0.0, 1000.0, 1}};
    const double loss = expectedShiftLoss(c.rate, c.d);
    ASSERT_EQ(loss < -0.15, !c.keeps) << loss;  // the case lies on the intended side
    PhaseReport report;
    report.applied = true;
    report.note = "kept";
    EXPECT_EQ(verifyPhaseSummationGate(ref, ref, comp, 0, n, c.rate, report), c.keeps) << loss;
    EXPECT_EQ(report.applied, c.keeps);
    EXPECT_EQ(report.note, c.keeps ? "kept" : kGateNote);
}

// About -0.10, -0.18, -0.22 and -0.41 dB.
INSTANTIATE_TEST_SUITE_P(Cases, SummationGate,
                         ::testing::Values(GateCase{48000, 1, true}, GateCase{70000, 2, false},
                                           GateCase{32000, 1, false}, GateCase{48000, 2, false},
                                           GateCase{96000, 2, true}));

// A reference or aligned target that ends inside the region counts as silence beyond its
// end: the gate decides as on copies padded with zeros to the region.
TEST(SummationGate, ShortListsCountAsSilenceBeyondTheirEnd) {
    const auto ref = noise(48000);
    const long long n = static_cast<long long>(ref.size());
    PhaseParams comp;
    comp.enabled = true;
    comp.bulkShift = 4;  // leaves the target two samples early: about -0.41 dB, dropped
    comp.sections = {{0.0, 1000.0, 1}};
    const std::vector<float> shortRef(ref.begin(), ref.begin() + 3 * n / 4);
    const std::vector<float> shortAligned(ref.begin(), ref.begin() + n / 2);
    const auto padded = [n](std::vector<float> v) {
        v.resize(static_cast<size_t>(n), 0.0f);
        return v;
    };
    const struct {
        const std::vector<float>* reference;
        const std::vector<float>* aligned;
    } rows[] = {{&shortRef, &ref}, {&ref, &shortAligned}, {&shortRef, &shortAligned}};
    for (const auto& row : rows) {
        PhaseReport fromShort, fromPadded;
        fromShort.applied = fromPadded.applied = true;
        const bool keeps = verifyPhaseSummationGate(*row.reference, *row.aligned, comp, 0, n, 48000, fromShort);
        EXPECT_FALSE(
            verifyPhaseSummationGate(padded(*row.reference), padded(*row.aligned), comp, 0, n, 48000, fromPadded));
        EXPECT_FALSE(keeps);
        EXPECT_EQ(fromShort.applied, fromPadded.applied);
        EXPECT_EQ(fromShort.note, fromPadded.note);
    }
}

// The compensated target is made a block at a time, the backward sections from the end,
// each pass carrying its state across the blocks: the bits of the chain run over the whole
// shifted signal, for chains of one direction and of both, shifts either way and a target
// that ends inside the region, with a reference and a target read in spans only; the
// verdict is the one on held signals.
TEST(SummationGate, CompensatesBlockByBlockAsOverTheWholeSignal) {
    constexpr double kRate = 48000.0;
    constexpr long long kRegionStart = 1234;
    constexpr long long n = 3 * 65536 + 777;  // several of the gate's blocks and a part
    const auto ref = testing::whiteNoise(kRegionStart + n, 31, 0.2f);
    std::vector<float> turned(ref.begin() + kRegionStart, ref.end());
    allpass::processChain(turned, testing::knownCascade(), kRate);
    const std::vector<float> shortTurned(turned.begin(), turned.begin() + n / 2 + 5);
    const auto chain = [](std::vector<AllpassSection> sections, int bulk) {
        PhaseParams p;
        p.enabled = true;
        p.bulkShift = bulk;
        p.sections = std::move(sections);
        return p;
    };
    const struct {
        const char* name;
        PhaseParams params;
        const std::vector<float>* aligned;
    } rows[] = {
        {"forward", chain({{0.8, 400.0, 1}, {0.5, 3000.0, 1}}, 3), &turned},
        {"backward", chain({{0.8, 400.0, -1}}, -5), &turned},
        {"both ways, more than a pass of each",
         chain({{0.7, 300.0, -1},
                {0.6, 700.0, -1},
                {0.5, 900.0, -1},
                {0.4, 1100.0, -1},
                {0.3, 1500.0, -1},
                {0.55, 2500.0, 1},
                {0.9, 200.0, -1}},
               2),
         &turned},
        {"inverse of the capsule", chain({{0.7, 300.0, 1}, {0.55, 2500.0, -1}}, -2), &turned},
        {"target ending inside the region", chain({{0.7, 300.0, 1}, {0.55, 2500.0, -1}}, -2), &shortTurned},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> expected(static_cast<size_t>(n), 0.0f);
        const long long shift = row.params.bulkShift;
        const long long alignedEnd = static_cast<long long>(row.aligned->size());
        for (long long i = 0; i < n; ++i)
            if (i + shift >= 0 && i + shift < alignedEnd) expected[static_cast<size_t>(i)] = (*row.aligned)[i + shift];
        allpass::processChain(expected, row.params, kRate);

        const SpansOnly refSpans(ref), alignedSpans(*row.aligned);
        SpanStore compensated;
        PhaseReport spans, held;
        spans.applied = held.applied = true;
        const bool keeps = verifyPhaseSummationGate(refSpans, alignedSpans, row.params, kRegionStart, kRegionStart + n,
                                                    kRate, spans, compensated);
        ASSERT_EQ(compensated.x.size(), expected.size());
        EXPECT_EQ(std::memcmp(compensated.x.data(), expected.data(), expected.size() * sizeof(float)), 0);
        EXPECT_EQ(keeps,
                  verifyPhaseSummationGate(ref, *row.aligned, row.params, kRegionStart, kRegionStart + n, kRate, held));
        EXPECT_EQ(spans.applied, held.applied);
        EXPECT_EQ(spans.note, held.note);
    }
}

TEST(SummationGate, PassesUntouchedWithoutSectionsOrWithAShortRegion) {
    const auto ref = noise(48000);
    const auto bad = testing::scaled(ref, -1.0f);  // would sum terribly
    PhaseParams disabled = testing::knownCascade();
    disabled.enabled = false;
    PhaseParams noSections = testing::pureDelay(3);
    PhaseParams real = testing::knownCascade();
    const struct {
        const PhaseParams* params;
        long long start, end;
    } rows[] = {{&disabled, 0, 96000}, {&noSections, 0, 96000}, {&real, 1000, 1000 + 4095}};
    for (const auto& row : rows) {
        PhaseReport report;
        report.applied = true;
        report.note = "untouched";
        const std::vector<float> aligned(bad.begin() + row.start, bad.begin() + row.end);
        EXPECT_TRUE(verifyPhaseSummationGate(ref, aligned, *row.params, row.start, row.end, 48000, report));
        EXPECT_TRUE(report.applied);
        EXPECT_EQ(report.note, "untouched");
    }
}

}  // namespace
}  // namespace vt
