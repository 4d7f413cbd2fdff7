// Dynamic analysis end to end on generated material. The moving source is made by
// an oracle independent of the engine: every output sample is the source evaluated
// at its own fractional time by a long Kaiser-windowed sinc in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>

#include "analysis/analyze.h"
#include "analysis/curve_refinement.h"
#include "analysis/trajectory/trajectory.h"
#include "analysis/trajectory/window_curves.h"
#include "analysis/windows/analysis_context.h"
#include "analysis/windows/correlation_band.h"
#include "analysis/windows/window_planning.h"
#include "dsp/signal_conditioning.h"
#include "render/track_render.h"
#include "support/scenes.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000;

// The delay a reference position p needs: e with tgt(p + e) = ref(p), i.e. e = d(p + e).
double alignmentDelay(const std::function<double(double)>& d, double p) {
    double e = d(p);
    for (int i = 0; i < 8; ++i) e = d(p + e);
    return e;
}

// --- material ----------------------------------------------------------------------

AudioSet pair(const std::vector<float>& ref, const std::vector<float>& tgt) {
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"boom", {{ref}}}, {"lav", {{tgt}}}};
    return set;
}

AnalysisOptions dynamicOptions(double maxDelayMs = 50) {
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.processMode = ProcessMode::Dynamic;
    o.maxDelayMs = maxDelayMs;
    return o;
}

double energyDb(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double s = static_cast<double>(a[i]) + b[i];
        e += s * s;
    }
    return 10.0 * std::log10(e);
}

bool has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// --- a source moving from 50 to 150 samples over 10 s --------------------------------

struct MovingCase {
    const char* name;
    double maxDelayMs;  // 50: full lag grid; 250: the halved grid
    int polarity;
};

class MovingSource : public ::testing::TestWithParam<MovingCase> {};

