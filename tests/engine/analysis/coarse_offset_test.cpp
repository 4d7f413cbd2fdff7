// Offsets beyond a window's reach: found over the whole overlap first, then refined by
// the windowed analysis. Signals are made here with exact, fractional delays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "analysis/analyze.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 16000;

// Rounds to the nearest sample and stays signed, so a negated offset can be formed from it:
// at(0.03) is 480, at(3.16) is 50560.
long long at(double seconds) { return std::llround(seconds * kRate); }

// A 30 ms hit: smooth noise under a Hann envelope.
std::vector<float> hit(std::uint32_t seed) {
    auto x = testing::smoothNoise(at(0.03), seed);
    // The divisor is size - 1, so the envelope reaches zero at both i = 0 and i = 479 and the hit
    // starts and stops without a click. It needs at least two samples.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] *= static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(x.size() - 1)));
    return x;
}

// Adds rather than overwrites, and drops whatever would run past the end of `into`. `from` must
// not be negative, since only the upper bound is checked. `into` is taken by value, so a caller
// can build up a signal by moving it through repeated calls.
std::vector<float> placed(std::vector<float> into, const std::vector<float>& x, long long from) {
    for (std::size_t i = 0; i < x.size() && from + long(i) < long(into.size()); ++i) into[from + i] += x[i];
    return into;
}

// A melody of harmonic notes, a new note every 250 ms.
std::vector<float> tune(double seconds, std::uint32_t seed) {
    std::vector<float> x(static_cast<std::size_t>(at(seconds)));
    std::uint32_t s = seed;
    double f = 220.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i % static_cast<std::size_t>(at(0.25)) == 0) {
            // A linear congruential step that wraps modulo 2^32. The top four bits, the better
            // mixed ones, choose one of 16 semitones, so f runs from 196 Hz to 196 * 2^(15/12),
            // about 466 Hz. The same seed gives the same melody.
            s = s * 1664525u + 1013904223u;
            f = 196.0 * std::pow(2.0, double(s >> 28) / 12.0);
        }
        const double t = double(i) / kRate;
        double v = 0.0;
        // Six partials falling off as 1/h. The highest possible is 6 * 466, about 2800 Hz, well
        // under the 8 kHz Nyquist limit, so nothing aliases.
        for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * M_PI * f * h * t) / h;
        x[i] = static_cast<float>(0.15 * v);
    }
    return x;
}

// Amplitude-modulated smooth noise: syllable-like bursts with pauses.
std::vector<float> speechLike(double seconds, std::uint32_t seed) {
    auto x = testing::smoothNoise(at(seconds), seed);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / kRate;
        // Where the two slow sines differ in sign the product is negative and is cut to zero,
        // which makes the pauses. The envelope depends on time alone, so two seeds give different
        // noise inside the same bursts.
        x[i] *= static_cast<float>(std::max(0.0, std::sin(2.0 * M_PI * 2.3 * t) * std::sin(2.0 * M_PI * 0.37 * t)));
    }
    return x;
}

// The caller keeps from + length within x; nothing is clamped here.
std::vector<float> slice(const std::vector<float>& x, long long from, long long length) {
    return {x.begin() + from, x.begin() + from + length};
}

struct Pair {
    std::vector<float> ref, tgt;
    double delay = 0.0;  // samples, positive when the target lags
};

struct CoarseCase {
    const char* name;
    std::function<Pair()> make;
    bool ready;        // a ready result is expected; otherwise one that is held
    double tolerance;  // samples
    // Last and defaulted, so that the rows for static analysis can leave it out.
    ProcessMode mode = ProcessMode::Static;
};

// A hit at `refAt` seconds in 10 s of faint hiss, the target `delay` samples later.
Pair sparse(double refAt, double delay) {
    // The two tracks get different seeds. With a shared one the hiss itself would correlate at
    // zero lag and compete with the hit.
    const auto noiseFloor = [](std::uint32_t seed) { return testing::whiteNoise(at(11), seed, 1e-4f); };
    const auto ref = placed(std::vector<float>(at(11)), hit(3), at(refAt));
    return {testing::mixed(ref, noiseFloor(1)), testing::mixed(testing::delayed(ref, delay), noiseFloor(2)), delay};
}

