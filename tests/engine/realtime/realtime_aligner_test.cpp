/*
 * Checks a streaming aligner that delays, inverts and phase-filters audio in fixed chunks of 512
 * samples behind a constant latency. The helpers build a parameter record, prepare an aligner that
 * starts on it without a fade, and stream a signal through in blocks. The tests then compare the
 * output with a known answer: an impulse position, sinusoids evaluated at shifted times, a
 * whole-signal filter run, or a plain rewrite of the chunk rendering. An advance of d means output
 * sample t carries input time t - latency + d. The last tests cover conversion and tolerant
 * comparison of the records themselves.
 */
#include "realtime/realtime_aligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "dsp/fractional_delay.h"
#include "phase/allpass.h"
#include "support/test_signals.h"

namespace vt {
namespace {

using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

// Streams `in` through the aligner in blocks of `block` samples (mono).
Signal run(RealtimeAligner& a, const Signal& in, int block) {
    // The copy serves as input and output, because process() overwrites the buffers it is given.
    // The aligner keeps its state between calls, so a second run() on the same object continues
    // the stream unless reset() comes first.
    Signal out = in;
    // The step is the nominal block size, so `block` must be positive or the loop never ends.
    for (std::size_t at = 0; at < out.size(); at += static_cast<std::size_t>(block)) {
        // The final block is shortened to what remains: 16384 samples in blocks of 500 end with
        // one of 384.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), out.size() - at));
        float* io[] = {out.data() + at};
        a.process(io, 1, n);
    }
    return out;
}

// Needs `at` below `length`, since the index is not checked.
Signal impulse(std::size_t length, std::size_t at) {
    Signal x(length, 0.0f);
    x[at] = 1.0f;
    return x;
}

// The effective shift is whole + fractional, so a negative shift is normally passed as its floor
// plus a positive fraction: -0.5 becomes -1 and 0.5. Bypass has to be cleared here, because a
// default record is bypassed and would ignore the other fields.
RtParams delayOf(std::int64_t whole, double fractional = 0.0, int polarity = 1) {
    RtParams p;
    p.bypass = false;
    p.delaySamples = whole;
    p.fractionalDelay = fractional;
    p.polarity = polarity;
    return p;
}

// prepare() must come first, as it fixes the capacity that setParams() checks against. The check
// uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
RealtimeAligner prepared(std::int64_t maxShift, bool reserve, const RtParams& p, int channels = 1,
                         double rate = 48000.0) {
    RealtimeAligner a;
    a.prepare(rate, channels, maxShift, reserve);
    EXPECT_TRUE(a.setParams(p));
    a.reset();  // start with `p` and no cross-fade
    return a;
}

// Sum of sinusoids below 0.2 fs with fixed phases: its value at any real time is known.
struct Tones {
    std::vector<double> omega, phase, amp;
    explicit Tones(std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int k = 0; k < 12; ++k) {
            // Frequencies lie between 0.005 and 0.2 cycles per sample, which leaves the
            // interpolator a wide margin below the Nyquist limit of 0.5.
            omega.push_back(2.0 * std::numbers::pi * (0.005 + 0.195 * u(rng)));
            phase.push_back(2.0 * std::numbers::pi * u(rng));
            // Twelve amplitudes below 0.08 keep the sum under 0.96, so the error bounds in the
            // tests can be read as relative to roughly full scale.
            amp.push_back(0.05 + 0.03 * u(rng));
        }
    }
    // Takes a real-valued time, so a fractional shift can be checked against the exact value
    // instead of against another interpolator.
    double at(double t) const {
        double v = 0.0;
        for (std::size_t k = 0; k < omega.size(); ++k) v += amp[k] * std::sin(omega[k] * t + phase[k]);
        return v;
    }
    Signal sample(std::size_t n) const {
        Signal x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(at(static_cast<double>(i)));
        return x;
    }
};

// The strict comparison keeps the earliest of equal peaks, and an empty or silent signal gives 0.
std::size_t peakIndex(const Signal& y) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[best])) best = i;
    return best;
}

