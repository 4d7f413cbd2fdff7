// Fitting of an all-pass compensator (whole-sample bulk shift plus second-order sections)
// to the measured phase of a cross-spectrum estimate, by weighted non-linear least squares
// (Levenberg-Marquardt with an analytic Jacobian). Misfits are those of vt::weightedError.
// Deterministic: a pure function of its input, single-threaded, no shared state; allocates
// its working vectors (analysis threads only, never the audio thread).
#pragma once

#include <cmath>
#include <vector>

#include "model/alignment_model.h"
#include "phase/spectral_estimate.h"

namespace vt {

struct PhaseFit {
    PhaseParams params;        // enabled when a fit was made
    double errorBefore = 0.0;  // misfit with no compensator
    double errorAfter = 0.0;   // misfit of params
};

// Section counts the fit accepts; the direction search enumerates 2^N patterns.
inline constexpr int kMinAllpassSections = 1;
inline constexpr int kMaxAllpassSections = 30;

// Search over section directions and bulk shifts, then refinement of the best candidates.
// A count outside kMinAllpassSections..kMaxAllpassSections is refused: no fit, a disabled
// compensator with errorAfter = errorBefore (2^N patterns make larger counts unsearchable).
PhaseFit fitPhaseStatic(const SpectralEstimate& est, int numSections);

// The same search for a caller that can use only a misfit below `mustBeat`: solver runs
// whose rate of improvement, projected with a margin, leaves them above it are given up,
// and when every refinement is, the result is the refused one (disabled, errorAfter =
// errorBefore). A fit that ends above the bound anyway is returned as usual. A NaN or
// infinite bound gives up nothing beyond what the plain search does.
PhaseFit fitPhaseStatic(const SpectralEstimate& est, int numSections, double mustBeat);

// Refines `prior` (same directions and bulk shift) while pulling its parameters towards
// their starting values with weight lambda * totalWeight. A prior with more than
// kMaxAllpassSections sections is returned unchanged.
PhaseFit fitPhaseSmoothed(const SpectralEstimate& est, const PhaseParams& prior, double lambda);

// The building blocks of the fit, exposed so that the solver can be checked on its own.
namespace phasefit {

// Parameters: two logit coordinates per section, rho (r = 0.98 sigma(rho)) then kappa
// (fcHz = exp(ln loHz + span sigma(kappa))), kept within +-kParamLimit by the solver.
inline constexpr double kParamLimit = 12.0;
inline constexpr double kStepLimit = 2.0;

struct Row {
    double sqrt2w = 0.0;  // sqrt(2 w)
    double cosW = 0.0, sinW = 0.0, cos2W = 0.0, sin2W = 0.0;
    double omega = 0.0;
    double phase = 0.0;
};

struct Problem {
    int sections = 0;
    double sampleRate = 0.0;
    double lnLo = 0.0;
    double lnSpan = 0.0;
    std::vector<Row> rows;
    std::vector<int> directions;  // one per section, +1 or -1
    int bulkShift = 0;
    std::vector<double> prior;  // empty, or 2 * sections values
    double priorWeight = 0.0;   // lambda_p

    int parameterCount() const { return 2 * sections; }
    int residualCount() const;
};

// Rows from the weighted bins; grouping > 0 merges bins into that many log-frequency groups.
Problem buildProblem(const SpectralEstimate& est, int sections, int grouping);

// Sum of squared residuals at x; fills residuals and the row-major Jacobian
// (residualCount x parameterCount) when they are not null.
double evaluate(const Problem& problem, const std::vector<double>& x, std::vector<double>* residuals,
                std::vector<double>* jacobian);

// Minimises the cost from x (updated in place to the last accepted point); returns the final cost.
double levenbergMarquardt(const Problem& problem, std::vector<double>& x, int maxIterations);

// When a run may stop early: from iteration `from` on, once its cost is above
// (1 + gap) * target and, less `factor` times its mean improvement over the last `window`
// iterations for each iteration left, still above `target`. The searches keep only runs
// that end below some cost; most runs stay far above it and improve ever more slowly,
// and would otherwise use their whole budget.
struct GiveUp {
    double target = HUGE_VAL;
    int from = 0;
    int window = 1;
    double factor = 1.0;
    double gap = 0.0;
};

struct LmRun {
    double cost = 0.0;
    bool gaveUp = false;  // stopped by the GiveUp rule; x holds the last accepted point
};

// levenbergMarquardt with an optional give-up rule (null: none, the same run).
LmRun levenbergMarquardtRun(const Problem& problem, std::vector<double>& x, int maxIterations, const GiveUp* giveUp);

// The compensator a parameter vector stands for.
PhaseParams toParams(const Problem& problem, const std::vector<double>& x);

// A misfit before the fit (mean 1 - cos of the phase error) from which whole samples of
// delay are likely left over: 0.08 is an error of about 23 degrees over the band. Below it
// the bulk-shift search stays within a few samples of 0.
inline constexpr double kLeftoverDelayMisfit = 0.08;

// Centre of the bulk-shift search: the whole-sample delay that best explains the phase of
// the coherent bins at or above 2.5 kHz when e0 >= kLeftoverDelayMisfit and at least four
// exist, else 0.
int bulkShiftCentre(const SpectralEstimate& est, double e0);

}  // namespace phasefit
}  // namespace vt
