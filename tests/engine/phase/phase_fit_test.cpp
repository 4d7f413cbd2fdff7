// Fitting all-pass compensators to measured phase: the residual model and its
// Jacobian, the solver's limits, the shift scan and search, and the smoothed refit.
// Estimates are made from known compensators, so the right answer is known exactly.
#include "phase/phase_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "modelled_estimate.h"
#include "phase/allpass.h"

namespace vt {
namespace {

namespace pf = phasefit;
constexpr double kPi = std::numbers::pi;
constexpr double kRate = 48000;

SpectralEstimate modelled(const PhaseParams& truth, int step = 1) { return testing::modelledEstimate(truth, step); }
PhaseParams delayOf(int samples) { return testing::pureDelay(samples); }
PhaseParams cascade() { return testing::knownCascade(); }
double wrap(double a) { return testing::wrapPhase(a); }

// Returns the largest phase gap in radians over all bins, whatever their weight. The difference is
// wrapped first, so a gap of whole turns counts as none. An estimate without bins gives 0.
double maxPhaseDifference(const SpectralEstimate& est, const PhaseParams& p) {
    double worst = 0.0;
    for (size_t i = 0; i < est.omega.size(); ++i)
        worst = std::max(worst, std::abs(wrap(est.phase[i] - allpass::compensatorPhase(p, kRate, est.omega[i]))));
    return worst;
}

// The fixed seed makes the draw repeatable with one standard library. The standard does not
// prescribe the algorithm of uniform_real_distribution, so another library may give other values,
// and checks built on these vectors must not depend on particular numbers.
std::vector<double> randomVector(int n, unsigned seed, double spread) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-spread, spread);
    std::vector<double> x(static_cast<size_t>(n));
    for (double& v : x) v = d(gen);
    return x;
}

// Compares each Jacobian entry with a central difference of the residuals, once with ungrouped and
// once with grouped rows. Three sections make six parameters, two per section.
TEST(PhaseFitProblem, AnalyticJacobianMatchesFiniteDifferences) {
    const SpectralEstimate est = modelled(cascade(), 5);
    for (int grouping : {0, 112}) {
        pf::Problem p = pf::buildProblem(est, 3, grouping);
        p.directions = {1, -1, 1};
        p.bulkShift = -3;
        // Setting a prior adds one residual per parameter, so the pull's derivatives are checked
        // as well. That is where the extra 6 in residualCount() comes from.
        p.prior = randomVector(6, 3, 1.0);
        p.priorWeight = 0.7;
        const std::vector<double> x = randomVector(6, 11 + grouping, 2.5);
        std::vector<double> res, jac;
        const double cost = pf::evaluate(p, x, &res, &jac);
        ASSERT_EQ(res.size(), static_cast<size_t>(p.residualCount()));
        ASSERT_EQ(p.residualCount(), static_cast<int>(p.rows.size()) + 6);
        // The cost is the plain sum of squared residuals, with no factor of one half and with the
        // prior's residuals included.
        double sumSq = 0.0;
        for (double r : res) sumSq += r * r;
        EXPECT_NEAR(cost, sumSq, 1e-12 * std::max(1.0, cost));
        for (int j = 0; j < 6; ++j) {
            // With a central difference the truncation error shrinks with h squared, while
            // rounding error grows as 1/h. At 1e-6 both stay far below the tolerance used here.
            const double h = 1e-6;
            std::vector<double> up = x, down = x;
            up[static_cast<size_t>(j)] += h;
            down[static_cast<size_t>(j)] -= h;
            std::vector<double> ru, rd;
            pf::evaluate(p, up, &ru, nullptr);
            pf::evaluate(p, down, &rd, nullptr);
            for (size_t i = 0; i < res.size(); ++i) {
                const double numeric = (ru[i] - rd[i]) / (2 * h);
                // The Jacobian is stored row by row: the derivative of residual i by parameter j
                // sits at i * 6 + j.
                EXPECT_NEAR(jac[i * 6 + static_cast<size_t>(j)], numeric, 1e-6 + 1e-5 * std::abs(numeric))
                    << "row " << i << " parameter " << j << " grouping " << grouping;
            }
        }
    }
}