// Without the reserve the latency is capacity + 512 + 8, as in 2432 + 520 = 2952. With it the
// latency is capacity + 2048 + 512, as in 4992. A negative capacity counts as 0, and a channel
// count of 0 is raised to 1.
TEST(RealtimeAligner, LatencyAndRingFollowTheCapacity) {
    struct Row {
        std::int64_t maxShift;
        bool reserve;
        std::int64_t latency;
    };
    for (const Row& r : {Row{2432, false, 2952}, Row{2432, true, 4992}, Row{7232, false, 7752}, Row{0, false, 520},
                         Row{0, true, 2560}, Row{-5, false, 520}}) {
        RealtimeAligner a;
        a.prepare(48000.0, 2, r.maxShift, r.reserve);
        EXPECT_EQ(a.latency(), r.latency) << r.maxShift << " " << r.reserve;
        EXPECT_EQ(a.maxShift(), std::max<std::int64_t>(r.maxShift, 0));
        EXPECT_EQ(a.phaseLookahead(), r.reserve ? 2048 : 0);
        // The ring must be the smallest power of two that holds `need`. For capacity 2432 without
        // the reserve that is 2432 + 0 + 2952 + 1040 = 6424, so 8192: large enough, while half of
        // it would be too small.
        const std::int64_t need = a.maxShift() + a.phaseLookahead() + a.latency() + 1040;
        EXPECT_GE(a.ringSize(), need);
        EXPECT_LT(a.ringSize() / 2, need);
        // A power of two shares no set bit with its predecessor, so the AND is zero.
        EXPECT_EQ(a.ringSize() & (a.ringSize() - 1), 0);
    }
    RealtimeAligner zeroChannels;
    zeroChannels.prepare(48000.0, 0, 100, false);
    EXPECT_EQ(zeroChannels.numChannels(), 1);
}

