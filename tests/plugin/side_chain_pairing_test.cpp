// Hosts that deliver the side-chain in step with the main input and hosts that deliver it
// late by our reported latency: the lead kept before a capture, the re-pairing of a
// capture, the choice between the two pairings, and whole detections through the
// processor with the side-chain fed either way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>

#include "CaptureMemory.h"
#include "Parameters.h"
#include "SideChainPairing.h"
#include "processor_harness.h"
#include "support/test_signals.h"

namespace vt::plugintest {
namespace {

constexpr double kRate = 48000.0;
const char* const kReferenceId = "reference (side-chain)";
const char* const kTargetId = "target (this track)";

std::string lateWarning(long long lateBy) {
    return "宿主侧链比主输入晚 " + std::to_string(lateBy) + " 样本（宿主延迟补偿），已自动校正";
}
const char* const kAmbiguousStart = "无法判断宿主是否延迟了侧链";

bool hasWarningStartingWith(const TrackResult& t, const std::string& start) {
    for (const auto& w : t.warnings)
        if (w.rfind(start, 0) == 0) return true;
    return false;
}

std::vector<float> ramp(float from, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

//==============================================================================
// The lead: the main input just before a capture.

TEST(CaptureLead, HoldsTheMainInputJustBeforeTheCapture) {
    vtp::CaptureMemory memory;
    memory.prepare(2, 1, 1000, 50);
    const std::vector<float> left = ramp(0.0f, 400), right = ramp(10000.0f, 400);
    const float* main[] = {left.data(), right.data()};
    const float* side[] = {left.data()};

    // Blocks of 7 and one of 120 (longer than the lead), across the ring's end.
    std::size_t at = 0;
    for (int size : {7, 7, 120, 7, 7, 7}) {
        const float* block[] = {main[0] + at, main[1] + at};
        memory.write(block, 2, side, 1, size, true);
        at += static_cast<std::size_t>(size);
    }
    memory.start();
    // Captured blocks and blocks after the stop leave the frozen lead alone.
    memory.write(main, 2, side, 1, 30, true);
    memory.stop();
    memory.write(main, 2, side, 1, 30, true);
    const auto lead = memory.lead();
    ASSERT_EQ(lead.size(), 2u);
    EXPECT_EQ(lead[0], std::vector<float>(left.begin() + static_cast<std::ptrdiff_t>(at - 50),
                                          left.begin() + static_cast<std::ptrdiff_t>(at)));
    EXPECT_EQ(lead[1], std::vector<float>(right.begin() + static_cast<std::ptrdiff_t>(at - 50),
                                          right.begin() + static_cast<std::ptrdiff_t>(at)));
    EXPECT_EQ(memory.captured(), 30);

    // Released, it follows the input again; a stopped transport empties it (what plays
    // next does not follow on), and a fresh start keeps only what played since.
    memory.releaseLead();
    memory.write(main, 2, side, 1, 80, true);
    memory.write(main, 2, side, 1, 5, false);
    const float* later[] = {left.data() + 200, right.data() + 200};
    memory.write(later, 2, side, 1, 20, true);
    memory.start();
    memory.stop();
    EXPECT_EQ(memory.lead()[0], ramp(200.0f, 20));

    // A mono block fills every lead channel.
    memory.releaseLead();
    memory.write(main, 1, side, 1, 5, false);
    memory.write(main, 1, side, 1, 3, true);
    memory.start();
    EXPECT_EQ(memory.lead()[1], ramp(0.0f, 3));
}

//==============================================================================
// Re-pairing a capture: side-chain sample i + L belongs with main sample i.

AudioSet rampSet(std::size_t n) {
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks.push_back({kReferenceId, {{ramp(0.0f, n), ramp(0.5f, n)}}});  // side-chain sample i holds i
    set.tracks.push_back({kTargetId, {{ramp(-100000.0f, n)}}});              // main sample i holds i - 100000
    return set;
}

TEST(LatePairing, ReadsTheSideChainLateByTheLatency) {
    struct Row {
        const char* name;
        std::size_t leadSamples;
        long long usedLead;  // expected: how much of the lead the pairing can use
    };
    const long long lateBy = 40;
    const Row rows[] = {
        {"no lead", 0, 0}, {"part of one", 15, 15}, {"a full lead", 40, 40}, {"more than needed", 90, 40}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        AudioSet set = rampSet(200);
        // The lead holds the main samples before the capture: -100000 - leadSamples ... -100001.
        const std::vector<std::vector<float>> lead = {
            ramp(-100000.0f - static_cast<float>(r.leadSamples), r.leadSamples)};
        ASSERT_TRUE(vtp::toLatePairing(set, lead, lateBy, 100));
        const auto& ref = set.find(kReferenceId)->audio.channels;
        const auto& tgt = set.find(kTargetId)->audio.channels;
        const auto n = static_cast<std::size_t>(200 - lateBy + r.usedLead);
        ASSERT_EQ(ref[0].size(), n);
        ASSERT_EQ(ref[1].size(), n);
        ASSERT_EQ(tgt[0].size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            const double mainIndex = static_cast<double>(k) - static_cast<double>(r.usedLead);
            ASSERT_EQ(tgt[0][k], static_cast<float>(mainIndex - 100000.0)) << k;
            ASSERT_EQ(ref[0][k], static_cast<float>(mainIndex + static_cast<double>(lateBy))) << k;
            ASSERT_EQ(ref[1][k], static_cast<float>(mainIndex + static_cast<double>(lateBy) + 0.5)) << k;
        }
    }

    // Too little left to analyse (or nothing to re-pair): refused, the set unchanged.
    AudioSet set = rampSet(200);
    EXPECT_FALSE(vtp::toLatePairing(set, {}, lateBy, 161));
    EXPECT_FALSE(vtp::toLatePairing(set, {}, 0, 1));
    EXPECT_FALSE(vtp::toLatePairing(set, {}, 201, 1));
    EXPECT_EQ(set.find(kTargetId)->audio.channels[0], ramp(-100000.0f, 200));
    EXPECT_EQ(set.find(kReferenceId)->audio.channels[0], ramp(0.0f, 200));
}

//==============================================================================
// The choice between the two pairings' results.

AnalysisResult resultOf(ResultStatus status, double delay, double confidence, bool outOfRange = false,
                        int polarity = -1) {
    AnalysisResult r;
    r.status = status;
    r.sampleRate = kRate;
    TrackResult t;
    t.trackId = kTargetId;
    t.status = status;
    t.measuredDelaySamples = delay;
    t.params.delaySamples = std::llround(delay);
    t.params.polarity = polarity;
    t.params.phase.enabled = status == ResultStatus::Ready;
    t.params.phase.sections = {{0.5, 800.0, 1}};
    t.confidence = confidence;
    t.outOfRange = outOfRange;
    t.segments = {{0, 96000, t.params}};
    t.warnings = {"earlier"};
    r.tracks.push_back(t);
    return r;
}

TEST(PairingChoice, TakesTheClearlyConfidentPairingAndReportsAmbiguity) {
    enum class Pick { Aligned, Late, Ambiguous, Cancelled };
    const auto R = ResultStatus::Ready;
    const auto Low = ResultStatus::LowConfidence;
    struct Row {
        const char* name;
        AnalysisResult aligned;
        std::optional<AnalysisResult> late;
        Pick pick;
    };
    const Row rows[] = {
        {"in-step host", resultOf(R, 48.3, 1.0), resultOf(Low, -1489.0, 0.0), Pick::Aligned},
        {"late host", resultOf(Low, 607.4, 0.0), resultOf(R, 48.3, 1.0), Pick::Late},
        {"late host, the in-step peak at the range's edge", resultOf(Low, -2399.6, 0.8, true), resultOf(R, 48.3, 0.9),
         Pick::Late},
        {"late pairing impossible", resultOf(R, 48.3, 1.0), std::nullopt, Pick::Aligned},
        {"both weak", resultOf(Low, 607.4, 0.2), resultOf(Low, 48.3, 0.3), Pick::Aligned},
        {"in-step target analysis failed", resultOf(ResultStatus::Failed, 0.0, 0.0), resultOf(R, 48.3, 1.0),
         Pick::Late},
        {"both confident, disagreeing", resultOf(R, -951.7, 1.0), resultOf(R, 2000.3, 1.0), Pick::Ambiguous},
        {"in-step close behind the ready late one", resultOf(Low, -951.7, 0.45), resultOf(R, 2000.3, 0.6),
         Pick::Ambiguous},
        {"late close behind the ready in-step one", resultOf(R, -951.7, 0.7), resultOf(Low, 2000.3, 0.4),
         Pick::Ambiguous},
        {"both confident, one answer", resultOf(R, 48.3, 1.0), resultOf(R, 48.6, 1.0), Pick::Aligned},
        {"both confident, opposite polarity", resultOf(R, 48.3, 1.0), resultOf(R, 48.3, 1.0, false, 1),
         Pick::Ambiguous},
        {"cancelled during the late pairing", resultOf(R, 48.3, 1.0), resultOf(ResultStatus::Cancelled, 0.0, 0.0),
         Pick::Cancelled},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const vtp::LiveAnalysis chosen = vtp::choosePairing(r.aligned, r.late, 2952);
        ASSERT_FALSE(chosen.result.tracks.empty());
        const TrackResult& t = chosen.result.tracks.front();
        const TrackResult& a = r.aligned.tracks.front();
        switch (r.pick) {
            case Pick::Aligned:
                EXPECT_EQ(chosen.sideChainLateBy, 0);
                EXPECT_EQ(t.status, a.status);
                EXPECT_EQ(t.measuredDelaySamples, a.measuredDelaySamples);
                EXPECT_EQ(t.warnings, a.warnings);
                break;
            case Pick::Late: {
                const TrackResult& b = r.late->tracks.front();
                EXPECT_EQ(chosen.sideChainLateBy, 2952);
                EXPECT_EQ(t.status, ResultStatus::Ready);
                EXPECT_EQ(t.measuredDelaySamples, b.measuredDelaySamples);
                EXPECT_EQ(t.params, b.params);
                ASSERT_EQ(t.warnings.size(), 2u);
                EXPECT_EQ(t.warnings.back(), lateWarning(2952));
                break;
            }
            case Pick::Ambiguous:
                EXPECT_EQ(chosen.sideChainLateBy, 0);
                EXPECT_EQ(chosen.result.status, ResultStatus::LowConfidence);
                EXPECT_EQ(t.status, ResultStatus::LowConfidence);
                EXPECT_EQ(t.measuredDelaySamples, a.measuredDelaySamples);  // forcing applies the in-step reading
                EXPECT_EQ(t.params.delaySamples, a.params.delaySamples);
                EXPECT_FALSE(t.params.phase.enabled);
                EXPECT_TRUE(t.params.phase.sections.empty());
                ASSERT_EQ(t.segments.size(), 1u);
                EXPECT_TRUE(t.segments[0].params.bypass);
                ASSERT_FALSE(t.warnings.empty());
                EXPECT_EQ(t.warnings.back().rfind(kAmbiguousStart, 0), 0u) << t.warnings.back();
                // Both readings, so the user can tell what was seen.
                char delayText[32];
                std::snprintf(delayText, sizeof delayText, "%.2f", a.measuredDelaySamples);
                EXPECT_NE(t.warnings.back().find(delayText), std::string::npos);
                EXPECT_NE(t.warnings.back().find(" 2952 "), std::string::npos);
                break;
            case Pick::Cancelled: EXPECT_EQ(chosen.result.status, ResultStatus::Cancelled); break;
        }
    }
}

//==============================================================================
// Whole detections: the processor with the side-chain fed in step or late.

enum class Kind { Pink, Speech, White, Unrelated };
enum class Skew { InStep, ByLatency, By1000 };
enum class Expect { Corrected, AsMeasured, Ambiguous, NotApplied };

struct DetectCase {
    const char* name;
    Kind kind;
    int maxDelayIndex;  // 0, 1, 2: "±25 ms", "±50 ms", "±150 ms"
    bool phase;
    Skew skew;
    double leadSeconds;  // played before "detect" goes on
    Expect expect;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

constexpr double kTrueDelay = 48.3;  // the target lags the reference, inverted
constexpr double kCaptureSeconds = 3.0;
constexpr double kCheckSeconds = 1.5;

// Pink noise (-3 dB per octave) from seeded white noise: a sum of one-pole low-passes.
std::vector<float> pinkNoise(long long n, std::uint32_t seed) {
    const std::vector<float> w = testing::whiteNoise(n, seed, 1.0f);
    const double poles[] = {0.99886, 0.99332, 0.96900, 0.86650, 0.55000};
    const double gains[] = {0.0555179, 0.0750759, 0.1538520, 0.3104856, 0.5329522};
    double state[5] = {};
    std::vector<float> y(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < y.size(); ++i) {
        double sum = 0.5362 * w[i];
        for (int k = 0; k < 5; ++k) sum += state[k] = poles[k] * state[k] + gains[k] * w[i];
        y[i] = static_cast<float>(0.05 * sum);
    }
    return y;
}

std::vector<float> lateBy(const std::vector<float>& x, long long samples) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = static_cast<std::size_t>(samples); i < x.size(); ++i)
        y[i] = x[i - static_cast<std::size_t>(samples)];
    return y;
}

class SideChainDetection : public ::testing::TestWithParam<DetectCase> {};

TEST_P(SideChainDetection, FindsTheTrueDelayWhicheverWayTheHostDelivers) {
    const DetectCase& c = GetParam();
    auto p = makeProcessor();
    setParameter(*p, vtp::ParamId::maxDelay, static_cast<float>(c.maxDelayIndex) / 2.0f);
    setParameter(*p, vtp::ParamId::phaseAlign, c.phase ? 1.0f : 0.0f);
    prepare(*p, kRate);
    const int latency = p->getLatencySamples();
    const long long skew = c.skew == Skew::InStep ? 0 : c.skew == Skew::ByLatency ? latency : 1000;

    const auto lead = static_cast<std::size_t>(c.leadSeconds * kRate);
    const auto captured = static_cast<std::size_t>(kCaptureSeconds * kRate);
    const auto n = static_cast<long long>(lead + captured) + static_cast<long long>(kCheckSeconds * kRate);
    std::vector<float> reference;
    switch (c.kind) {
        case Kind::Pink:
        case Kind::Unrelated: reference = pinkNoise(n, 3); break;
        case Kind::White: reference = testing::whiteNoise(n, 5); break;
        case Kind::Speech:
            reference = testing::speech(kRate, static_cast<double>(n) / kRate);
            if (reference.empty()) GTEST_SKIP() << "espeak-ng is not available";
            reference.resize(static_cast<std::size_t>(n));
            break;
    }
    const std::vector<float> target =
        c.kind == Kind::Unrelated ? pinkNoise(n, 77) : testing::scaled(testing::delayed(reference, kTrueDelay), -1.0f);
    const std::vector<float> side = lateBy(reference, skew);  // as the host hands it to us
    const Channels main = {target}, sideChain = {side};

    ASSERT_TRUE(detect(*p, slice(main, 0, lead + captured), slice(sideChain, 0, lead + captured), 512, lead));
    const auto result = savedResult(*p);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->tracks.size(), 1u);
    const TrackResult& t = result->tracks[0];
    const double measured = static_cast<double>(t.params.delaySamples) + t.params.fractionalDelay;