TEST(PhaseFitProblem, RowsKeepTheWeightAndGroupsMergeIntoTheirFirstBin) {
    const SpectralEstimate est = modelled(cascade());
    const pf::Problem fine = pf::buildProblem(est, 2, 0);
    const pf::Problem coarse = pf::buildProblem(est, 2, 112);
    ASSERT_EQ(fine.rows.size(), est.omega.size());
    // The grouping value is an upper limit on the number of rows. The lower bound of 80 catches
    // grouping that merges far more than it has to.
    EXPECT_LE(coarse.rows.size(), 112u);
    EXPECT_GT(coarse.rows.size(), 80u);
    for (const pf::Problem* p : {&fine, &coarse}) {
        double total = 0.0;
        // The squares must sum to twice the total weight for either grouping. Two bins of weight 1
        // and 3 add 8 to the sum whether they make two rows or are merged into one.
        for (const auto& row : p->rows) total += row.sqrt2w * row.sqrt2w;
        EXPECT_NEAR(total, 2.0 * est.totalWeight, 1e-9);
    }
    // Every coarse row sits on a bin of the estimate with that bin's phase, in ascending order.
    for (size_t r = 0; r < coarse.rows.size(); ++r) {
        // The search compares doubles exactly, so it succeeds only while a row copies its bin's
        // frequency unchanged. A row placed at an average of its group would not be found.
        const auto it = std::find(est.omega.begin(), est.omega.end(), coarse.rows[r].omega);
        ASSERT_NE(it, est.omega.end());
        EXPECT_EQ(coarse.rows[r].phase, est.phase[static_cast<size_t>(it - est.omega.begin())]);
        if (r > 0) {
            EXPECT_GT(coarse.rows[r].omega, coarse.rows[r - 1].omega);
        }
    }
    // Bins without weight make no rows.
    SpectralEstimate sparse = est;
    // Zeroing the even indices leaves the odd ones, which is size / 2 rounded down: of five bins,
    // 1 and 3 remain. totalWeight is left stale, and only the row count is checked.
    for (size_t i = 0; i < sparse.weight.size(); i += 2) sparse.weight[i] = 0.0;
    EXPECT_EQ(pf::buildProblem(sparse, 2, 0).rows.size(), est.weight.size() / 2);
}

TEST(PhaseFitProblem, MisfitIgnoresWholeTurns) {
    const PhaseParams truth = cascade();
    SpectralEstimate est = modelled(truth);
    pf::Problem p = pf::buildProblem(est, 2, 0);
    // Directions and bulk shift are fixed settings of the problem, not entries of x. They have to
    // match the true cascade, in the order of its sections, or the cost at x would not vanish.
    p.directions = {-1, 1};
    p.bulkShift = 2;
    // The parameters that stand for the true sections.
    const std::vector<double> x = {std::log((0.7 / 0.98) / (1 - 0.7 / 0.98)),
                                   std::log(((std::log(300.0) - std::log(80.0)) / std::log(18000.0 / 80.0)) /
                                            (1 - (std::log(300.0) - std::log(80.0)) / std::log(18000.0 / 80.0))),
                                   std::log((0.55 / 0.98) / (1 - 0.55 / 0.98)),
                                   std::log(((std::log(2500.0) - std::log(80.0)) / std::log(18000.0 / 80.0)) /
                                            (1 - (std::log(2500.0) - std::log(80.0)) / std::log(18000.0 / 80.0)))};
    // As a worked value, the first entry of x is log(0.714 / 0.286) = 0.916, which maps back to r
    // = 0.98 / (1 + exp(-0.916)) = 0.7. The second entry does the same for the section's position
    // between 80 Hz and 18 kHz on a logarithmic scale.
    std::vector<double> res;
    EXPECT_LT(pf::evaluate(p, x, &res, nullptr), 1e-20);
    // Measured phases off by whole turns: every residual stays at zero.
    for (size_t i = 0; i < est.phase.size(); ++i) est.phase[i] += 2 * kPi * static_cast<double>(i % 5) - 4 * kPi;
    // The rows carry the phase values, so a second problem is built from the turned estimate while
    // p keeps the unturned ones for comparison. The turns run from -2 at i = 0 to +2 at i = 4 and
    // then repeat.
    pf::Problem turned = pf::buildProblem(est, 2, 0);
    turned.directions = p.directions;
    turned.bulkShift = p.bulkShift;
    std::vector<double> resTurned;
    // The limit is looser than for the unturned phases because adding multiples of 2 pi rounds
    // away some low-order digits.
    EXPECT_LT(pf::evaluate(turned, x, &resTurned, nullptr), 1e-18);
    for (double r : resTurned) EXPECT_LT(std::abs(r), 1e-9);
    // Away from the truth the cost is the same with or without the turns.
    const std::vector<double> off = randomVector(4, 5, 2.0);
    EXPECT_NEAR(pf::evaluate(p, off, nullptr, nullptr), pf::evaluate(turned, off, nullptr, nullptr), 1e-9);
}