TEST(RealtimeAligner, ImpulseLandsWhereTheDelaySays) {
    struct Row {
        const char* name;
        RtParams params;
        bool reserve;
        std::size_t inputAt;
        std::int64_t advance;  // the output is the input delayed by latency - advance
        float value;
    };
    RtParams bypassInverted;  // bypass ignores polarity
    bypassInverted.polarity = -1;
    const Row rows[] = {
        {"identity", RtParams::identity(), false, 0, 0, 1.0f},
        {"identity, phase reserve", RtParams::identity(), true, 0, 0, 1.0f},
        {"delay 100", delayOf(100), false, 1000, 100, 1.0f},
        {"delay -100", delayOf(-100), false, 1000, -100, 1.0f},
        {"delay 100, reserve", delayOf(100), true, 1000, 100, 1.0f},
        {"full capacity", delayOf(2432), false, 3000, 2432, 1.0f},
        {"full negative capacity", delayOf(-2432), false, 3000, -2432, 1.0f},
        {"inverted", delayOf(37, 0.0, -1), false, 1000, 37, -1.0f},
        {"bypass ignores polarity", bypassInverted, false, 1000, 0, 1.0f},
        {"near-whole counts as whole", delayOf(100, 0.0000005), false, 1000, 100, 1.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        RealtimeAligner a = prepared(2432, r.reserve, r.params);
        const Signal y = run(a, impulse(16384, r.inputAt), 512);
        // For "delay 100" without the reserve this is 1000 + 2952 - 100 = 3852. At full negative
        // capacity it is 3000 + 2952 + 2432 = 8384, still inside the 16384 samples streamed.
        const auto expected = static_cast<std::size_t>(static_cast<std::int64_t>(r.inputAt) + a.latency() - r.advance);
        ASSERT_LT(expected, y.size());
        // Compared exactly, since whole delays must copy samples rather than interpolate them. The
        // near-whole row depends on this too: interpolating at 0.0000005 would leave small
        // non-zero values around the peak, which the loop below rejects.
        EXPECT_EQ(y[expected], r.value);
        for (std::size_t i = 0; i < y.size(); ++i) {
            if (i != expected) {
                ASSERT_EQ(y[i], 0.0f) << "at " << i;
            }
        }
    }
}

TEST(RealtimeAligner, FractionalDelayIsABandLimitedShift) {
    const Tones tones(7);
    const Signal x = tones.sample(24000);
    for (const bool reserve : {false, true}) {
        for (const double d : {0.5, 0.25, -0.5, 100.3, -2000.75}) {
            SCOPED_TRACE(::testing::Message() << "d " << d << " reserve " << reserve);
            // floor() keeps the fraction in [0, 1) for negative shifts as well: -2000.75 splits
            // into -2001 and 0.25.
            const double whole = std::floor(d);
            RealtimeAligner a = prepared(2432, reserve, delayOf(static_cast<std::int64_t>(whole), d - whole));
            const Signal y = run(a, x, 333);
            // The 2500 samples skipped after the latency exceed the furthest look back, 2000.75
            // plus a few samples of interpolator reach, so what is compared depends on real input
            // alone.
            double worst = 0.0;
            const auto L = static_cast<double>(a.latency());
            // Skip the start-up, where the input before sample 0 is silence.
            for (std::size_t t = static_cast<std::size_t>(L) + 2500; t < y.size(); ++t)
                worst = std::max(worst, std::fabs(y[t] - tones.at(static_cast<double>(t) - L + d)));
            EXPECT_LT(worst, 2e-3);
        }
    }
}

TEST(RealtimeAligner, ShiftsAtTheEdgeOfCapacityReadOnlyWrittenInput) {
    // The largest accepted delays in both directions must find every input sample they
    // need already written and not yet overwritten.
    const Tones tones(11);
    const Signal x = tones.sample(30000);
    const std::int64_t cap = 2432;
    struct Row {
        bool reserve;
        double d;
    };
    // The fractional rows sit exactly on the limit. Without the reserve 2431.5 rounds up to 2432.
    // With it a fractional shift costs 9 samples more, so 2422.5 needs 2423 + 9 = 2432.
    for (const Row& r :
         {Row{false, double(cap)}, Row{false, -double(cap)}, Row{false, cap - 0.5}, Row{false, -cap + 0.5},
          Row{true, double(cap)}, Row{true, -double(cap)}, Row{true, cap - 9.5}, Row{true, -cap + 9.5}}) {
        SCOPED_TRACE(::testing::Message() << "d " << r.d << " reserve " << r.reserve);
        const double whole = std::floor(r.d);
        const RtParams p = delayOf(static_cast<std::int64_t>(whole), r.d - whole);
        // Checked before prepared() so that a row beyond the limit stops the test here, instead of
        // comparing the output of an aligner that had refused the record.
        ASSERT_TRUE(RealtimeAligner::canAccept(p, cap, r.reserve));
        RealtimeAligner a = prepared(cap, r.reserve, p);
        // Blocks of 4096 span eight chunks, so a single call writes far more input than one chunk
        // needs, which puts the ring's margin to the test.
        const Signal y = run(a, x, 4096);
        const auto L = static_cast<double>(a.latency());
        double worst = 0.0;
        for (std::size_t t = static_cast<std::size_t>(L) + 2500; t < y.size(); ++t)
            worst = std::max(worst, std::fabs(y[t] - tones.at(static_cast<double>(t) - L + r.d)));
        EXPECT_LT(worst, 2e-3);
    }
}

TEST(RealtimeAligner, PhaseChainMatchesFilteringTheWholeSignal) {
    // Chunked filtering from rest with 2048 samples of pre- and post-roll must equal
    // running the chain once over the whole (shifted) signal.
    const double rate = 48000.0;
    AlignParams ap;
    ap.delaySamples = 120;
    ap.polarity = -1;
    ap.phase.enabled = true;
    ap.phase.bulkShift = -7;
    ap.phase.sections = {{0.9, 300.0, 1}, {0.95, 1200.0, -1}, {0.7, 5000.0, 1}, {0.98, 90.0, -1}};
    const RtParams p = RtParams::from(ap, rate);
    const Signal x = testing::whiteNoise(40000, 3);

    RealtimeAligner a = prepared(2432, true, p, 1, rate);
    const Signal y = run(a, x, 500);

    // The bulk shift adds to the delay, giving 120 - 7 = 113 samples of advance, which the
    // reference applies before filtering.
    const std::int64_t shift = ap.delaySamples + ap.phase.bulkShift;
    const std::int64_t L = a.latency();
    Signal expected(x.size(), 0.0f);  // expected[t] = -chain(x)[t - L + shift]
    Signal shifted(x.size(), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::int64_t src = static_cast<std::int64_t>(i) + shift;
        // Reads past either end count as silence, and the minus sign stands in for the polarity of
        // -1.
        shifted[i] = src >= 0 && src < static_cast<std::int64_t>(x.size()) ? -x[static_cast<std::size_t>(src)] : 0.0f;
    }
    allpass::processChain(shifted, ap.phase, rate);
    for (std::size_t t = 0; t < x.size(); ++t) {
        const std::int64_t q = static_cast<std::int64_t>(t) - L;
        expected[t] = q >= 0 ? shifted[static_cast<std::size_t>(q)] : 0.0f;
    }
    // The bound can be tight because the slowest pole has radius 0.98: 0.98^2048 is about 1e-18,
    // so a chunk started from rest with 2048 samples of roll has practically forgotten its start.
    double worst = 0.0;
    // Away from the ends, where the whole-signal filter sees a different edge.
    for (std::size_t t = static_cast<std::size_t>(L) + 6000; t + 6000 < x.size(); ++t)
        worst = std::max(worst, static_cast<double>(std::fabs(y[t] - expected[t])));
    EXPECT_LT(worst, 1e-4);
}

TEST(RealtimeAligner, RequiredShiftAndAcceptance) {
    // A shift is rounded up to whole samples, 10.3 to 11, and the reserve adds 9 for a fractional
    // one, giving 20. Whole shifts need no interpolation and so cost the same either way. The sign
    // makes no difference, as the -10.3 case shows.
    EXPECT_EQ(RealtimeAligner::requiredShift(delayOf(10, 0.3), false), 11);
    EXPECT_EQ(RealtimeAligner::requiredShift(delayOf(10, 0.3), true), 20);
    EXPECT_EQ(RealtimeAligner::requiredShift(delayOf(10), false), 10);
    EXPECT_EQ(RealtimeAligner::requiredShift(delayOf(10), true), 10);
    EXPECT_EQ(RealtimeAligner::requiredShift(delayOf(-10, -0.3), true), 20);
    EXPECT_EQ(RealtimeAligner::requiredShift(RtParams::identity(), true), 0);

    RtParams phase = delayOf(0);
    phase.phaseEnabled = true;
    phase.bulkShift = 5;
    phase.sectionCount = 1;
    phase.sectionR[0] = 0.5;
    phase.sectionTheta[0] = 0.1;
    phase.sectionDirection[0] = 1;
    EXPECT_EQ(RealtimeAligner::requiredShift(phase, false), 5);  // the bulk shift counts
    // Capacity is not the obstacle here, as 5 is far below 100: a record with phase filtering is
    // refused for want of the reserved look-ahead.
    EXPECT_FALSE(RealtimeAligner::canAccept(phase, 100, false));
    EXPECT_TRUE(RealtimeAligner::canAccept(phase, 100, true));
    EXPECT_TRUE(RealtimeAligner::canAccept(RtParams::identity(), 0, false));

    // Corrupt records are never accepted.
    EXPECT_FALSE(RealtimeAligner::canAccept(delayOf(0, std::nan("")), 1 << 20, true));
    // A magnitude this large must be refused outright, and NaN needs its own handling because
    // comparisons with it are false.
    EXPECT_FALSE(RealtimeAligner::canAccept(delayOf(std::int64_t{1} << 62), 1 << 20, true));
}

TEST(RealtimeAligner, RefusedParametersKeepThePreviousAlignment) {
    RealtimeAligner a = prepared(2432, false, delayOf(100));
    // One sample past the capacity on either side is refused, while exactly 2432 is accepted at
    // the end of the test.
    EXPECT_FALSE(a.setParams(delayOf(2433)));
    EXPECT_FALSE(a.setParams(delayOf(-2433)));
    RtParams phase = delayOf(0);
    phase.phaseEnabled = true;
    phase.sectionCount = 1;
    phase.sectionR[0] = 0.5;
    EXPECT_FALSE(a.setParams(phase));  // no look-ahead reserved
    // A refusal must leave the pending record alone, and the impulse run below confirms that the
    // audio still follows it: the peak lands at 1000 + 2952 - 100 = 3852.
    EXPECT_EQ(a.nextParams(), delayOf(100));

    const Signal y = run(a, impulse(12000, 1000), 256);
    EXPECT_EQ(peakIndex(y), static_cast<std::size_t>(1000 + a.latency() - 100));
    EXPECT_TRUE(a.setParams(delayOf(2432)));
    EXPECT_TRUE(a.setParams(delayOf(-2432)));
}

TEST(RealtimeAligner, ParameterChangeCrossFadesOverOneChunk) {
    const Signal x = testing::whiteNoise(20000, 5);
    const RtParams before = delayOf(0, 0.0, 1);
    const RtParams after = delayOf(300, 0.5, -1);
    // These two aligners run one record each from the start. They can serve as references for both
    // sides of the switch because a rendered chunk depends on the input history and the record,
    // not on earlier output.
    RealtimeAligner oldOnly = prepared(2432, false, before);
    RealtimeAligner newOnly = prepared(2432, false, after);
    const Signal yOld = run(oldOnly, x, 1000);
    const Signal yNew = run(newOnly, x, 1000);

    RealtimeAligner a = prepared(2432, false, before);
    Signal y = x;
    const std::size_t switchAt = 5000;  // the next chunk starts at output sample 5120
    float* head[] = {y.data()};
    // Ends partway through the chunk covering 4608 to 5119, so the rest of that chunk must still
    // come out with the old record after the change.
    a.process(head, 1, static_cast<int>(switchAt));
    ASSERT_TRUE(a.setParams(after));
    float* tail[] = {y.data() + switchAt};
    a.process(tail, 1, static_cast<int>(y.size() - switchAt));

    const std::size_t fadeStart = 5120, fadeEnd = fadeStart + RealtimeAligner::kChunk;
    for (std::size_t t = 0; t < y.size(); ++t) {
        float expected;
        if (t < fadeStart) {
            expected = yOld[t];
        } else if (t >= fadeEnd) {
            expected = yNew[t];
        } else {
            // Weights are taken at sample centres: the first is 0.5 / 512, about 0.001, and the
            // last 511.5 / 512, about 0.999. That is why the two end checks below allow 0.002 of
            // the old-new difference.
            const float w = (static_cast<float>(t - fadeStart) + 0.5f) / 512.0f;
            expected = (1.0f - w) * yOld[t] + w * yNew[t];
        }
        ASSERT_NEAR(y[t], expected, 1e-6f) << "at " << t;
    }
    // First sample of the fade almost all old, last almost all new.
    EXPECT_NEAR(y[fadeStart], yOld[fadeStart], 0.002f * std::fabs(yOld[fadeStart] - yNew[fadeStart]) + 1e-7f);
    EXPECT_NEAR(y[fadeEnd - 1], yNew[fadeEnd - 1], 0.002f * std::fabs(yOld[fadeEnd - 1] - yNew[fadeEnd - 1]) + 1e-7f);
}

// Runs a two-channel stream in blocks given by `sizes` (cycled), switching to `second`
// exactly when input position `switchAt` is reached.
Channels runPartitioned(double rate, const Channels& in, const std::vector<int>& sizes, const RtParams& first,
                        const RtParams& second, std::size_t switchAt) {
    // Entries of `sizes` must be positive or the loop stalls, and both channels must be equally
    // long, since the length is taken from channel 0.
    RealtimeAligner a = prepared(4000, true, first, 2, rate);
    Channels out = in;
    std::size_t at = 0, k = 0;
    while (at < in[0].size()) {
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(sizes[k++ % sizes.size()]), in[0].size() - at);
        // Cuts the block that would step over the switch. In blocks of 250 the stream reaches
        // 11000, and the next block shrinks to 111 so that it stops at 11111.
        if (at < switchAt && at + n > switchAt) n = switchAt - at;
        if (at == switchAt) {
            EXPECT_TRUE(a.setParams(second));
        }
        float* io[] = {out[0].data() + at, out[1].data() + at};
        a.process(io, 2, static_cast<int>(n));
        at += n;
    }
    return out;
}

