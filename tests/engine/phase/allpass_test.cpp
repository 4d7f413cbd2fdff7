/*
 * Checks all-pass sections and chains by measurement: a unit impulse is filtered in place, a naive
 * DFT reads the response over a sweep of frequencies, and its magnitude and phase are compared
 * with 1 and the predicted phase. Direction +1 runs forward in time and -1 backward, so backward
 * and mixed cases put the impulse mid-buffer. A sinusoid fit confirms the forward phase
 * independently. The remaining tests filter noise to pin down edge cases: unusable input, grouping
 * of sections, radius limits and the cancelling of opposite directions.
 */
#include "phase/allpass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "support/test_signals.h"

namespace {

using vt::AllpassSection;
using vt::PhaseParams;
namespace ap = vt::allpass;

constexpr double kPi = std::numbers::pi;

// Maps an angle to [-pi, pi], so phases a full turn apart compare as equal: 6.28 becomes about
// -0.003.
double wrap(double a) { return std::remainder(a, 2.0 * kPi); }

// Naive DFT of a response whose time origin sits at index `origin`.
std::complex<double> dftAt(const std::vector<float>& h, long long origin, double omega) {
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n) {
        // The index turns signed before the subtraction because samples ahead of the origin have
        // negative times; unsigned arithmetic would wrap.
        const double t = static_cast<double>(static_cast<long long>(n) - origin);
        sum += static_cast<double>(h[n]) * std::polar(1.0, -omega * t);
    }
    return sum;
}

std::vector<float> impulse(size_t length, size_t at) {
    std::vector<float> x(length, 0.0f);
    x[at] = 1.0f;
    return x;
}

// Gives 33 frequencies from 0.02 to about 3.124, leaving out both 0 and pi.
std::vector<double> sweep() {
    std::vector<double> omegas;
    for (double w = 0.02; w < kPi; w += 0.097) omegas.push_back(w);
    return omegas;
}

struct SectionCase {
    double r;
    double fcHz;
    double sampleRate;
};

class SectionTest : public ::testing::TestWithParam<SectionCase> {};

// A causal section's phase against the phase of its measured impulse response.
TEST_P(SectionTest, PhaseMatchesImpulseResponse) {
    const SectionCase c = GetParam();
    const double theta = 2.0 * kPi * c.fcHz / c.sampleRate;
    // The response has to die out inside the buffer, since a cut tail would distort the DFT; at
    // the largest radius used, 0.98, 0.98^8192 is far below float precision.
    std::vector<float> h = impulse(8192, 0);
    ap::processSection(h, c.r, theta, +1);
    for (double w : sweep()) {
        const std::complex<double> H = dftAt(h, 0, w);
        EXPECT_NEAR(std::abs(H), 1.0, 1e-5) << "omega " << w;
        EXPECT_NEAR(wrap(std::arg(H) - ap::sectionPhase(c.r, theta, w)), 0.0, 1e-5) << "omega " << w;
    }
}

// The backward section is the time-reversed response: same magnitude, negated phase.
TEST_P(SectionTest, BackwardSectionNegatesPhase) {
    const SectionCase c = GetParam();
    const double theta = 2.0 * kPi * c.fcHz / c.sampleRate;
    const size_t centre = 8192;
    // The backward response spreads towards earlier indices, so an impulse at index 0 would lose
    // it.
    std::vector<float> h = impulse(2 * centre, centre);
    ap::processSection(h, c.r, theta, -1);
    for (double w : sweep()) {
        const std::complex<double> H = dftAt(h, static_cast<long long>(centre), w);
        EXPECT_NEAR(std::abs(H), 1.0, 1e-5) << "omega " << w;
        // The sum, not the difference, must vanish: the measured phase is the negative of the
        // causal one.
        EXPECT_NEAR(wrap(std::arg(H) + ap::sectionPhase(c.r, theta, w)), 0.0, 1e-5) << "omega " << w;
    }
}