TEST(LevenbergMarquardt, StepsAreLimitedToTwoAndParametersToTwelve) {
    // A pole right at the largest radius the model allows: the solver wants rho beyond
    // every limit and must stop at +12, in steps of at most 2.
    PhaseParams truth;
    truth.enabled = true;
    truth.sections = {{0.98, 1000.0, 1}};
    const SpectralEstimate est = modelled(truth);
    pf::Problem p = pf::buildProblem(est, 1, 0);
    // Position of 1000 Hz on the logarithmic scale from 80 Hz to 18 kHz: log(12.5) / log(225) =
    // 0.466. Its logit, about -0.135, is the frequency parameter, so the solver starts at the true
    // frequency and only the radius has far to go.
    const double at = (std::log(1000.0) - std::log(80.0)) / std::log(18000.0 / 80.0);
    // A start of -6 means r = 0.98 / (1 + exp(6)), about 0.0024. The way to +12 is 18 units long,
    // which takes at least nine full steps of 2.
    std::vector<double> x = {-6.0, std::log(at / (1 - at))};
    double previousCost = pf::evaluate(p, x, nullptr, nullptr);
    bool sawFullStep = false;
    for (int step = 0; step < 40; ++step) {
        const std::vector<double> before = x;
        // One iteration per call lets the loop compare x before and after each single step.
        const double cost = pf::levenbergMarquardt(p, x, 1);
        // Equality is allowed because once the parameter rests on its limit an iteration may find
        // nothing better and return the same cost.
        EXPECT_LE(cost, previousCost);
        previousCost = cost;
        for (size_t j = 0; j < x.size(); ++j) {
            EXPECT_LE(std::abs(x[j] - before[j]), 2.0 + 1e-12) << "step " << step;
            EXPECT_LE(std::abs(x[j]), 12.0);
            // Without a step of exactly 2 the upper bound above would also pass for a solver that
            // merely takes short steps. This shows that the limit really acts.
            sawFullStep |= std::abs(std::abs(x[j] - before[j]) - 2.0) < 1e-12;
        }
    }
    EXPECT_TRUE(sawFullStep);
    // Exact equality holds because the limit sets the value to 12 itself rather than letting it
    // approach 12.
    EXPECT_EQ(x[0], 12.0);
    // At the limit r is about 0.979994, so the radius stays strictly below 0.98.
    EXPECT_NEAR(pf::toParams(p, x).sections[0].r, 0.98 / (1 + std::exp(-12.0)), 1e-15);
}

TEST(LevenbergMarquardt, NeverAcceptsAWorseCostAndStopsWithoutIterations) {
    const SpectralEstimate est = modelled(cascade(), 3);
    pf::Problem p = pf::buildProblem(est, 2, 0);
    p.directions = {-1, 1};
    p.bulkShift = 2;
    // Zeros are the middle of both ranges: r = 0.49 and a frequency of sqrt(80 * 18000) = 1200 Hz
    // for both sections. Only their directions tell them apart at the start.
    std::vector<double> x = {0.0, 0.0, 0.0, 0.0};
    const double start = pf::evaluate(p, x, nullptr, nullptr);
    std::vector<double> unchanged = x;
    // With no iterations allowed the solver still evaluates the start and returns that cost,
    // leaving the parameters as they were.
    EXPECT_EQ(pf::levenbergMarquardt(p, unchanged, 0), start);
    EXPECT_EQ(unchanged, x);
    const double fitted = pf::levenbergMarquardt(p, x, 200);
    EXPECT_LT(fitted, start);
    EXPECT_NEAR(fitted, pf::evaluate(p, x, nullptr, nullptr), 1e-15);
    // A malformed parameter vector is no problem to solve.
    std::vector<double> wrong = {0.0};
    // Two sections need four parameters. A vector of another length yields NaN instead of a cost
    // and is not resized.
    EXPECT_TRUE(std::isnan(pf::levenbergMarquardt(p, wrong, 10)));
    EXPECT_EQ(wrong.size(), 1u);
}