TEST(RealtimeAligner, AnyBlockPartitionGivesTheSameStream) {
    const Channels in = {testing::whiteNoise(30000, 21), testing::whiteNoise(30000, 22)};
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        AlignParams ap;
        ap.delaySamples = -1234;
        ap.fractionalDelay = 0.37;
        ap.polarity = -1;
        ap.phase.enabled = true;
        ap.phase.bulkShift = 3;
        ap.phase.sections = {{0.9, 500.0, 1}, {0.8, 2500.0, -1}};
        const RtParams first = delayOf(250, 0.25);
        const RtParams second = RtParams::from(ap, rate);
        // The size exceeds the input, so the reference run uses just two blocks, split at the
        // switch.
        const Channels whole = runPartitioned(rate, in, {1 << 20}, first, second, 11111);
        for (const auto& sizes : std::vector<std::vector<int>>{{1}, {250}, {511}, {4096}, {7, 1, 4096, 250, 511, 64}}) {
            SCOPED_TRACE(::testing::Message() << "rate " << rate << " first block " << sizes[0]);
            const Channels y = runPartitioned(rate, in, sizes, first, second, 11111);
            // Equality is bit for bit: block boundaries may decide when a chunk is computed, but
            // not a single rounding step within it.
            for (std::size_t c = 0; c < 2; ++c) ASSERT_EQ(y[c], whole[c]) << "channel " << c;
        }
        // Equal infinities would pass the comparison above, so finiteness is checked separately.
        for (const auto& ch : whole)
            for (const float v : ch) ASSERT_TRUE(std::isfinite(v));
    }
}

