#include "dsp/fractional_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/signal_conditioning.h"
#include "support/test_signals.h"

namespace vt {
namespace {

const FractionalDelay& fd() { return *FractionalDelay::shared(); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Windowed-sinc tap from the library Bessel function, independent of the table's series.
double oracleTap(int p, int j) {
    const double t = (j - FractionalDelay::kCentreTap) - p / 256.0;
    const double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    const double u = t / 8.0;
    if (std::fabs(u) > 1.0) return 0.0;
    return s * std::cyl_bessel_i(0.0, 5.5 * std::sqrt(std::max(0.0, 1.0 - u * u))) / std::cyl_bessel_i(0.0, 5.5);
}

// A buffer whose valid range [first, end) (counted from `base()`) is surrounded by NaN,
// so any read outside the range poisons the result.
struct Guarded {
    std::vector<float> storage;
    long long offset, first, end;

    Guarded(const std::vector<float>& valid, long long first_, long long margin = 64)
        : storage(valid.size() + 2 * static_cast<size_t>(margin), kNaN),
          offset(margin - first_),
          first(first_),
          end(first_ + static_cast<long long>(valid.size())) {
        std::copy(valid.begin(), valid.end(), storage.begin() + margin);
    }
    const float* base() const { return storage.data() + offset; }
    float read(double pos, bool mirror, long long fade = 0) const {
        return fd().read(base(), first, end, pos, mirror, fade);
    }
};

// The edge reflection written as the plain repeated fold.
long long foldIndex(long long k, long long first, long long end) {
    const long long len = end - first;
    long long o = k - first;
    while (o < 0 || o >= len) {
        if (o < 0) o = -o - 1;
        if (o >= len) o = 2 * len - 1 - o;
    }
    return first + o;
}

// ---------------------------------------------------------------- kernel table

TEST(KernelTable, MatchesWindowedSincWithUnitGain) {
    double worst = 0.0;
    for (int p = 0; p < FractionalDelay::kRows; ++p) {
        double oracleSum = 0.0, sum = 0.0;
        for (int j = 0; j < FractionalDelay::kTaps; ++j) oracleSum += oracleTap(p, j);
        for (int j = 0; j < FractionalDelay::kTaps; ++j) {
            worst = std::max(worst, std::fabs(fd().row(p)[j] - oracleTap(p, j) / oracleSum));
            sum += fd().row(p)[j];
            // The kernel of offset a mirrors that of 1 - a.
            EXPECT_NEAR(fd().row(p)[j], fd().row(256 - p)[FractionalDelay::kTaps - 1 - j], 2e-7);
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << "row " << p;
    }
    EXPECT_LT(worst, 1e-7);
    for (int j = 0; j < FractionalDelay::kTaps; ++j) {
        EXPECT_NEAR(fd().row(0)[j], j == 7 ? 1.0f : 0.0f, 1e-7);
        EXPECT_NEAR(fd().row(256)[j], j == 8 ? 1.0f : 0.0f, 1e-7);
    }
    EXPECT_EQ(FractionalDelay::shared(), &fd());
}

// ---------------------------------------------------------------- read inside the range

// A ramp comes back delayed by the kernel's own low-frequency offset, at most 0.0025 sample.
TEST(FractionalRead, ConstantAndRampAreReproduced) {
    std::vector<float> constant(200, 0.6f), ramp(200);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.01f * static_cast<float>(i);
    for (bool mirror : {false, true}) {
        for (double pos = 20.0; pos < 180.0; pos += 0.37) {
            EXPECT_NEAR(fd().read(constant.data(), 0, 200, pos, mirror, 32), 0.6f, 1e-6) << pos;
            EXPECT_NEAR(fd().read(ramp.data(), 0, 200, pos, mirror, 32), 0.01 * pos, 0.01 * 2.6e-3) << pos;
        }
    }
}

TEST(FractionalRead, ImpulseReadingsFormUnitGainKernels) {
    std::vector<float> impulse(64, 0.0f);
    const long long c = 32;
    impulse[c] = 1.0f;
    for (double a : {0.0, 1.0 / 256, 0.3, 0.5, 0.5 + 0.5 / 256, 0.77, 255.5 / 256}) {
        double sum = 0.0;
        for (long long k = -10; k <= 10; ++k) sum += fd().read(impulse.data(), 0, 64, c + k + a, false, 0);
        EXPECT_NEAR(sum, 1.0, 1e-6) << a;
    }
    // On a row the kernel is the row itself; halfway it is the mean of two rows.
    for (int p : {1, 37, 128, 255}) {
        const long long d = 30;
        for (int j = 0; j < FractionalDelay::kTaps; ++j) {
            impulse.assign(64, 0.0f);
            impulse[static_cast<size_t>(d - 7 + j)] = 1.0f;
            EXPECT_EQ(fd().read(impulse.data(), 0, 64, d + p / 256.0, false, 0), fd().row(p)[j]);
            EXPECT_FLOAT_EQ(fd().read(impulse.data(), 0, 64, d + (p + 0.5) / 256.0, false, 0),
                            0.5f * (fd().row(p)[j] + fd().row(p + 1)[j]));
        }
    }
}

TEST(FractionalRead, MatchesExactDelayOnBandLimitedNoise) {
    // Noise held below 0.01 fs by three passes of a 4th-order zero-phase low-pass.
    auto x = testing::whiteNoise(16000, 11);
    for (int i = 0; i < 3; ++i) x = pre::zeroPhaseBandpass(x, 48000.0, 0.0, 480.0);
    const auto n = static_cast<long long>(x.size());

    // Error of reading at `readDelay` against the exact copy at `trueDelay`, expressed
    // in samples: RMS error over RMS slope of the signal.
    auto delayError = [&](double readDelay, double trueDelay) {
        const auto expected = testing::delayed(x, trueDelay);
        double e = 0.0, s = 0.0;
        for (long long i = 2000; i < n - 2000; ++i) {
            const auto k = static_cast<size_t>(i);
            const double got = fd().read(x.data(), 0, n, static_cast<double>(i) - readDelay, false, 0);
            const double slope = 0.5 * (expected[k + 1] - expected[k - 1]);
            e += (got - expected[k]) * (got - expected[k]);
            s += slope * slope;
        }
        return std::sqrt(e / s);
    };

    // The 16-tap kernel itself is off by up to 0.0025 sample at low frequencies, least
    // near offsets 0 and 1/2; there a 1/256 slip either way stands out, elsewhere the
    // slip that adds to the kernel's own offset does.
    struct Row {
        double delay, tolerance;
    };
    constexpr double kSlip = 1.0 / 256;
    for (const Row r :
         {Row{0.5, 1.5e-3}, Row{0.5 + 0.5 / 256, 1.5e-3}, Row{0.47, 1.5e-3}, Row{0.03, 1.5e-3}, Row{0.98, 1.5e-3},
          Row{-3.5, 1.5e-3}, Row{12.52, 1.5e-3}, Row{7.0 + 1.0 / 256, 1.5e-3}, Row{0.25, 2.7e-3}, Row{0.73, 2.7e-3}}) {
        SCOPED_TRACE(r.delay);
        EXPECT_LT(delayError(r.delay, r.delay), r.tolerance);
        const double up = delayError(r.delay + kSlip, r.delay), down = delayError(r.delay - kSlip, r.delay);
        EXPECT_GT(r.tolerance < 2e-3 ? std::min(up, down) : std::max(up, down), r.tolerance);
    }
}

TEST(FractionalRead, WholeSamplePositionsAreExact) {
    std::vector<float> x = testing::whiteNoise(40, 3);
    const Guarded g(x, -10);
    struct Row {
        double pos;
        long long index;
    };
    for (const Row r :
         {Row{10.0000005, 10}, Row{9.9999995, 10}, Row{-3.0000004, -3}, Row{0.0, 0}, Row{-10.0, -10}, Row{29.0, 29}}) {
        EXPECT_EQ(g.read(r.pos, false), g.base()[r.index]) << r.pos;
        EXPECT_EQ(g.read(r.pos, true, 32), g.base()[r.index]) << r.pos;
    }
    EXPECT_NE(g.read(10.000002, false), g.base()[10]);  // beyond the tolerance it interpolates
}

// ---------------------------------------------------------------- edges

TEST(FractionalRead, EmptyRangeAndNaNReadZero) {
    const std::vector<float> x(32, 1.0f);
    for (double pos : {-1.0, 0.0, 3.5, 16.0}) {
        EXPECT_EQ(fd().read(x.data(), 5, 5, pos, false, 0), 0.0f);
        EXPECT_EQ(fd().read(x.data(), 6, 5, pos, true, 32), 0.0f);
    }
    for (bool mirror : {false, true}) EXPECT_EQ(fd().read(x.data(), 0, 32, std::nan(""), mirror, 32), 0.0f);
}

TEST(FractionalRead, ZeroModeReadsZerosOutsideTheRange) {
    const auto valid = testing::whiteNoise(50, 5);
    const Guarded g(valid, 20);
    // Oracle: the same signal with real zeros around it and a range wide enough to never cut.
    std::vector<float> padded(200, 0.0f);
    std::copy(valid.begin(), valid.end(), padded.begin() + 60);  // index 20 sits at 60
    const float* pbase = padded.data() + 40;

    EXPECT_EQ(g.read(g.first - 8.0, false), 0.0f);
    EXPECT_EQ(g.read(g.end + 8.0, false), 0.0f);
    EXPECT_EQ(g.read(g.first - 100.25, false), 0.0f);
    EXPECT_NE(g.read(g.first - 7.5, false), 0.0f);  // the kernel's tail reaches in
    for (double pos = g.first - 7.9; pos < g.end + 7.9; pos += 0.173) {
        const float want = fd().read(pbase, -40, 160, pos, false, 0);
        EXPECT_NEAR(g.read(pos, false), want, 1e-7) << pos;
    }
}

TEST(FractionalRead, MirrorModeReflectsAndFades) {
    const auto valid = testing::whiteNoise(40, 6);
    const Guarded g(valid, 10, 400);
    const long long last = g.end - 1;

    // Fade of 32: half way a whole sample reads half of the mirrored sample; at the end nothing.
    EXPECT_FLOAT_EQ(g.read(last + 16.0, true, 32), 0.5f * g.base()[foldIndex(last + 16, g.first, g.end)]);
    EXPECT_EQ(g.read(last + 32.0, true, 32), 0.0f);
    EXPECT_EQ(g.read(g.first - 32.0, true, 32), 0.0f);
    for (double pos : {g.first - 0.5, g.first - 5.0, last + 0.25, last + 31.0}) EXPECT_EQ(g.read(pos, true, 0), 0.0f);
    EXPECT_EQ(g.read(g.first + 20.5, true, 0), g.read(g.first + 20.5, false));  // taps inside: no edge effect

    // Oracle: an explicitly reflected copy, read in zero mode, times the raised-cosine gain.
    const long long fade = 300;  // reaches several reflections beyond a 40-sample range
    std::vector<float> ext(2000);
    const long long extFirst = g.first - 1000;
    for (long long k = 0; k < 2000; ++k)
        ext[static_cast<size_t>(k)] = g.base()[foldIndex(extFirst + k, g.first, g.end)];
    const float* ebase = ext.data() - extFirst;
    for (double pos = g.first - 299.0; pos < last + 299.0; pos += 1.37) {
        const double dist = pos < g.first ? g.first - pos : pos > last ? pos - last : 0.0;
        const double gain = 0.5 * (1.0 + std::cos(std::numbers::pi * dist / fade));
        const double want = gain * fd().read(ebase, extFirst, extFirst + 2000, pos, false, 0);
        EXPECT_NEAR(g.read(pos, true, fade), want, 1e-6) << pos;
    }

    // A one-sample range: every tap reads that sample.
    const Guarded one({0.8f}, 0);
    for (double pos : {-0.6, 0.3, 4.7, 25.0})
        EXPECT_NEAR(one.read(pos, true, 32), 0.8 * 0.5 * (1.0 + std::cos(std::numbers::pi * std::fabs(pos) / 32)),
                    1e-6);
}

// ---------------------------------------------------------------- renderCurve

// Delay at n found by a fresh search for the last node at or before n.
double curveDelay(const std::vector<long long>& pos, const std::vector<double>& delay, long long n) {
    if (n <= pos.front()) return delay.front();
    if (n >= pos.back()) return delay.back();
    size_t i = 0;
    for (size_t k = 0; k < pos.size(); ++k)
        if (pos[k] <= n) i = k;
    if (i + 1 < pos.size() && pos[i + 1] > pos[i])
        return delay[i] +
               (delay[i + 1] - delay[i]) * static_cast<double>(n - pos[i]) / static_cast<double>(pos[i + 1] - pos[i]);
    return delay[i];
}

TEST(FractionalRead, ShiftedRunMatchesSingleReads) {
    const auto noise = testing::whiteNoise(3000, 21);
    const Guarded g(noise, 100);
    struct Run {
        long long start, step, count;
        double shift;
    };
    // Interior runs, runs over both edges, negative shifts and near-whole shifts (either side
    // of the whole sample, over the edges too).
    const std::vector<Run> runs = {{200, 2, 500, 100.4},     {90, 1, 60, -3.27},  {2950, 3, 100, 40.999},
                                   {150, 2, 40, 17.0000004}, {3050, 1, 80, -0.5}, {2950, 1, 100, -7.9999999},
                                   {-20, 2, 60, 3.0}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.shift);
        std::vector<float> out(static_cast<size_t>(run.count));
        fd().readShifted(g.base(), g.first, g.end, run.start, run.step, run.count, run.shift, out.data());
        for (long long i = 0; i < run.count; ++i) {
            const float single = g.read(static_cast<double>(run.start + i * run.step) + run.shift, false);
            ASSERT_NEAR(out[static_cast<size_t>(i)], single, 1e-6f) << i;
        }
    }
}

TEST(FractionalRead, ShiftedRunSumsEachOutputsTapsInOrder) {
    // Whatever the machine's vector width, each interior output is the ascending sum of its
    // taps in double, bit for bit; the counts cover part and whole groups of several widths.
    const auto noise = testing::whiteNoise(4000, 23);
    const double shift = 12.3;
    const int r = static_cast<int>((shift - std::floor(shift)) * 256.0);
    const double f = (shift - std::floor(shift)) * 256.0 - r;
    double w[FractionalDelay::kTaps];
    for (int j = 0; j < FractionalDelay::kTaps; ++j) w[j] = (1.0 - f) * fd().row(r)[j] + f * fd().row(r + 1)[j];
    for (const long long step : {1LL, 2LL, 3LL}) {
        for (const long long count : {7LL, 8LL, 15LL, 32LL, 33LL, 300LL, 1000LL}) {
            SCOPED_TRACE(::testing::Message() << step << " " << count);
            std::vector<float> out(static_cast<size_t>(count));
            fd().readShifted(noise.data(), 0, 4000, 100, step, count, shift, out.data());
            for (long long i = 0; i < count; ++i) {
                const float* x = noise.data() + (100 + i * step + 12 - FractionalDelay::kCentreTap);
                double sum = 0.0;
                for (int j = 0; j < FractionalDelay::kTaps; ++j) sum += w[j] * static_cast<double>(x[j]);
                ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<float>(sum)) << i;
            }
        }
    }
}

TEST(FractionalRead, InteriorRunMatchesSingleReadsAndStaysInsideItsTaps) {
    const auto noise = testing::whiteNoise(600, 22);
    const Guarded g(noise, 0);
    // Shifts across the sub-sample rows, both signs, the first and last row and the table's end.
    for (const double shift : {0.3, -4.71, 12.5, 7.0 + 1.0 / 512.0, -0.999, 2.0 + 255.5 / 256.0}) {
        SCOPED_TRACE(shift);
        // The widest run whose taps floor(k + shift) - 7 ... + 8 all lie in [0, 600).
        const auto whole = static_cast<long long>(std::floor(shift));
        const long long from = FractionalDelay::kCentreTap - whole;
        const long long to = 600 - (FractionalDelay::kTaps - FractionalDelay::kCentreTap) - whole + 1;
        std::vector<float> out(static_cast<size_t>(to - from));
        fd().readInterior(g.base(), from, to, shift, -1.0f, out.data());
        for (long long k = from; k < to; ++k)
            ASSERT_NEAR(out[static_cast<size_t>(k - from)], -g.read(static_cast<double>(k) + shift, false), 1e-6f) << k;
    }
}

TEST(FractionalRead, ShiftedRunOnASpanOfItsReachGivesTheSameSamples) {
    // The span holds just the reach of the run (NaN around it): any read beyond would show.
    const auto noise = testing::whiteNoise(3000, 22);
    const long long first = 100, end = 2900;
    struct Run {
        long long start, step, count;
        double shift;
    };
    const std::vector<Run> runs = {{200, 2, 500, 100.4},     {90, 1, 60, -3.27},  {2850, 3, 30, 40.999},
                                   {150, 2, 40, 17.0000004}, {2800, 1, 80, -0.5}, {500, 2, 10, 3.0},
                                   {400, 2, 10, -7.9999999}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.shift);
        const long long last = run.start + (run.count - 1) * run.step;
        const FractionalDelay::Reach reach = FractionalDelay::reach(run.start, last, run.shift);
        const long long a = std::max(reach.first, first), b = std::min(reach.end, end);
        const Guarded part(std::vector<float>(noise.begin() + a, noise.begin() + b), a, 32);
        const SignalSpan span{part.base() + a, a, b - a, 3000};
        std::vector<float> whole(static_cast<size_t>(run.count)), parted(whole.size());
        fd().readShifted(noise.data(), first, end, run.start, run.step, run.count, run.shift, whole.data());
        fd().readShifted(span, first, end, run.start, run.step, run.count, run.shift, parted.data());
        for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(parted[i], whole[i]) << i;
    }
}

struct CurveCase {
    std::vector<long long> positions;
    std::vector<double> delays;
    long long first, end, outStart, outEnd;
    int polarity;
    bool mirror;
};

TEST(RenderCurve, FollowsTheNodesAndCountsMisses) {
    const auto source = testing::whiteNoise(300, 8);
    const std::vector<CurveCase> cases = {
        {{0, 100}, {0.0, 10.0}, 0, 300, -5, 160, 1, false},
        {{0, 100}, {0.0, 10.0}, 0, 300, -5, 160, -1, false},
        {{20, 50, 50, 120, 200}, {-3.5, 2.25, 4.0, 4.0, -30.0}, 10, 250, 0, 260, 1, true},
        {{150}, {60.4}, 5, 280, 100, 300, -1, true},
        {{0}, {200.0}, 0, 300, 90, 110, 1, false},  // n = 100 reads exactly at end: a miss
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.positions.size());
        std::vector<float> out(3, 9.0f);
        long long missed = 5;
        fd().renderCurve(source, c.first, c.end, c.outStart, c.outEnd, c.positions, c.delays, c.polarity, c.mirror, 48,
                         out, &missed);
        ASSERT_EQ(out.size(), static_cast<size_t>(c.outEnd - c.outStart));
        long long expectedMissed = 5;
        for (long long n = c.outStart; n < c.outEnd; ++n) {
            const double p = static_cast<double>(n) + curveDelay(c.positions, c.delays, n);
            const float v = fd().read(source.data(), c.first, c.end, p, c.mirror, 48);
            EXPECT_EQ(out[static_cast<size_t>(n - c.outStart)], c.polarity < 0 ? -v : v) << n;
            if (p < c.first || p >= c.end) ++expectedMissed;
        }
        EXPECT_EQ(missed, expectedMissed);
    }