// One solver iteration is the damped Gauss-Newton step of evaluate()'s Jacobian, for
// parameter counts that do not fill whole registers and rows that do not fill whole blocks.
TEST(LevenbergMarquardt, FirstStepIsTheDampedGaussNewtonStep) {
    const SpectralEstimate est = modelled(cascade(), 3);
    for (int sections : {1, 3, 5}) {
        for (int grouping : {0, 37}) {
            pf::Problem p = pf::buildProblem(est, sections, grouping);
            // The directions alternate 1, -1, 1 and so on. They need not match the cascade, since
            // only one step is compared and not the quality of the fit.
            for (int k = 0; k < sections; ++k) p.directions[static_cast<size_t>(k)] = k % 2 ? -1 : 1;
            p.bulkShift = 1;
            const int np = p.parameterCount();
            // The start lies within 0.3 of zero, so a step of at most 2 ends within 2.3. The limit
            // of 12 on parameters therefore cannot act, and the expected point below leaves it
            // out.
            const std::vector<double> x0 = randomVector(np, 5 + static_cast<unsigned>(sections), 0.3);
            std::vector<double> res, jac;
            const double cost0 = pf::evaluate(p, x0, &res, &jac);
            // (J'J + lambda diag(J'J)) d = -J'r by elimination, lambda rising from 0.01 by
            // fours until the step lowers the cost: the solver's trials.
            std::vector<double> normal(static_cast<size_t>(np * (np + 1)), 0.0);
            // Sums J'J into the first np columns and -J'r into the last one, giving one augmented
            // matrix for the elimination. No prior is set in this problem, so the sum runs over
            // the data rows only.
            for (size_t i = 0; i < p.rows.size(); ++i)
                for (int r = 0; r < np; ++r) {
                    const double jr = jac[i * static_cast<size_t>(np) + static_cast<size_t>(r)];
                    double* row = normal.data() + r * (np + 1);
                    for (int col = 0; col < np; ++col) row[col] += jr * jac[i * static_cast<size_t>(np) + col];
                    row[np] -= jr * res[i];
                }
            std::vector<double> expected;
            double lambda = 0.01;
            // Eight trials take lambda from 0.01 up to 0.01 * 4^7 = 163.84. Larger values shorten
            // the step and turn it towards the scaled gradient.
            for (int trial = 0; trial < 8; ++trial, lambda *= 4.0) {
                // Elimination overwrites the matrix, so every trial works on a fresh copy of the
                // undamped one.
                std::vector<double> a = normal;
                const auto at = [&](int r, int col) -> double& { return a[static_cast<size_t>(r * (np + 1) + col)]; };
                // Only the diagonal is scaled. The right-hand side in column np stays as it is.
                for (int r = 0; r < np; ++r) at(r, r) *= 1.0 + lambda;
                // No pivoting is needed: J'J with its diagonal raised is symmetric positive
                // definite as long as no parameter's column of the Jacobian is all zero, so the
                // pivots stay positive.
                for (int col = 0; col < np; ++col)
                    for (int r = col + 1; r < np; ++r) {
                        // The factor has to be taken before the row update, whose first pass at q
                        // = col overwrites at(r, col).
                        const double f = at(r, col) / at(col, col);
                        for (int q = col; q <= np; ++q) at(r, q) -= f * at(col, q);
                    }
                std::vector<double> step(static_cast<size_t>(np));
                // Back substitution runs from the last row up, because each unknown needs those
                // after it.
                for (int r = np - 1; r >= 0; --r) {
                    double v = at(r, np);
                    for (int q = r + 1; q < np; ++q) v -= at(r, q) * step[static_cast<size_t>(q)];
                    step[static_cast<size_t>(r)] = v / at(r, r);
                }
                // Each trial starts again from x0, so rejected steps do not add up. Clamping is
                // applied to each component on its own, which can change the direction of the
                // step.
                expected = x0;
                for (int j = 0; j < np; ++j)
                    expected[static_cast<size_t>(j)] +=
                        std::clamp(step[static_cast<size_t>(j)], -pf::kStepLimit, pf::kStepLimit);
                // The first trial that lowers the cost is taken, even if a larger lambda would
                // lower it further.
                if (pf::evaluate(p, expected, nullptr, nullptr) < cost0) break;
            }
            std::vector<double> x = x0;
            const double cost1 = pf::levenbergMarquardt(p, x, 1);
            // A solver that rejected all its trials would stay at x0, and comparing parameters
            // would then say nothing about the step.
            ASSERT_LT(cost1, cost0) << sections << " sections, grouping " << grouping;
            // The returned cost must equal evaluate() at the returned point bit for bit, so both
            // have to add the rows up in the same way.
            EXPECT_EQ(cost1, pf::evaluate(p, x, nullptr, nullptr));
            for (int j = 0; j < np; ++j)
                EXPECT_NEAR(x[static_cast<size_t>(j)], expected[static_cast<size_t>(j)],
                            1e-9 * std::max(1.0, std::abs(expected[static_cast<size_t>(j)])))
                    << "parameter " << j << ", " << sections << " sections, " << p.rows.size() << " rows";
        }
    }
}