// The chunked rendering written out plainly over a whole recorded input: output chunk k
// reads input from k * 512 - latency on, each chunk filtered from rest over itself plus
// the look-ahead on either side, a changed record cross-faded over its first chunk.
Signal chunkedReference(const Signal& x, std::int64_t latency, std::int64_t lookahead,
                        const std::vector<std::pair<std::int64_t, RtParams>>& changes) {
    // `changes` must be non-empty and sorted by position, and its first record is in force from
    // the start of the stream.
    constexpr std::int64_t kChunk = RealtimeAligner::kChunk;
    // Positions before the stream reads as silence, which covers the first chunks, where start is
    // negative.
    const auto at = [&](std::int64_t pos) {
        return pos >= 0 && pos < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(pos)] : 0.0f;
    };
    const auto render = [&](const RtParams& p, std::int64_t start) {
        Signal out(kChunk, 0.0f);
        if (p.bypass) {
            for (std::int64_t j = 0; j < kChunk; ++j) out[static_cast<std::size_t>(j)] = at(start + j);
            return out;
        }
        // With phase filtering the span worked on is 2048 + 512 + 2048 = 4608 samples, of which
        // the middle 512 are kept. Otherwise it is the chunk itself.
        const std::int64_t a = p.phaseEnabled ? lookahead : 0;
        const double d = static_cast<double>(p.delaySamples) + p.fractionalDelay + (p.phaseEnabled ? p.bulkShift : 0);
        const double whole = std::floor(d), frac = d - whole;
        // `raw` carries 8 extra samples on each side for the interpolator, so raw[reach + i] holds
        // the input for work[i] before the fraction is applied.
        const std::int64_t reach = 8, n = 2 * a + kChunk;
        Signal raw(static_cast<std::size_t>(n + 2 * reach)), work(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n + 2 * reach; ++i)
            raw[static_cast<std::size_t>(i)] = at(start - a + static_cast<std::int64_t>(whole) - reach + i);
        // A fraction within 1e-6 of 0 or 1 is copied, not interpolated. For d = 99.9999995 the
        // floor is 99 and the rounded value 100, so k is 1 and the read moves one sample on; for a
        // fraction near 0, k is 0.
        if (std::fabs(frac - std::round(frac)) < 1e-6) {
            const std::int64_t k = std::llround(d) - static_cast<std::int64_t>(whole);
            for (std::int64_t i = 0; i < n; ++i)
                work[static_cast<std::size_t>(i)] =
                    static_cast<float>(p.polarity) * raw[static_cast<std::size_t>(i + reach + k)];
        } else {
            FractionalDelay::shared()->readInterior(raw.data(), reach, n + reach, frac, static_cast<float>(p.polarity),
                                                    work.data());
        }
        // Sections run in place, one after another, on a buffer built anew for each chunk, so no
        // filter state passes from one chunk to the next.
        if (p.phaseEnabled)
            for (std::size_t i = 0; i < static_cast<std::size_t>(p.sectionCount); ++i)
                allpass::processSection(work, p.sectionR[i], p.sectionTheta[i], p.sectionDirection[i]);
        std::copy(work.begin() + a, work.begin() + a + kChunk, out.begin());
        return out;
    };

    Signal y(x.size(), 0.0f);
    RtParams current = changes.front().second;
    std::size_t next = 1;
    for (std::int64_t k = 0; k * kChunk < static_cast<std::int64_t>(y.size()); ++k) {
        // Changes take effect at the first chunk start at or after their position, and the last
        // one due wins. A change at 9000 starts with the chunk at 9216, and one at 9300 with the
        // chunk at 9728, so one chunk fades over and the next fades back.
        const RtParams previous = current;
        while (next < changes.size() && changes[next].first <= k * kChunk) current = changes[next++].second;
        const std::int64_t start = k * kChunk - latency;
        Signal out = render(current, start);
        // Uses the records' tolerant comparison, so a change too small to count is adopted without
        // a fade.
        if (current != previous) {
            const Signal old = render(previous, start);
            for (std::size_t j = 0; j < out.size(); ++j) {
                const float w = (static_cast<float>(j) + 0.5f) / static_cast<float>(kChunk);
                out[j] = (1.0f - w) * old[j] + w * out[j];
            }
        }
        // The second condition trims the last chunk: 40000 samples leave 64 for chunk 78.
        for (std::int64_t j = 0; j < kChunk && k * kChunk + j < static_cast<std::int64_t>(y.size()); ++j)
            y[static_cast<std::size_t>(k * kChunk + j)] = out[static_cast<std::size_t>(j)];
    }
    return y;
}