// |H| = 1 and the phase, read off a filtered steady-state sinusoid by a
// least-squares fit of A cos(wn) + B sin(wn) over its tail.
TEST_P(SectionTest, SinusoidKeepsItsAmplitude) {
    const SectionCase c = GetParam();
    const double theta = 2.0 * kPi * c.fcHz / c.sampleRate;
    // The sinusoid starts abruptly at n = 0, so the fit skips 4000 samples until the transient has
    // decayed, even at radius 0.98.
    const size_t length = 12000, settle = 4000;
    for (double w : {0.05, 0.3, theta, 1.1, 2.0, 3.0}) {
        std::vector<float> x(length);
        for (size_t n = 0; n < length; ++n) x[n] = static_cast<float>(0.5 * std::cos(w * static_cast<double>(n)));
        ap::processSection(x, c.r, theta, +1);
        double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
        for (size_t n = settle; n < length; ++n) {
            const double cn = std::cos(w * static_cast<double>(n)), sn = std::sin(w * static_cast<double>(n));
            cc += cn * cn, ss += sn * sn, cs += cn * sn, yc += x[n] * cn, ys += x[n] * sn;
        }
        const double det = cc * ss - cs * cs;
        // Cramer's rule on the 2x2 normal equations. The determinant stays well above zero because
        // the cosine and sine are independent over the tail for frequencies strictly between 0 and
        // pi.
        const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
        // 0.5 cos(wn + phi) = 0.5 cos(phi) cos(wn) - 0.5 sin(phi) sin(wn)
        EXPECT_NEAR(std::hypot(a, b), 0.5, 2e-5) << "omega " << w;
        // The identity gives a = 0.5 cos(phi) and b = -0.5 sin(phi), hence the minus sign: phi =
        // pi/2 yields a = 0, b = -0.5 and atan2(0.5, 0) = pi/2.
        EXPECT_NEAR(wrap(std::atan2(-b, a) - ap::sectionPhase(c.r, theta, w)), 0.0, 1e-4) << "omega " << w;
    }
}

// The radii run from 0, a plain two-sample delay, to 0.98, the limit that larger values are
// clamped to. The 15 kHz corner puts the pole angle at about 1.96, past pi/2, where its cosine is
// negative.
INSTANTIATE_TEST_SUITE_P(Sections, SectionTest,
                         ::testing::Values(SectionCase{0.0, 1000.0, 48000.0}, SectionCase{0.5, 1000.0, 48000.0},
                                           SectionCase{0.9, 200.0, 48000.0}, SectionCase{0.98, 5000.0, 44100.0},
                                           SectionCase{0.7, 15000.0, 48000.0}));

TEST(AllpassPhase, CompensatorSumsSignedSectionsAndBulkShift) {
    PhaseParams p;
    p.bulkShift = 3;
    // A positive bulk shift adds phase in proportion to frequency, which means an advance in time.
    EXPECT_EQ(ap::compensatorPhase(p, 48000.0, 0.7), 3 * 0.7);
    p.bulkShift = 0;
    EXPECT_EQ(ap::compensatorPhase(p, 48000.0, 0.7), 0.0);

    const AllpassSection a{0.8, 700.0, +1};
    AllpassSection b = a;
    b.direction = -1;
    for (double w : sweep()) {
        PhaseParams pa, pb;
        pa.sections = {a};
        pb.sections = {b};
        // Exact equality holds only if direction enters as a pure sign on the same computed phase.
        EXPECT_EQ(ap::compensatorPhase(pb, 48000.0, w), -ap::compensatorPhase(pa, 48000.0, w));
    }
}

// A mixed-direction chain's impulse response (origin at the impulse) has the
// compensator's phase without its bulk shift, which the chain leaves to the caller.
TEST(AllpassChain, ResponseMatchesCompensatorPhase) {
    PhaseParams p;
    p.enabled = true;
    p.bulkShift = 5;
    p.sections = {{0.9, 300.0, +1}, {0.6, 2500.0, -1}, {0.95, 9000.0, +1}, {0.3, 17000.0, -1}};
    const double fs = 48000.0;
    const size_t centre = 8192;
    std::vector<float> h = impulse(2 * centre, centre);
    ap::processChain(h, p, fs);
    for (double w : sweep()) {
        const std::complex<double> H = dftAt(h, static_cast<long long>(centre), w);
        EXPECT_NEAR(std::abs(H), 1.0, 1e-5);
        // The shift of 5 is taken out of the prediction; a chain that applied it itself would be
        // off by 5w here.
        const double expected = ap::compensatorPhase(p, fs, w) - p.bulkShift * w;
        EXPECT_NEAR(wrap(std::arg(H) - expected), 0.0, 1e-5) << "omega " << w;
    }
}

TEST(AllpassChain, EmptyChainAndUnusableRateLeaveDataUnchanged) {
    const std::vector<float> x = vt::testing::whiteNoise(1000, 11);
    PhaseParams p;
    p.enabled = true;
    p.bulkShift = 7;
    std::vector<float> y = x;
    // With no sections, even an enabled chain with a shift of 7 must return the input bit for bit.
    ap::processChain(y, p, 48000.0);
    EXPECT_EQ(y, x);
    p.enabled = false;
    ap::processChain(y, p, 48000.0);
    EXPECT_EQ(y, x);

    // A zero rate would make every angle infinite and every sample NaN.
    p.sections = {{0.5, 1000.0, 1}};
    ap::processChain(y, p, 0.0);
    EXPECT_EQ(y, x);
    ap::processSection(y, 0.5, std::nan(""), 1);
    EXPECT_EQ(y, x);
}