TEST(LevenbergMarquardt, GivesUpOnlyOnRunsProjectedToEndAboveTheTarget) {
    const SpectralEstimate est = modelled(cascade(), 3);
    pf::Problem p = pf::buildProblem(est, 2, 0);
    p.directions = {-1, 1};
    p.bulkShift = 2;
    const std::vector<double> start = {0.0, 0.0, 0.0, 0.0};
    std::vector<double> plain = start;
    const double plainCost = pf::levenbergMarquardt(p, plain, 60);

    std::vector<double> three = start;
    // Three iterations without a rule give the exact state in which the abandoned run further down
    // must end.
    const double afterThree = pf::levenbergMarquardt(p, three, 3);
    // The run must still have ground to gain after three iterations. Otherwise stopping there
    // could not be told from running to the end.
    ASSERT_GT(afterThree, plainCost);

    // No rule, a target the run starts below, one below its end that the projection of its
    // improvement could still reach, or one it stays within the gap of: the very same run,
    // bit for bit.
    const double startCost = pf::evaluate(p, start, nullptr, nullptr);
    // The target is twice the starting cost. As accepted steps only lower the cost, the run is
    // below its target from the start.
    const pf::GiveUp reachable{2.0 * startCost, 1, 1, 1.0, 0.0};
    // The target is half of what the full run reaches, so it is never met. The factor of 1e12
    // stretches the projected improvement so far that the run still counts as able to get there.
    const pf::GiveUp hopeful{0.5 * plainCost, 1, 1, 1e12, 0.0};
    // After three iterations the cost is 1.2 times this target, 20 percent above it and inside the
    // gap of 0.5. With a projection factor of 0, only the gap keeps this run alive.
    const pf::GiveUp close{afterThree / 1.2, 3, 2, 0.0, 0.5};
    // The cast gives the braced list a single element type. A bare nullptr next to pointers would
    // leave the type of the list undeducible.
    for (const pf::GiveUp* rule : {static_cast<const pf::GiveUp*>(nullptr), &reachable, &hopeful, &close}) {
        std::vector<double> x = start;
        const pf::LmRun run = pf::levenbergMarquardtRun(p, x, 60, rule);
        EXPECT_FALSE(run.gaveUp);
        EXPECT_EQ(run.cost, plainCost);
        EXPECT_EQ(x, plain);
    }

    // A target below zero is out of reach: the run stops at `from`, holding its last
    // accepted point, above where the whole run would have ended.
    const pf::GiveUp unreachable{-1.0, 3, 2, 0.0, 0.5};
    std::vector<double> x = start;
    const pf::LmRun run = pf::levenbergMarquardtRun(p, x, 60, &unreachable);
    EXPECT_TRUE(run.gaveUp);
    EXPECT_EQ(run.cost, pf::evaluate(p, x, nullptr, nullptr));
    // Exact equality shows that a rule only decides when to stop and does not alter the steps
    // taken before that.
    EXPECT_EQ(run.cost, afterThree);
    EXPECT_EQ(x, three);
}