TEST(RealtimeAligner, PhaseStreamMatchesChunksFilteredFromRest) {
    const double rate = 48000.0;
    AlignParams ap;
    ap.delaySamples = 417;
    ap.fractionalDelay = 0.37;
    ap.polarity = -1;
    ap.phase.enabled = true;
    ap.phase.bulkShift = -3;
    // Slow poles at the radius limit, a clamped radius, r = 0 (a pure two-sample shift).
    ap.phase.sections = {{0.98, 40.0, -1}, {0.6, 300.0, 1},   {0.98, 60.0, 1},   {1.4, 9000.0, -1},
                         {0.0, 500.0, 1},  {0.9, 2500.0, -1}, {0.97, 120.0, -1}, {0.8, 15000.0, 1}};
    const RtParams a = RtParams::from(ap, rate);
    AlignParams bp = ap;
    bp.delaySamples = -900;
    bp.fractionalDelay = 0.0;
    bp.polarity = 1;
    bp.phase.sections = {{0.95, 80.0, 1}, {0.9, 700.0, -1}, {0.98, 30.0, -1}};
    const RtParams b = RtParams::from(bp, rate);
    RtParams nearA = a;  // equal within the tolerance: taken over without a cross-fade
    nearA.sectionR[2] += 1e-9;
    // Chains with a single direction throughout cover the cases where the sections do not mix
    // directions.
    RtParams forwardOnly = a;
    for (auto& dir : forwardOnly.sectionDirection) dir = 1;
    RtParams backwardOnly = a;
    for (auto& dir : backwardOnly.sectionDirection) dir = -1;

    // Changes at input positions, several inside one chunk, one back to a record just left.
    const std::vector<std::pair<std::int64_t, RtParams>> changes = {{0, a},
                                                                    {9000, b},
                                                                    {9300, a},
                                                                    {12100, nearA},
                                                                    {16000, delayOf(200, 0.25)},
                                                                    {20000, a},
                                                                    {24000, forwardOnly},
                                                                    {28000, backwardOnly},
                                                                    {30000, RtParams::identity()},
                                                                    {33000, b},
                                                                    {33600, a}};
    const Channels in = {testing::whiteNoise(40000, 31, 0.5f), testing::whiteNoise(40000, 32, 0.5f)};

    for (const auto& sizes : std::vector<std::vector<int>>{{512}, {1, 37, 4096, 250, 511, 64}}) {
        RealtimeAligner aligner = prepared(2432, true, a, 2, rate);
        Channels out = in;
        std::size_t at = 0, k = 0, next = 1;
        while (at < in[0].size()) {
            std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(sizes[k++ % sizes.size()]), in[0].size() - at);
            if (next < changes.size()) {
                const auto when = static_cast<std::size_t>(changes[next].first);
                if (at == when) {
                    ASSERT_TRUE(aligner.setParams(changes[next++].second));
                }
                // Shortens the block to end at the next change, so setParams() is called at
                // exactly that input position. With 512-sample blocks the stream stops at 9000
                // after a block of 296 and is off the chunk grid from there.
                if (next < changes.size()) n = std::min(n, static_cast<std::size_t>(changes[next].first) - at);
            }
            float* io[] = {out[0].data() + at, out[1].data() + at};
            aligner.process(io, 2, static_cast<int>(n));
            at += n;
        }
        for (std::size_t c = 0; c < 2; ++c) {
            // Each channel carries different noise and gets its own reference, so a mix-up between
            // channels shows as an error.
            const Signal expected = chunkedReference(in[c], aligner.latency(), aligner.phaseLookahead(), changes);
            double worst = 0.0;
            std::size_t where = 0;
            for (std::size_t t = 0; t < expected.size(); ++t) {
                const double e = std::fabs(static_cast<double>(out[c][t]) - expected[t]);
                if (e > worst) worst = e, where = t;
            }
            EXPECT_LT(worst, 1e-6) << "channel " << c << " at " << where << " first block " << sizes[0];
        }
    }
}