TEST_P(MovingSource, TrackedAndRenderedAlongTheTrueCurve) {
    const MovingCase c = GetParam();
    const auto ref = testing::speech(kRate, 10.0);
    if (ref.empty()) GTEST_SKIP() << "espeak-ng is not available";
    const double span = 10.0 * kRate;
    const auto d = [&](double n) {
        const double t = std::clamp(n / span, 0.0, 1.0);
        return 100.0 - 50.0 * std::cos(std::numbers::pi * t);
    };
    auto tgt = testing::scaled(testing::movingDelay(ref, d), static_cast<float>(c.polarity));
    tgt = testing::mixed(tgt, testing::whiteNoise(static_cast<long long>(tgt.size()), 17, 0.002f));
    const AudioSet set = pair(ref, tgt);

    const AnalysisResult r = Analyze(set, dynamicOptions(c.maxDelayMs), nullptr);
    ASSERT_EQ(r.status, ResultStatus::Ready) << r.error;
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    ASSERT_EQ(t.status, ResultStatus::Ready);
    EXPECT_EQ(t.params.polarity, c.polarity);
    ASSERT_EQ(t.delayCurve.size(), t.windows.size());
    ASSERT_GT(t.windows.size(), 90u);  // 400 ms windows every 100 ms
    EXPECT_EQ(t.windows[0].length, 19200);
    EXPECT_EQ(t.windows[1].start - t.windows[0].start, 4800);

    // The curve against the truth.
    double sq = 0.0;
    size_t kept = 0;
    for (const DelayPoint& node : t.delayCurve) {
        if (node.bypassed) continue;
        const double err = node.delaySamples - alignmentDelay(d, static_cast<double>(node.pos));
        sq += err * err;
        ++kept;
        if (node.polarity != 0) {
            EXPECT_EQ(node.polarity, c.polarity);
        }
    }
    ASSERT_GE(kept, t.delayCurve.size() * 8 / 10);
    const double rms = std::sqrt(sq / static_cast<double>(kept));
    EXPECT_LT(rms, 1.0);
    EXPECT_NEAR(t.delayCurve.front().delaySamples, alignmentDelay(d, static_cast<double>(t.delayCurve.front().pos)),
                2.0);
    EXPECT_NEAR(t.delayCurve.back().delaySamples, alignmentDelay(d, static_cast<double>(t.delayCurve.back().pos)), 2.0);

    // Segments cover the region and meet halfway between nodes.
    ASSERT_FALSE(t.segments.empty());
    EXPECT_EQ(t.segments.front().start, r.regionStart);
    EXPECT_EQ(t.segments.back().end, r.regionEnd);
    for (size_t i = 0; i + 1 < t.segments.size(); ++i) {
        const long long edge = t.segments[i].end;
        EXPECT_EQ(t.segments[i + 1].start, edge);
        bool halfway = false;
        for (size_t j = 0; j + 1 < t.delayCurve.size(); ++j)
            halfway = halfway || edge == (t.delayCurve[j].pos + t.delayCurve[j + 1].pos) / 2;
        EXPECT_TRUE(halfway) << edge;
    }
    EXPECT_GT(t.segments.size(), 20u);  // a moving delay needs many segments

    // The rendered target sums with the reference like the ideal moving alignment.
    const RenderResult rendered = renderTracks(set, r, RenderOptions{}, nullptr);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    ASSERT_TRUE(rendered.tracks[0].applied);
    const std::vector<float>& aligned = rendered.tracks[0].channels[0];
    // The target read at n + e(n), e the delay that lines it up with the reference at n.
    const auto ideal = testing::scaled(testing::movingDelay(tgt, [&](double n) { return -alignmentDelay(d, n); }),
                                       static_cast<float>(c.polarity));
    const auto from = static_cast<size_t>(0.5 * kRate), to = static_cast<size_t>(9.5 * kRate);
    const double got = energyDb(ref, aligned, from, to);
    const double best = energyDb(ref, ideal, from, to);
    EXPECT_NEAR(got, best, 1.0);

    // The check can tell: one fixed delay for the whole take sums clearly worse.
    AlignParams fixed;
    fixed.delaySamples = 100;
    fixed.polarity = c.polarity;
    const auto still = renderChannel(tgt, {{r.regionStart, r.regionEnd, fixed}}, {r.regionStart, r.regionEnd, kRate},
                                     RenderOptions{}, nullptr);
    EXPECT_LT(energyDb(ref, still, from, to), best - 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovingSource,
                         ::testing::Values(MovingCase{"fullGrid", 50, 1}, MovingCase{"halvedGridInverted", 250, -1}),
                         [](const auto& info) { return info.param.name; });

// --- long material -------------------------------------------------------------------

TEST(DynamicAnalysis, CurvesBeyondTheBudgetAreMeasuredAgainWithTheSameResult) {
    // 100 ms windows every 4 ms over 12 s: 2976 curves of 24001 lags are more than the
    // analysis keeps in memory, so the trajectory reads the last ones back from a file (or
    // measures them again); by hand, the same windows with every curve kept must give the
    // same trajectory bit for bit.
    auto ref = testing::speech(kRate, 12.0);
    const auto n = static_cast<long long>(12.0 * kRate);
    if (ref.empty()) ref = testing::whiteNoise(n, 21);
    ref.resize(static_cast<size_t>(n), 0.0f);
    const auto d = [&](double at) { return 140.0 - 60.0 * std::cos(2.0 * std::numbers::pi * at / (8.0 * kRate)); };
    auto tgt = testing::scaled(testing::movingDelay(ref, d), -0.8f);
    tgt = testing::mixed(tgt, testing::whiteNoise(n, 22, 0.002f));
    const AudioSet set = pair(ref, tgt);
    AnalysisOptions o = dynamicOptions(250);
    o.dynamicWindowMs = 100;
    o.dynamicHopMs = 4;

    const analysis::WindowPlan plan = analysis::planWindows(0, n, kRate, 100, 4);
    const int maxLag = 12000;
    ASSERT_GT(plan.starts.size() * WindowCurves::rhoBytes(maxLag), WindowCurves::kDefaultBudgetBytes);

    const AnalysisResult r = Analyze(set, o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    ASSERT_EQ(t.status, ResultStatus::Ready);

    // The stored path on the signals the analysis prepares for unclipped mono material.
    const double hi = analysis::correlationHiHz(kRate);
    const auto refBand = pre::zeroPhaseBandpass(ref, kRate, analysis::kConditionLoHz, hi);
    const auto tgtBand = pre::zeroPhaseBandpass(tgt, kRate, analysis::kConditionLoHz, hi);
    analysis::Ctx ctx;
    ctx.set = &set;
    ctx.options = &o;
    const analysis::AnalysisSignal refPlain(ref), refSignal(refBand), tgtPlain(tgt), tgtSignal(tgtBand);
    ctx.refMono = &ref;
    ctx.refPlain = &refPlain;
    ctx.refConditioned = &refSignal;
    ctx.reference = &set.tracks[0];
    ctx.regionStart = 0;
    ctx.regionEnd = n;
    ctx.sampleRate = kRate;
    std::vector<TrajectoryWindowInput> records;
    WindowCurves all(analysis::windowCorrelator(ctx, tgtSignal, tgtPlain), plan.windowLength, maxLag,
                     static_cast<std::size_t>(-1));
    ASSERT_TRUE(analysis::evalWindows(ctx, tgtSignal, tgtPlain, plan, maxLag, records, all.sink()));
    ASSERT_FALSE(all.remeasures());
    TrajectoryResult kept =
        optimizeTrajectory(refBand, tgtBand, records, all, {set.clipBoundaries, 0, n, kRate, o, 1.0, false});
    // The analysis then places the measurements of the moving stretches, as here.
    analysis::placeMovingMeasurements(ctx, {tgt, tgtPlain, tgtSignal}, kept.windows, kept.delayCurve);

    ASSERT_EQ(t.delayCurve.size(), kept.delayCurve.size());
    size_t moved = 0;
    for (size_t i = 0; i < kept.delayCurve.size(); ++i) {
        const DelayPoint &a = t.delayCurve[i], &b = kept.delayCurve[i];
        ASSERT_EQ(a.pos, b.pos) << i;
        ASSERT_EQ(a.delaySamples, b.delaySamples) << i;
        ASSERT_EQ(a.confidence, b.confidence) << i;
        ASSERT_EQ(a.valid, b.valid) << i;
        ASSERT_EQ(a.bypassed, b.bypassed) << i;
        ASSERT_EQ(a.segmentId, b.segmentId) << i;
        ASSERT_EQ(a.polarity, b.polarity) << i;
        const WindowResult &u = t.windows[i], &v = kept.windows[i];
        ASSERT_EQ(u.measuredDelaySamples, v.measuredDelaySamples) << i;
        ASSERT_EQ(u.sign, v.sign) << i;
        ASSERT_EQ(u.trusted, v.trusted) << i;
        ASSERT_EQ(u.held, v.held) << i;
        ASSERT_EQ(u.bypassed, v.bypassed) << i;
        if (!a.bypassed && std::abs(a.delaySamples - alignmentDelay(d, static_cast<double>(a.pos))) < 2.0) ++moved;
    }
    EXPECT_EQ(t.measuredDelaySamples, kept.medianDelay);
    EXPECT_EQ(t.params.polarity, -1);
    EXPECT_GT(moved, kept.delayCurve.size() * 8 / 10);  // and it did follow the source
}

// --- windows, failures and bypassed stretches ---------------------------------------

TEST(DynamicAnalysis, WindowLengthAndHop) {
    const auto ref = testing::whiteNoise(static_cast<long long>(3 * kRate), 3);
    const auto tgt = testing::delayed(ref, 20);
    const struct {
        bool gcc;
        double windowMs, hopMs;
        long long length, hop;
    } rows[] = {
        {true, 1000, 250, 19200, 4800},  // the defaults are shortened for the band-pass correlator
        {true, 999, 250, 47952, 4800},
        {true, 1000, 200, 19200, 9600},
        {false, 1000, 250, 48000, 12000},
    };
    for (const auto& row : rows) {
        AnalysisOptions o = dynamicOptions();
        o.useBandpassGcc = row.gcc;
        o.dynamicWindowMs = row.windowMs;
        o.dynamicHopMs = row.hopMs;
        const AnalysisResult r = Analyze(pair(ref, tgt), o, nullptr);
        ASSERT_EQ(r.tracks.size(), 1u);
        const auto& w = r.tracks[0].windows;
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[0].length, row.length);
        EXPECT_EQ(w[1].start - w[0].start, row.hop);
        EXPECT_EQ(r.tracks[0].status, ResultStatus::Ready);
        EXPECT_NEAR(r.tracks[0].measuredDelaySamples, 20.0, 0.1);
    }
}

TEST(DynamicAnalysis, SilentReferenceFails) {
    const std::vector<float> ref(static_cast<size_t>(2 * kRate), 0.0f);
    const auto tgt = testing::whiteNoise(static_cast<long long>(2 * kRate), 4);
    const AnalysisResult r = Analyze(pair(ref, tgt), dynamicOptions(), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    EXPECT_EQ(t.status, ResultStatus::Failed);
    EXPECT_TRUE(has(t.warnings, "区域内没有足够能量的共同内容"));
    EXPECT_TRUE(t.params.bypass);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_TRUE(t.segments[0].params.bypass);
}

TEST(DynamicAnalysis, SevereClippingIsNeverApplied) {
    const auto ref = testing::whiteNoise(static_cast<long long>(3 * kRate), 6);
    auto tgt = testing::delayed(ref, 20);
    for (size_t i = 0; i < tgt.size(); i += 3) tgt[i] = tgt[i] >= 0 ? 1.0f : -1.0f;  // a third at full scale
    const AnalysisResult r = Analyze(pair(ref, tgt), dynamicOptions(), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    EXPECT_EQ(t.status, ResultStatus::LowConfidence);
    EXPECT_TRUE(has(t.warnings, "置信度不足，未自动应用；可扩大搜索范围或点击强制应用"));
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_TRUE(t.segments[0].params.bypass);
    EXPECT_FALSE(t.params.bypass);  // the measurement stays available for forcing
    ASSERT_FALSE(t.delayCurve.empty());
    ASSERT_FALSE(t.windows.empty());
    for (const auto& node : t.delayCurve) EXPECT_TRUE(node.bypassed);
    for (const auto& w : t.windows) EXPECT_FALSE(w.trusted);
}

TEST(DynamicAnalysis, UnrelatedStretchIsBypassedAndReported) {
    // 8 s of noise, the target delayed by 30 samples except for 3 s .. 5 s, where it
    // carries unrelated noise of the same level.
    const long long n = static_cast<long long>(8 * kRate);
    const auto ref = testing::whiteNoise(n, 7);
    auto tgt = testing::delayed(ref, 30);
    const auto other = testing::whiteNoise(n, 8);
    for (long long i = static_cast<long long>(3 * kRate); i < static_cast<long long>(5 * kRate); ++i)
        tgt[static_cast<size_t>(i)] = other[static_cast<size_t>(i)];
    const AnalysisResult r = Analyze(pair(ref, tgt), dynamicOptions(), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    EXPECT_EQ(t.status, ResultStatus::Ready);

    std::vector<std::string> stretches;
    for (const auto& w : t.warnings)
        if (w.rfind("区段 ", 0) == 0) stretches.push_back(w);
    ASSERT_EQ(stretches.size(), 1u);
    const std::string& w = stretches[0];
    const std::string suffix = " s 起连续低置信度，已旁通";
    ASSERT_GT(w.size(), suffix.size());
    EXPECT_EQ(w.substr(w.size() - suffix.size()), suffix);
    const double at = std::atof(w.substr(std::string("区段 ").size()).c_str());
    EXPECT_GE(at, 2.7);
    EXPECT_LE(at, 3.5);
    // The first bypassed valid window is the one named.
    for (const auto& win : t.windows)
        if (win.bypassed && win.valid) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(win.start) / kRate);
            EXPECT_EQ(w.substr(std::string("区段 ").size(), std::string(buf).size()), buf);
            break;
        }

    // Passed through in the middle of the stretch, aligned on both sides.
    auto segmentAt = [&](double seconds) {
        const auto pos = static_cast<long long>(seconds * kRate);
        for (const auto& s : t.segments)
            if (s.start <= pos && pos < s.end) return s.params;
        return AlignParams{};
    };
    EXPECT_TRUE(segmentAt(4.2).bypass);
    EXPECT_FALSE(segmentAt(1.5).bypass);
    EXPECT_EQ(segmentAt(1.5).delaySamples, 30);
    EXPECT_FALSE(segmentAt(6.5).bypass);
    EXPECT_EQ(segmentAt(6.5).delaySamples, 30);
}

TEST(DynamicAnalysis, PhaseMatchingOnACurve) {
    // A constant delay gives a flat curve: the fit either carries the fraction (whole
    // node delays, fraction 0) or is declined with its reason.
    const auto ref = testing::whiteNoise(static_cast<long long>(4 * kRate), 9);
    const auto tgt = testing::delayed(ref, 40.4);
    AnalysisOptions o = dynamicOptions();
    o.alignMode = AlignMode::Phase;
    const AnalysisResult r = Analyze(pair(ref, tgt), o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    EXPECT_EQ(t.status, ResultStatus::Ready);
    EXPECT_TRUE(t.phaseReport.attempted);
    EXPECT_FALSE(t.bands.empty());
    if (t.phaseReport.applied) {
        EXPECT_EQ(t.params.fractionalDelay, 0.0);
        for (const auto& node : t.delayCurve)
            if (!node.bypassed) {
                EXPECT_EQ(node.delaySamples, static_cast<double>(t.params.delaySamples));
            }
    } else {
        EXPECT_TRUE(has(t.warnings, t.phaseReport.note + "；仅应用连续时间与极性对齐"));
        EXPECT_NEAR(t.measuredDelaySamples, 40.4, 0.1);
    }
}

TEST(DynamicAnalysis, BandsWithoutPhaseMatching) {
    const auto ref = testing::whiteNoise(static_cast<long long>(2 * kRate), 10);
    const AnalysisResult r = Analyze(pair(ref, testing::delayed(ref, 12)), dynamicOptions(), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    EXPECT_EQ(r.tracks[0].bands.size(), 32u);
    EXPECT_FALSE(r.tracks[0].phaseReport.attempted);
}

// --- unrelated material is never applied ---------------------------------------------

// Noise in syllables and pauses: `rate` syllables a second, a pause of 0.4 s every 1.8 s.
std::vector<float> syllabicNoise(double sr, double seconds, std::uint32_t seed, double rate) {
    auto x = testing::smoothNoise(static_cast<long long>(seconds * sr), seed);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        const double syllable = std::sin(std::numbers::pi * rate * t);
        x[i] *= std::fmod(t, 1.8) < 1.4 ? static_cast<float>(syllable * syllable) : 0.0f;
    }
    return x;
}

testing::Scene otherVoices(double sr) { return testing::unrelatedPair(sr); }
// 10.5 s: longer than the widest search range.
testing::Scene independentNoises(double sr) {
    return {syllabicNoise(sr, 10.5, 41, 4.0), syllabicNoise(sr, 10.5, 42, 3.3)};
}

struct UnrelatedCase {
    const char* name;
    testing::Scene (*make)(double sampleRate);
    double sampleRate;
    double maxDelayMs;
    AlignMode mode;
};

void PrintTo(const UnrelatedCase& c, std::ostream* os) { *os << c.name; }

class UnrelatedMaterial : public ::testing::TestWithParam<UnrelatedCase> {};

// Wider searches find more chance peaks in unrelated windows; however many pass as
// trusted, they neither agree nor carry the take, so nothing is applied automatically.
TEST_P(UnrelatedMaterial, IsHeldAtAnySearchRange) {
    const UnrelatedCase& c = GetParam();
    const testing::Scene scene = c.make(c.sampleRate);
    if (scene.boom.empty()) GTEST_SKIP() << "espeak-ng is not available";
    ASSERT_GT(static_cast<double>(scene.boom.size()), c.maxDelayMs / 1000.0 * c.sampleRate);
    AudioSet set;
    set.sampleRate = c.sampleRate;
    set.tracks = {{"boom", {{scene.boom}}}, {"lav", {{scene.lav}}}};
    AnalysisOptions o = dynamicOptions(c.maxDelayMs);
    o.alignMode = c.mode;
    const AnalysisResult r = Analyze(set, o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u) << r.error;
    const TrackResult& t = r.tracks[0];
    std::printf("[figures] %s: status %d, confidence %.3f\n", c.name, static_cast<int>(t.status), t.confidence);
    EXPECT_EQ(t.status, ResultStatus::LowConfidence);
    EXPECT_TRUE(has(t.warnings, "置信度不足，未自动应用；可扩大搜索范围或点击强制应用"));
    for (const std::string& w : t.warnings) EXPECT_EQ(w.find("检测到串音"), std::string::npos) << w;
    EXPECT_FALSE(t.params.bypass);  // the measurement stays available for forcing
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].start, r.regionStart);
    EXPECT_EQ(t.segments[0].end, r.regionEnd);
    EXPECT_TRUE(t.segments[0].params.bypass);

    const RenderResult rendered = renderTracks(set, r, RenderOptions{}, nullptr);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    EXPECT_FALSE(rendered.tracks[0].applied);
    EXPECT_EQ(rendered.tracks[0].channels[0], scene.lav);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, UnrelatedMaterial,
    ::testing::Values(UnrelatedCase{"voices20ms", otherVoices, 16000, 20, AlignMode::Time},
                      UnrelatedCase{"voices250ms", otherVoices, 16000, 250, AlignMode::Time},
                      UnrelatedCase{"voices250ms48k", otherVoices, 48000, 250, AlignMode::Time},
                      UnrelatedCase{"voices250msPhase", otherVoices, 16000, 250, AlignMode::Phase},
                      UnrelatedCase{"voices2000ms", otherVoices, 16000, 2000, AlignMode::Time},
                      UnrelatedCase{"voices10000ms", otherVoices, 16000, 10000, AlignMode::Time},
                      UnrelatedCase{"noises250ms", independentNoises, 16000, 250, AlignMode::Time},
                      UnrelatedCase{"noises2000ms", independentNoises, 16000, 2000, AlignMode::Time},
                      UnrelatedCase{"noises10000ms", independentNoises, 16000, 10000, AlignMode::Time}),
    [](const auto& info) { return info.param.name; });

TEST(DynamicAnalysis, ScatteredTrustedWindowsDoNotAgree) {
    // 4.5 s of the reference delayed by 30 samples, then pieces of 350 ms, each the
    // reference at a delay of its own, thousands of samples apart.
    const long long n = static_cast<long long>(8 * kRate);
    const auto ref = testing::smoothNoise(n, 51);
    auto tgt = testing::delayed(ref, 30);
    const double delays[] = {7300, -4100, 10200, -9000, 2600, -6500};
    const auto piece = static_cast<long long>(0.35 * kRate);
    for (long long i = static_cast<long long>(4.5 * kRate); i < n; ++i) {
        const auto k = static_cast<size_t>((i - static_cast<long long>(4.5 * kRate)) / piece) % 6;
        const long long from = i - static_cast<long long>(delays[k]);
        tgt[static_cast<size_t>(i)] = from >= 0 && from < n ? ref[static_cast<size_t>(from)] : 0.0f;
    }
    const AnalysisResult r = Analyze(pair(ref, tgt), dynamicOptions(250), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    size_t trusted = 0;
    for (const auto& w : t.windows) trusted += w.trusted ? 1 : 0;
    std::printf("[figures] status %d, trusted %zu of %zu\n", static_cast<int>(t.status), trusted, t.windows.size());
    EXPECT_EQ(t.status, ResultStatus::LowConfidence);
}

TEST(DynamicAnalysis, RoomToneBetweenLinesDoesNotCountAgainstTheCurve) {
    // 2.5 s of material at 25 samples, 7 s of room tone (independent in the two tracks,
    // 34 dB down), 2.5 s of material again: the trusted windows are fewer than half of
    // the valid ones but carry nearly all the reference's energy.
    const long long n = static_cast<long long>(12 * kRate);
    const auto material = testing::smoothNoise(n, 61);
    const auto boomTone = testing::scaled(testing::smoothNoise(n, 62), 0.02f);
    const auto lavTone = testing::scaled(testing::smoothNoise(n, 63), 0.02f);
    const auto lines = testing::delayed(material, 25);
    std::vector<float> ref(static_cast<size_t>(n)), tgt(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) {
        const bool talking = i < static_cast<long long>(2.5 * kRate) || i >= static_cast<long long>(9.5 * kRate);
        const auto k = static_cast<size_t>(i);
        ref[k] = talking ? material[k] : boomTone[k];
        tgt[k] = talking ? lines[k] : lavTone[k];
    }
    const AnalysisResult r = Analyze(pair(ref, tgt), dynamicOptions(), nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    const TrackResult& t = r.tracks[0];
    size_t valid = 0, trusted = 0;
    for (const auto& w : t.windows) {
        valid += w.valid ? 1 : 0;
        trusted += w.trusted && !w.bypassed ? 1 : 0;
    }
    ASSERT_LT(trusted * 2, valid);  // a count of windows would hold the curve
    EXPECT_EQ(t.status, ResultStatus::Ready) << (t.warnings.empty() ? "" : t.warnings.front());
    EXPECT_EQ(t.params.delaySamples, 25);
}

}  // namespace
}  // namespace vt