TEST(ShiftScan, FindsWholeSampleDelaysWhenTheMisfitIsLarge) {
    for (int d : {3, -5, 12, 0}) {
        const SpectralEstimate est = modelled(delayOf(d));
        // The misfit threshold is inclusive: 0.08 starts the scan, while anything below it returns
        // 0 whatever the delay.
        EXPECT_EQ(pf::bulkShiftCentre(est, 0.08), d);
        EXPECT_EQ(pf::bulkShiftCentre(est, 0.0799), 0);  // small misfit: no scan
    }
    // Fewer than four weighted bins from 2.5 kHz on: no scan either.
    SpectralEstimate few = modelled(delayOf(4));
    int kept = 0;
    // The counter advances only for bins from 2.5 kHz up, because the frequency test comes first.
    // The first three such bins keep their weight, the later ones lose it, and lower bins are
    // untouched.
    for (size_t i = 0; i < few.weight.size(); ++i)
        if (few.freqHz[i] >= 2500 && kept++ >= 3) few.weight[i] = 0.0;
    EXPECT_EQ(pf::bulkShiftCentre(few, 1.0), 0);
    // Giving the last bin a tiny weight makes a fourth usable bin. The condition counts bins with
    // weight and not how much weight they carry.
    few.weight[few.weight.size() - 1] = 1e-3;
    EXPECT_EQ(pf::bulkShiftCentre(few, 1.0), 4);
}

TEST(FitPhaseStatic, PureDelayIsTakenUpByTheBulkShift) {
    const SpectralEstimate est = modelled(delayOf(3));
    const PhaseFit fit = fitPhaseStatic(est, 4);
    // Confirms that the misfit is large enough for the shift scan to run. Below 0.08 a shift of 3
    // would not come from the scan.
    EXPECT_GE(fit.errorBefore, 0.08);
    ASSERT_TRUE(fit.params.enabled);
    EXPECT_EQ(fit.params.bulkShift, 3);
    EXPECT_LT(fit.errorAfter, 1e-4);
    EXPECT_NEAR(fit.errorAfter, weightedError(est, fit.params), 1e-9);
    ASSERT_EQ(fit.params.sections.size(), 4u);
    for (const AllpassSection& s : fit.params.sections) {
        EXPECT_TRUE(s.direction == 1 || s.direction == -1);
        // The bounds on r are strict because the mapping 0.98 / (1 + exp(-x)) with x limited to 12
        // either way reaches neither 0 nor 0.98.
        EXPECT_GT(s.r, 0.0);
        EXPECT_LT(s.r, 0.98);
        EXPECT_GE(s.fcHz, 80.0);
        EXPECT_LE(s.fcHz, 18000.0);
    }
}

TEST(FitPhaseStatic, RecoversAKnownCascade) {
    const PhaseParams truth = cascade();
    const SpectralEstimate est = modelled(truth);
    const PhaseFit fit = fitPhaseStatic(est, 2);
    EXPECT_NEAR(fit.errorBefore, weightedError(est, PhaseParams{}), 1e-12);
    ASSERT_TRUE(fit.params.enabled);
    EXPECT_LT(fit.errorAfter, 1e-3 * fit.errorBefore);
    // The weighted misfit can hide a poor match in a few light bins, so the worst bin is checked
    // too. Section parameters are not compared, only the phase they produce.
    EXPECT_LT(maxPhaseDifference(est, fit.params), 0.1);
    EXPECT_NEAR(fit.errorAfter, weightedError(est, fit.params), 1e-9);
}

TEST(FitPhaseStatic, SmallMisfitSearchesOnlyNearZeroShift) {
    PhaseParams gentle;
    gentle.enabled = true;
    gentle.sections = {{0.3, 6000.0, 1}};
    gentle.bulkShift = 2;  // with the section's -2 omega this is nearly flat
    const SpectralEstimate est = modelled(gentle);
    const double e0 = weightedError(est, PhaseParams{});
    ASSERT_GT(e0, 1e-3);
    // Below 0.08 the scan returns 0, so the candidates for the shift lie around zero.
    ASSERT_LT(e0, 0.08);
    for (int n : {1, 3}) {
        const PhaseFit fit = fitPhaseStatic(est, n);
        ASSERT_TRUE(fit.params.enabled);
        // The shift may reach 1 for one section and 2 for three. With one section the true shift
        // of 2 is out of range, which is why the fit is only asked to beat the uncorrected misfit.
        EXPECT_LE(std::abs(fit.params.bulkShift), std::min(n, 2)) << n;
        EXPECT_LT(fit.errorAfter, e0);
    }
}