TEST(RealtimeAligner, ResetRestartsAPhaseChainFromSilence) {
    AlignParams ap;
    ap.delaySamples = 60;
    ap.fractionalDelay = 0.5;
    ap.phase.enabled = true;
    ap.phase.sections = {{0.9, 300.0, 1}, {0.95, 1200.0, -1}};
    const RtParams p = RtParams::from(ap, 48000.0);
    const Signal x = testing::whiteNoise(12000, 8);
    RealtimeAligner fresh = prepared(2432, true, p);
    const Signal expected = run(fresh, x, 300);

    RealtimeAligner used = prepared(2432, true, p);
    // 7000 is not a multiple of 512, so the reset comes 344 samples into a chunk. It has to drop
    // the partial chunk and the old history, or the output would differ from that of a fresh
    // aligner.
    run(used, testing::whiteNoise(7000, 9), 300);
    used.reset();
    EXPECT_EQ(run(used, x, 300), expected);
}

TEST(RealtimeAligner, ChannelsBeyondThePreparedCountAreUntouched) {
    RealtimeAligner a = prepared(2432, false, delayOf(10), 1);
    Signal ch0 = testing::whiteNoise(3000, 1), ch1 = testing::whiteNoise(3000, 2);
    const Signal original1 = ch1;
    float* io[] = {ch0.data(), ch1.data()};
    // Two buffers are passed to an aligner prepared for one channel, and the second must come back
    // unchanged.
    a.process(io, 2, 3000);
    EXPECT_EQ(ch1, original1);

    // Fewer channels than prepared: the ones present are processed, timing continues.
    RealtimeAligner b = prepared(2432, false, RtParams::identity(), 2);
    Signal mono = impulse(6000, 100);
    float* one[] = {mono.data()};
    b.process(one, 1, 6000);
    EXPECT_EQ(peakIndex(mono), static_cast<std::size_t>(100 + b.latency()));
    // With no channels at all the call still advances the stream, from 6000 to 6064.
    b.process(nullptr, 0, 64);
    EXPECT_EQ(b.writePos(), 6064);
}

TEST(RealtimeAligner, HistoryReadsZeroOutsideWhatIsHeld) {
    RealtimeAligner a = prepared(100, false, RtParams::identity());
    const std::int64_t ring = a.ringSize();
    Signal x(static_cast<std::size_t>(ring + 50));
    // Values run from 1 to 1000 and are never zero, so a zero from hist() can only mean that the
    // position is not held.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 1000 + 1);
    run(a, x, 97);
    EXPECT_EQ(a.hist(0, -1), 0.0f);
    // The ring is 2048 here and 2098 samples were written, so position 2098 maps to the slot still
    // holding sample 50. The range check must return zero instead of that old sample. Position 49
    // is just overwritten, and 50 is the oldest still readable.
    EXPECT_EQ(a.hist(0, a.writePos()), 0.0f);             // not written yet
    EXPECT_EQ(a.hist(0, a.writePos() - ring - 1), 0.0f);  // overwritten
    EXPECT_EQ(a.hist(0, a.writePos() - ring), x[static_cast<std::size_t>(a.writePos() - ring)]);
    EXPECT_EQ(a.hist(0, a.writePos() - 1), x.back());
    EXPECT_EQ(a.hist(3, 10), 0.0f);  // no such channel
}