// `length` seconds cut at `from` from 12 s of material that lags `fraction` samples
// behind the reference: a delay of fraction - from.
Pair clip(const std::vector<float>& whole, double from, double length, double fraction) {
    // The whole material is delayed before it is cut, so the clip's edges are interpolated from
    // real neighbours. Sample p of the reference lands at p - from + fraction in the target: a cut
    // at 4.5 s with fraction -0.3 gives a delay of -72000.3.
    return {whole, slice(testing::delayed(whole, fraction), at(from), at(length)), fraction - double(at(from))};
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// hence hitAt0_3s for 0.3 s.
std::string caseName(const ::testing::TestParamInfo<CoarseCase>& info) { return info.param.name; }

class CoarseOffsets : public ::testing::TestWithParam<CoarseCase> {};

TEST_P(CoarseOffsets, MeasuresOrHolds) {
    const CoarseCase& c = GetParam();
    // Signals are built here, inside the running test, so registering the table costs no
    // synthesis.
    const Pair p = c.make();
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"ref", {{p.ref}}}, {"tgt", {{p.tgt}}}};
    AnalysisOptions o;
    o.referenceId = "ref";
    o.targetIds = {"tgt"};
    // 160000 samples, wider than the largest offset in the table, which is close to 144000.
    o.maxDelayMs = 10000;
    o.processMode = c.mode;
    const AnalysisResult r = Analyze(set, o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u) << r.error;
    const TrackResult& t = r.tracks[0];
    std::string warnings;
    for (const auto& w : t.warnings) warnings += w + "\n";
    // Printed ahead of the branch below, so held cases leave their figures in the log too.
    std::printf("[figures] %s: status %d, error %.4f samples\n", c.name, static_cast<int>(t.status),
                t.measuredDelaySamples - p.delay);
    if (!c.ready) {
        // Any status but Ready passes here; AmbiguousPeaksAreHeldWithAWarning pins down the exact
        // one for repeated hits.
        EXPECT_NE(t.status, ResultStatus::Ready) << t.measuredDelaySamples;
        return;
    }
    ASSERT_EQ(t.status, ResultStatus::Ready) << warnings;
    EXPECT_NEAR(t.measuredDelaySamples, p.delay, c.tolerance);
    // The delay to apply is split into whole samples and a fraction, and their sum must match as
    // well. The 0.03 floor matters only for a row whose tolerance is tighter than that.
    EXPECT_NEAR(double(t.params.delaySamples) + t.params.fractionalDelay, p.delay, std::max(c.tolerance, 0.03));
    if (c.mode == ProcessMode::Dynamic) {
        // Without this an empty curve would pass the loop below unchecked.
        ASSERT_FALSE(t.delayCurve.empty());
        for (const auto& node : t.delayCurve)
            if (node.valid) {
                EXPECT_NEAR(node.delaySamples, p.delay, 0.5) << node.pos;
            }
    }
}

// Generated once on first use and then shared by the clip cases and the tests below, so reference
// and targets come from identical samples.
const std::vector<float>& material() {
    static const auto x = speechLike(12, 11);
    return x;
}

INSTANTIATE_TEST_SUITE_P(Table, CoarseOffsets,
                         ::testing::Values(
                             // Single events in silence: today's windows see only one file's event.
                             CoarseCase{"hitAt0_3s", [] { return sparse(0.5, double(at(0.3)) + 0.37); }, true, 0.1},
                             CoarseCase{"hitAt1s", [] { return sparse(0.5, double(at(1.0)) - 0.21); }, true, 0.1},
                             CoarseCase{"hitAt1_75s", [] { return sparse(2.0, double(at(1.75)) + 0.5); }, true, 0.1},
                             CoarseCase{"hitAtMinus4s", [] { return sparse(6.0, -double(at(4.0)) + 0.12); }, true, 0.1},
                             CoarseCase{"hitAt9s", [] { return sparse(1.0, double(at(9.0)) - 0.44); }, true, 0.1},
                             // A 3 s clip inside 12 s: at its start, middle and end, and the other way round.
                             CoarseCase{"clipAtStart", [] { return clip(material(), 0.0, 3.0, 0.25); }, true, 0.1},
                             CoarseCase{"clipInMiddle", [] { return clip(material(), 4.5, 3.0, -0.3); }, true, 0.1},
                             CoarseCase{"clipAtEnd", [] { return clip(material(), 9.0, 3.0, 0.4); }, true, 0.1},
                             CoarseCase{"longTargetShortReference",
                                        [] {
                                            // Swapping the roles turns a lead into a lag, so the
                                            // delay changes sign with it: -95999.8 becomes
                                            // 95999.8.
                                            Pair p = clip(material(), 6.0, 3.0, 0.2);
                                            std::swap(p.ref, p.tgt);
                                            p.delay = -p.delay;
                                            return p;
                                        },
                                        true, 0.1},
                             CoarseCase{"clipInMiddleDynamic", [] { return clip(material(), 5.0, 4.0, 0.3); }, true,
                                        0.1, ProcessMode::Dynamic},
                             // A tune under as much noise as tune, 3.16 s late.
                             CoarseCase{"tuneUnderNoise",
                                        [] {
                                            // The tune is delayed before noise is added, and the
                                            // noises have seeds of their own, so the tune is all
                                            // that the tracks share. The true delay is 50560.3
                                            // samples.
                                            const auto t = tune(11, 5);
                                            const double d = double(at(3.16)) + 0.3;
                                            return Pair{testing::mixed(t, testing::whiteNoise(at(11), 8, 0.1f)),
                                                        testing::mixed(testing::delayed(t, d),
                                                                       testing::whiteNoise(at(11), 9, 0.1f)),
                                                        d};
                                        },
                                        true, 0.1},
                             // Nothing in common: never ready, whatever the range.
                             CoarseCase{"unrelated",
                                        [] {
                                            // Both tracks have the same burst pattern at lag zero
                                            // but different noise within it, so matching loudness
                                            // alone must not count as an offset. The 0.0 is a
                                            // placeholder that no expectation reads.
                                            return Pair{speechLike(11, 21), speechLike(11, 22), 0.0};
                                        },
                                        false, 0.0},
                             // The same hit every 2 s: offsets 2 s apart fit about equally well.
                             CoarseCase{"periodicHits",
                                        [] {
                                            // Six hits, at 0.5 s to 10.5 s. The true lag of 0.7 s
                                            // matches all six, while -1.3 s and 2.7 s still match
                                            // five.
                                            std::vector<float> x(at(12));
                                            for (double s = 0.5; s < 12; s += 2.0)
                                                x = placed(std::move(x), hit(4), at(s));
                                            return Pair{x, testing::delayed(x, double(at(0.7))), double(at(0.7))};
                                        },
                                        false, 0.0}),
                         caseName);