TEST(FitPhaseStatic, RefusesWithoutWeightOrAValidSectionCount) {
    const SpectralEstimate est = modelled(cascade(), 7);
    SpectralEstimate unweighted = est;
    std::fill(unweighted.weight.begin(), unweighted.weight.end(), 0.0);
    // totalWeight is a stored sum that does not follow the weights, so it has to be cleared along
    // with them.
    unweighted.totalWeight = 0.0;
    const struct {
        const SpectralEstimate* est;
        int sections;
    } rows[] = {{&est, 0}, {&est, -1}, {&est, 31}, {&est, 1 << 20}, {&unweighted, 4}, {&unweighted, 30}};
    for (const auto& row : rows) {
        const PhaseFit fit = fitPhaseStatic(*row.est, row.sections);
        EXPECT_FALSE(fit.params.enabled) << row.sections;
        EXPECT_TRUE(fit.params.sections.empty());
        EXPECT_EQ(fit.params.bulkShift, 0);
        // A refused fit reports the uncorrected misfit both before and after, so callers can
        // compare errors without checking enabled first.
        EXPECT_EQ(fit.errorAfter, fit.errorBefore);
        EXPECT_EQ(fit.errorBefore, weightedError(*row.est, PhaseParams{}));
    }
}

TEST(FitPhaseStatic, BoundChangesNothingItDoesNotRuleOut) {
    const SpectralEstimate est = modelled(cascade(), 2);
    const PhaseFit plain = fitPhaseStatic(est, 2);
    ASSERT_TRUE(plain.params.enabled);
    // No bound, or one far above the fit's misfit: the same fit, bit for bit.
    for (double bound : {HUGE_VAL, std::nan(""), 1e3 * plain.errorAfter, plain.errorBefore}) {
        // NaN counts as no bound, like infinity. A bound that rules nothing out must not disturb
        // the search, hence the exact comparisons with the plain fit.
        const PhaseFit fit = fitPhaseStatic(est, 2, bound);
        ASSERT_TRUE(fit.params.enabled) << bound;
        EXPECT_EQ(fit.errorAfter, plain.errorAfter) << bound;
        EXPECT_EQ(fit.params.bulkShift, plain.params.bulkShift);
        ASSERT_EQ(fit.params.sections.size(), plain.params.sections.size());
        for (size_t i = 0; i < fit.params.sections.size(); ++i) {
            EXPECT_EQ(fit.params.sections[i].r, plain.params.sections[i].r);
            EXPECT_EQ(fit.params.sections[i].fcHz, plain.params.sections[i].fcHz);
            EXPECT_EQ(fit.params.sections[i].direction, plain.params.sections[i].direction);
        }
    }
    // Phases no compensator explains keep every run crawling far above a bound of zero:
    // each is given up and the result is the refused one, where the plain search fits.
    SpectralEstimate scrambled = est;
    const std::vector<double> noise = randomVector(static_cast<int>(scrambled.phase.size()), 5, kPi);
    std::copy(noise.begin(), noise.end(), scrambled.phase.begin());
    // The unbounded search accepts a fit on the same scrambled phases, so the refusal below can
    // only come from the bound.
    ASSERT_TRUE(fitPhaseStatic(scrambled, 2).params.enabled);
    const PhaseFit refused = fitPhaseStatic(scrambled, 2, 0.0);
    EXPECT_FALSE(refused.params.enabled);
    EXPECT_TRUE(refused.params.sections.empty());
    EXPECT_EQ(refused.errorAfter, refused.errorBefore);
    EXPECT_EQ(refused.errorBefore, weightedError(scrambled, PhaseParams{}));
}