    // What the host's mix then hears: our output (compensated by the latency) with the
    // reference as the host plays it, in step with our main input.
    const Channels y =
        process(*p, slice(main, lead + captured, target.size()), slice(sideChain, lead + captured, side.size()), 512);
    const std::vector<float> refAfter(reference.begin() + static_cast<std::ptrdiff_t>(lead + captured),
                                      reference.end());
    const std::size_t settled = static_cast<std::size_t>(latency) + 4096;  // past the cross-fade
    const double residual = residualAgainst(y[0], refAfter, latency, settled, y[0].size());
    // The same output against the reference one sample later: the bar a near miss must clear.
    const double oneSampleOff = residualAgainst(y[0], lateBy(refAfter, 1), latency, settled, y[0].size());

    switch (c.expect) {
        case Expect::Corrected:
        case Expect::AsMeasured: {
            // In step with the host's mix or, for a side-chain late by another amount, what
            // the capture shows, uncorrected.
            const double expected = c.expect == Expect::Corrected ? kTrueDelay : kTrueDelay - static_cast<double>(skew);
            EXPECT_EQ(t.status, ResultStatus::Ready);
            EXPECT_TRUE(p->isApplied());
            EXPECT_NEAR(t.measuredDelaySamples, expected, 0.05);
            // With all-pass sections the compensator carries the fraction instead.
            if (!hasChain(t.params.phase)) {
                EXPECT_NEAR(measured, expected, 0.05);
            }
            EXPECT_EQ(t.params.polarity, -1);
            const bool corrected = c.expect == Expect::Corrected && skew != 0;
            EXPECT_EQ(hasWarningStartingWith(t, lateWarning(latency)), corrected);
            const juce::String applied = text("检测完成，已应用对齐");
            EXPECT_EQ(p->statusText(), corrected ? applied + text("；") + text(lateWarning(latency).c_str()) : applied);
            if (c.expect == Expect::Corrected) {
                EXPECT_LT(residual, 0.1 * oneSampleOff);  // sums with the reference
            }
            break;
        }
        case Expect::Ambiguous:
            EXPECT_EQ(t.status, ResultStatus::LowConfidence);
            EXPECT_FALSE(p->isApplied());
            EXPECT_TRUE(hasWarningStartingWith(t, kAmbiguousStart));
            EXPECT_NEAR(t.measuredDelaySamples, kTrueDelay - static_cast<double>(skew), 0.05);  // what forcing applies
            p->setForceLowConfidence(true);
            EXPECT_TRUE(p->isApplied());
            break;
        case Expect::NotApplied:
            EXPECT_NE(t.status, ResultStatus::Ready);
            EXPECT_FALSE(p->isApplied());
            EXPECT_FALSE(hasWarningStartingWith(t, lateWarning(latency)));
            EXPECT_EQ(p->statusText(), text("置信度不足，未自动应用（可点击「强制应用」或扩大范围重试）"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SideChainDetection,
    ::testing::Values(DetectCase{"pink_50ms_in_step", Kind::Pink, 1, false, Skew::InStep, 1.0, Expect::Corrected},
                      DetectCase{"pink_50ms_late", Kind::Pink, 1, false, Skew::ByLatency, 1.0, Expect::Corrected},
                      DetectCase{"speech_50ms_in_step", Kind::Speech, 1, false, Skew::InStep, 1.0, Expect::Corrected},
                      DetectCase{"speech_50ms_late", Kind::Speech, 1, false, Skew::ByLatency, 1.0, Expect::Corrected},
                      DetectCase{"pink_150ms_in_step", Kind::Pink, 2, false, Skew::InStep, 1.0, Expect::Corrected},
                      DetectCase{"pink_150ms_late", Kind::Pink, 2, false, Skew::ByLatency, 1.0, Expect::Corrected},
                      DetectCase{"pink_phase_in_step", Kind::Pink, 1, true, Skew::InStep, 1.0, Expect::Corrected},
                      DetectCase{"speech_phase_late", Kind::Speech, 1, true, Skew::ByLatency, 1.0, Expect::Corrected},
                      // The capture starts with playback: the late pairing has only the overlap.
                      DetectCase{"white_50ms_late_no_lead", Kind::White, 1, false, Skew::ByLatency, 0.0,
                                 Expect::Corrected},
                      DetectCase{"unrelated_in_step", Kind::Unrelated, 1, false, Skew::InStep, 1.0, Expect::NotApplied},
                      DetectCase{"unrelated_late", Kind::Unrelated, 1, false, Skew::ByLatency, 1.0, Expect::NotApplied},
                      // Late by neither 0 nor the latency. With "Phase Align" only the in-step pairing
                      // sees the delay: applied as measured, as always. Without it both pairings see
                      // one (at -951.7 and at +2000.3), which the audio cannot decide between.
                      DetectCase{"pink_phase_late_1000", Kind::Pink, 1, true, Skew::By1000, 1.0, Expect::AsMeasured},
                      DetectCase{"pink_50ms_late_1000", Kind::Pink, 1, false, Skew::By1000, 1.0, Expect::Ambiguous}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::plugintest