TEST(AllpassChain, EqualsItsSectionsRunOneAfterAnother) {
    // Runs of one direction longer than any grouping, direction changes, a section with a
    // NaN corner (skipped), radii beyond the limit and at zero.
    const double fs = 44100.0;
    PhaseParams p;
    p.enabled = true;
    p.sections = {{0.9, 200.0, 1},  {0.5, 3000.0, 1},  {0.98, 60.0, 1},         {1.5, 900.0, 1},   {0.7, 5000.0, 1},
                  {0.0, 100.0, -1}, {0.95, 400.0, -1}, {0.6, std::nan(""), -1}, {0.8, 12000.0, 1}, {0.3, 700.0, -1}};
    const std::vector<float> x = vt::testing::whiteNoise(5000, 12, 0.5f);
    // Each prefix of the list is tried, so a chain ends at every position within a run of equal
    // direction. Results must match bit for bit: sections may be grouped for speed, but neither
    // their order nor their rounding may change.
    for (std::size_t count = 1; count <= p.sections.size(); ++count) {
        PhaseParams q = p;
        q.sections.resize(count);
        std::vector<float> expected = x, y = x;
        for (const AllpassSection& s : q.sections)
            ap::processSection(expected, s.r, ap::poleAngle(s.fcHz, fs), s.direction);
        ap::processChain(y, q, fs);
        ASSERT_EQ(y, expected) << count << " sections";
    }
}

// At radius zero the pole angle (0.4 here) no longer matters and the section is a pure shift,
// later for +1 and earlier for -1. Samples pushed past an end are lost and zeros come in at the
// other.
TEST(AllpassFilter, ZeroRadiusShiftsByTwo) {
    const std::vector<float> x = vt::testing::whiteNoise(64, 3);
    std::vector<float> fwd = x, bwd = x;
    ap::processSection(fwd, 0.0, 0.4, +1);
    ap::processSection(bwd, 0.0, 0.4, -1);
    for (size_t n = 0; n < x.size(); ++n) {
        EXPECT_EQ(fwd[n], n >= 2 ? x[n - 2] : 0.0f) << n;
        EXPECT_EQ(bwd[n], n + 2 < x.size() ? x[n + 2] : 0.0f) << n;
    }
}

TEST(AllpassFilter, RadiusIsClamped) {
    const std::vector<float> x = vt::testing::whiteNoise(3000, 5);
    struct Row {
        double given, effective;
    };
    // A pole radius of 1 or more would keep the recursion from decaying. NaN needs its own row
    // because it fails every ordered comparison, so a plain min/max clamp may let it through.
    for (const Row row : {Row{1.5, 0.98}, Row{-0.2, 0.0}, Row{std::nan(""), 0.0}}) {
        for (int dir : {+1, -1}) {
            std::vector<float> a = x, b = x;
            ap::processSection(a, row.given, 1.3, dir);
            ap::processSection(b, row.effective, 1.3, dir);
            EXPECT_EQ(a, b) << "r " << row.given << " direction " << dir;
        }
    }
}

TEST(AllpassFilter, ForwardThenBackwardCancels) {
    const std::vector<float> x = vt::testing::whiteNoise(20000, 7);
    for (double r : {0.5, 0.9, 0.98}) {
        std::vector<float> y = x;
        ap::processSection(y, r, 0.2, +1);
        ap::processSection(y, r, 0.2, -1);
        double worst = 0.0;
        // The forward pass loses its tail at the buffer's end, so the backward pass starts without
        // it and errs there. That error fades by about r per sample, and 0.98^2500 is negligible;
        // the same margin is skipped at the start.
        for (size_t n = 2500; n < x.size() - 2500; ++n) worst = std::max(worst, std::fabs(double(y[n]) - x[n]));
        EXPECT_LT(worst, 1e-5) << "r " << r;
    }
}

TEST(AllpassFilter, EmptyBufferIsFine) {
    std::vector<float> empty;
    ap::processSection(empty, 0.5, 0.3, -1);
    // The pointer-and-length form must accept a null pointer when the length is 0.
    ap::processSection(nullptr, 0, 0.5, 0.3, 1);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