TEST(RealtimeAligner, ResetRestartsFromSilenceAndKeepsParameters) {
    RealtimeAligner a = prepared(2432, false, delayOf(100));
    run(a, testing::whiteNoise(5000, 9), 512);
    a.reset();
    EXPECT_EQ(a.writePos(), 0);
    EXPECT_EQ(a.currentParams(), delayOf(100));
    const Signal y = run(a, impulse(8000, 1000), 512);
    EXPECT_EQ(peakIndex(y), static_cast<std::size_t>(1000 + a.latency() - 100));
    EXPECT_EQ(y[peakIndex(y)], 1.0f);  // no cross-fade after a reset
}

TEST(RtParams, FromAlignParams) {
    AlignParams ap;
    ap.delaySamples = -42;
    ap.fractionalDelay = 0.125;
    // Only the sign survives the conversion: -3 becomes -1.
    ap.polarity = -3;
    ap.phase.enabled = true;
    ap.phase.bulkShift = 6;
    for (int i = 0; i < 10; ++i) ap.phase.sections.push_back({0.1 * i, 100.0 * (i + 1), i % 2 ? -1 : 1});
    const RtParams p = RtParams::from(ap, 48000.0);
    EXPECT_FALSE(p.bypass);
    EXPECT_EQ(p.delaySamples, -42);
    EXPECT_EQ(p.fractionalDelay, 0.125);
    EXPECT_EQ(p.polarity, -1);
    EXPECT_TRUE(p.phaseEnabled);
    EXPECT_EQ(p.bulkShift, 6);
    EXPECT_EQ(p.sectionCount, 8);  // the ninth and tenth are dropped
    // 0.1 * 7 is not exactly 0.7 in floating point, hence the comparison within a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(p.sectionR[7], 0.7);
    // Frequencies become radians per sample, so a record is tied to the sample rate it was
    // converted for: 300 Hz at 48000 gives about 0.0393.
    EXPECT_DOUBLE_EQ(p.sectionTheta[2], 2.0 * std::numbers::pi * 300.0 / 48000.0);
    EXPECT_EQ(p.sectionDirection[1], -1);

    AlignParams disabled = ap;
    disabled.phase.enabled = false;
    const RtParams q = RtParams::from(disabled, 48000.0);
    EXPECT_FALSE(q.phaseEnabled);
    // Switching phase off discards the bulk shift, whereas an enabled phase with no sections keeps
    // it and only turns the filtering off.
    EXPECT_EQ(q.bulkShift, 0);
    AlignParams noSections = ap;
    noSections.phase.sections.clear();
    EXPECT_FALSE(RtParams::from(noSections, 48000.0).phaseEnabled);
    EXPECT_EQ(RtParams::from(noSections, 48000.0).bulkShift, 6);
    EXPECT_EQ(RtParams::from(AlignParams{}, 48000.0).polarity, 1);
}

TEST(RtParams, EqualityIgnoresWhatDoesNotRender) {
    RtParams bypassA, bypassB;
    bypassB.delaySamples = 99;  // both bypassed: equal whatever else
    EXPECT_EQ(bypassA, bypassB);
    // Bypass and an active record with zero delay are different records, even though both pass the
    // input on unshifted.
    EXPECT_NE(bypassA, delayOf(0));

    RtParams a = delayOf(10, 0.25);
    RtParams b = a;
    b.fractionalDelay += 5e-7;
    EXPECT_EQ(a, b);
    // The offsets add up to 2.5e-6 from `a`, beyond the tolerance that accepted 5e-7.
    b.fractionalDelay += 2e-6;
    EXPECT_NE(a, b);
    b = a;
    b.polarity = -1;
    EXPECT_NE(a, b);
    b = a;
    b.sectionR[0] = 0.5;  // phase off: sections ignored
    b.bulkShift = 4;
    EXPECT_EQ(a, b);

    a.phaseEnabled = true;
    a.sectionCount = 2;
    a.sectionR = {0.5, 0.6};
    a.sectionTheta = {0.1, 0.2};
    a.sectionDirection = {1, -1};
    // From here `b` is copied afresh before each edit, so every comparison tests a single
    // difference.
    b = a;
    b.sectionR[5] = 0.9;  // beyond sectionCount
    EXPECT_EQ(a, b);
    b = a;
    b.sectionTheta[1] += 2e-6;
    EXPECT_NE(a, b);
    b = a;
    b.sectionDirection[0] = -1;
    EXPECT_NE(a, b);
    b = a;
    b.bulkShift = 1;
    EXPECT_NE(a, b);
    b = a;
    b.phaseEnabled = false;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vt