TEST(FitPhaseStatic, SameFitOnEveryRunAndThread) {
    const SpectralEstimate est = modelled(cascade(), 2);
    const PhaseFit first = fitPhaseStatic(est, 2);
    // The vector has its full size before any thread starts. Growing it later would move the
    // elements that the threads hold references to.
    std::vector<PhaseFit> fits(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the estimate is shared for reading.
    for (auto& f : fits) threads.emplace_back([&est, &f] { f = fitPhaseStatic(est, 2); });
    for (auto& t : threads) t.join();
    for (const PhaseFit& f : fits) {
        EXPECT_EQ(f.errorAfter, first.errorAfter);
        EXPECT_EQ(f.params.bulkShift, first.params.bulkShift);
        ASSERT_EQ(f.params.sections.size(), first.params.sections.size());
        for (size_t i = 0; i < f.params.sections.size(); ++i) {
            EXPECT_EQ(f.params.sections[i].r, first.params.sections[i].r);
            EXPECT_EQ(f.params.sections[i].fcHz, first.params.sections[i].fcHz);
            EXPECT_EQ(f.params.sections[i].direction, first.params.sections[i].direction);
        }
    }
}

TEST(FitPhaseSmoothed, RefinesAPriorAndKeepsItsShape) {
    const PhaseParams truth = cascade();
    const SpectralEstimate est = modelled(truth, 3);
    // The prior is the true cascade moved off its place: r from 0.7 to 0.6, and the frequencies
    // from 300 to 360 Hz and from 2500 to 2100 Hz. The second radius, shift and directions stay
    // true.
    PhaseParams prior = truth;
    prior.sections[0].r = 0.6;
    prior.sections[0].fcHz = 360.0;
    prior.sections[1].fcHz = 2100.0;
    const double priorMisfit = weightedError(est, prior);
    const PhaseFit fit = fitPhaseSmoothed(est, prior, 0.1);
    ASSERT_TRUE(fit.params.enabled);
    // The smoothed refit takes shift and directions from the prior and moves only radii and
    // frequencies, so a prior with a wrong direction would keep it.
    EXPECT_EQ(fit.params.bulkShift, prior.bulkShift);
    ASSERT_EQ(fit.params.sections.size(), 2u);
    EXPECT_EQ(fit.params.sections[0].direction, -1);
    EXPECT_EQ(fit.params.sections[1].direction, 1);
    EXPECT_LT(fit.errorAfter, 0.5 * priorMisfit);
    EXPECT_NEAR(fit.errorAfter, weightedError(est, fit.params), 1e-12);
    // errorBefore is the misfit with no compensator at all, not that of the prior.
    EXPECT_EQ(fit.errorBefore, weightedError(est, PhaseParams{}));
    // A heavy pull keeps the sections where they were.
    const PhaseFit held = fitPhaseSmoothed(est, prior, 1e6);
    // With a weight of 1e6 the prior's residuals outweigh the data, so any move away from the
    // prior costs more than the better match gains.
    EXPECT_NEAR(held.params.sections[0].fcHz, 360.0, 1.0);
    EXPECT_NEAR(held.params.sections[0].r, 0.6, 1e-3);
}

TEST(FitPhaseSmoothed, PriorWithoutUsableSectionsIsReturnedUnchanged) {
    const SpectralEstimate est = modelled(delayOf(3), 3);
    PhaseParams shiftOnly = delayOf(2);
    PhaseParams tooMany = delayOf(3);
    tooMany.sections.assign(31, AllpassSection{0.5, 1000.0, 1});
    PhaseParams disabled = cascade();
    disabled.enabled = false;
    disabled.sections.clear();
    // Covers an empty section list with a shift, one section more than the limit of 30, and a
    // disabled prior.
    for (const PhaseParams* prior : {&shiftOnly, &tooMany, &disabled}) {
        const PhaseFit fit = fitPhaseSmoothed(est, *prior, 0.1);
        EXPECT_EQ(fit.params.enabled, prior->enabled);
        EXPECT_EQ(fit.params.bulkShift, prior->bulkShift);
        EXPECT_EQ(fit.params.sections.size(), prior->sections.size());
        // Unlike a refused static fit, which reports the uncorrected misfit, the error here is
        // that of the prior being handed back.
        EXPECT_EQ(fit.errorAfter, weightedError(est, *prior));
    }
    // A disabled prior corrects nothing, so its misfit equals that of default parameters.
    EXPECT_EQ(fitPhaseSmoothed(est, disabled, 0.1).errorAfter, weightedError(est, PhaseParams{}));
}

}  // namespace
}  // namespace vt