TEST(CoarseOffsets, AmbiguousPeaksAreHeldWithAWarning) {
    std::vector<float> x(at(12));
    for (double s = 0.5; s < 12; s += 2.0) x = placed(std::move(x), hit(4), at(s));
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"ref", {{x}}}, {"tgt", {{testing::delayed(x, double(at(0.7)))}}}};
    AnalysisOptions o;
    o.referenceId = "ref";
    o.targetIds = {"tgt"};
    // Still wide enough for rivals: -3.3, -1.3, 2.7 and 4.7 s all lie within 5 s of zero, beside
    // the true 0.7 s.
    o.maxDelayMs = 5000;
    const AnalysisResult r = Analyze(set, o, nullptr);
    ASSERT_EQ(r.tracks.size(), 1u);
    EXPECT_EQ(r.tracks[0].status, ResultStatus::LowConfidence);
    const auto& w = r.tracks[0].warnings;
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](const std::string& s) {
        // Checks the opening and a later fragment of the message, leaving the text between them
        // free to vary.
        return s.rfind("整段互相关有多个相近的峰（", 0) == 0 && s.find("无法确定偏移：未自动应用") != std::string::npos;
    }));
}

// Each target has an offset of its own; the region spans both overlaps.
TEST(CoarseOffsets, TargetsAreOffsetEachOnItsOwn) {
    // Delays of -15999.8 and -128000.35 samples, so no single offset could serve both targets.
    const Pair early = clip(material(), 1.0, 3.0, 0.2), late = clip(material(), 8.0, 3.0, -0.35);
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"ref", {{material()}}}, {"a", {{early.tgt}}}, {"b", {{late.tgt}}}};
    AnalysisOptions o;
    o.referenceId = "ref";
    o.targetIds = {"a", "b"};
    o.maxDelayMs = 9000;
    const AnalysisResult r = Analyze(set, o, nullptr);
    ASSERT_EQ(r.tracks.size(), 2u) << r.error;
    EXPECT_EQ(r.status, ResultStatus::Ready);
    EXPECT_NEAR(r.tracks[0].measuredDelaySamples, early.delay, 0.1);
    EXPECT_NEAR(r.tracks[1].measuredDelaySamples, late.delay, 0.1);
    // On the reference's timeline the first clip covers 1 s to 4 s and the second 8 s to 11 s. The
    // region is expected to run from the earlier start to the later end, to the exact sample,
    // despite the fractional delays.
    EXPECT_EQ(r.regionStart, at(1.0));
    EXPECT_EQ(r.regionEnd, at(11.0));
}

// The range may reach the longer file, but not beyond what any overlap allows.
TEST(CoarseOffsets, RangeIsBoundedByTheOverlap) {
    const Pair p = clip(material(), 4.0, 2.0, 0.0);
    AudioSet set;
    set.sampleRate = kRate;
    // The reference ends at 3 s and the clip starts at 4 s, so they share no content. This test
    // therefore looks at the error alone, not at a measured delay.
    set.tracks = {{"ref", {{slice(material(), 0, at(3))}}}, {"tgt", {{p.tgt}}}};
    AnalysisOptions o;
    o.referenceId = "ref";
    o.targetIds = {"tgt"};
    // 3000 ms equals the 3 s reference, so at the extreme lag nothing would overlap and the
    // request is refused. At 2900 ms 1600 samples still overlap, though the range is longer than
    // the 2 s target.
    o.maxDelayMs = 3000;
    EXPECT_EQ(Analyze(set, o, nullptr).error, "搜索范围大于分析区域，无法测量；请缩小最大延迟或扩大分析区域");
    o.maxDelayMs = 2900;
    EXPECT_TRUE(Analyze(set, o, nullptr).error.empty());
}

}  // namespace
}  // namespace vt