    // The two-node ramp reads n + n/10 and holds 10 past the last node.
    std::vector<float> out;
    fd().renderCurve(source, 0, 300, 0, 150, {0, 100}, {0.0, 10.0}, 1, false, 0, out, nullptr);
    for (long long n : {0LL, 37LL, 100LL, 149LL}) {
        const double p = n <= 100 ? n + n / 10.0 : n + 10.0;
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(n)], fd().read(source.data(), 0, 300, p, false, 0)) << n;
    }
}

TEST(RenderCurve, DegenerateInputsLeaveZeros) {
    const auto source = testing::whiteNoise(100, 9);
    struct Row {
        std::vector<float> src;
        std::vector<long long> positions;
        std::vector<double> delays;
        long long outStart, outEnd;
        size_t size;
    };
    const std::vector<Row> rows = {
        {source, {0, 50}, {1.0}, 0, 40, 40},  // lists of different lengths
        {source, {}, {}, 0, 40, 40},          // no nodes
        {{}, {0}, {1.0}, 0, 40, 40},          // no source
        {source, {0}, {1.0}, 40, 10, 0},      // reversed output range
    };
    for (const auto& r : rows) {
        std::vector<float> out(7, 1.0f);
        long long missed = 3;
        fd().renderCurve(r.src, 0, 100, r.outStart, r.outEnd, r.positions, r.delays, 1, false, 0, out, &missed);
        EXPECT_EQ(out, std::vector<float>(r.size, 0.0f));
        EXPECT_EQ(missed, 3);
    }
}

TEST(RenderCurve, RangeIsHeldToTheSource) {
    const auto source = testing::whiteNoise(100, 10);
    std::vector<float> wide, exact;
    long long missedWide = 0, missedExact = 0;
    fd().renderCurve(source, -50, 500, 0, 120, {0}, {3.5}, 1, true, 32, wide, &missedWide);
    fd().renderCurve(source, 0, 100, 0, 120, {0}, {3.5}, 1, true, 32, exact, &missedExact);
    EXPECT_EQ(wide, exact);
    EXPECT_EQ(missedWide, missedExact);
}

}  // namespace
}  // namespace vt
