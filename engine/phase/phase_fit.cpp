#include "phase/phase_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/cpu_features.h"
#include "phase/allpass.h"

#if VT_X86_DISPATCH
#include <immintrin.h>
#endif

namespace vt {
namespace phasefit {
namespace {

using allpass::kMaxRadius;
constexpr double kInitialDamping = 0.01;
// Damped steps tried per iteration before the solver gives up. Eight rejections in a row raise the
// damping by 4^8 = 65536.
constexpr int kTrials = 8;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// logit of p clamped into (0, 1); a NaN counts as the lower limit.
double logitClamped(double p) {
    // The limits map to about -13.8 and +13.8, a little outside kParamLimit, so the first accepted
    // solver step brings such a value back to 12 in magnitude.
    if (!(p >= 1e-6)) p = 1e-6;
    if (p > 0.999999) p = 0.999999;
    return std::log(p / (1.0 - p));
}

// Solves a x = b in place (a row-major n x n, destroyed; b becomes x) by Gaussian
// elimination with partial pivoting. False when a pivot is numerically zero.
bool solve(std::vector<double>& a, std::vector<double>& b, int n) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        double best = std::abs(a[static_cast<size_t>(col * n + col)]);
        for (int row = col + 1; row < n; ++row) {
            const double v = std::abs(a[static_cast<size_t>(row * n + col)]);
            if (v > best) {
                best = v;
                pivot = row;
            }
        }
        // Written as a negated comparison so that a NaN on the diagonal fails as well: no v
        // compares greater than NaN, so it stays in best. On failure a and b are left partly
        // reduced and must be rebuilt before another attempt.
        if (!(best >= 1e-300)) return false;
        if (pivot != col) {
            for (int j = 0; j < n; ++j)
                std::swap(a[static_cast<size_t>(col * n + j)], a[static_cast<size_t>(pivot * n + j)]);
            std::swap(b[static_cast<size_t>(col)], b[static_cast<size_t>(pivot)]);
        }
        const double diag = a[static_cast<size_t>(col * n + col)];
        for (int row = col + 1; row < n; ++row) {
            const double factor = a[static_cast<size_t>(row * n + col)] / diag;
            if (factor == 0.0) continue;
            for (int j = col; j < n; ++j)
                a[static_cast<size_t>(row * n + j)] -= factor * a[static_cast<size_t>(col * n + j)];
            b[static_cast<size_t>(row)] -= factor * b[static_cast<size_t>(col)];
        }
    }
    // Back substitution reads only the diagonal and the entries right of it, so what elimination
    // left below the diagonal does not matter.
    for (int row = n - 1; row >= 0; --row) {
        double v = b[static_cast<size_t>(row)];
        for (int j = row + 1; j < n; ++j) v -= a[static_cast<size_t>(row * n + j)] * b[static_cast<size_t>(j)];
        b[static_cast<size_t>(row)] = v / a[static_cast<size_t>(row * n + row)];
    }
    return true;
}

// Per-section values of one evaluation, computed once and shared by all rows.
struct SectionState {
    // The last two are chain-rule factors: the derivative of the radius by rho and of the pole
    // angle by kappa. They turn derivatives in r and theta into derivatives in the solver's
    // coordinates.
    double r, cosT, sinT, drdRho, dthdKappa;
    int direction;
};

}  // namespace

// A prior adds one residual per parameter. evaluate places these after the data rows, so the two
// must agree on this count and order.
int Problem::residualCount() const { return static_cast<int>(rows.size()) + (prior.empty() ? 0 : parameterCount()); }

// Leaves bulkShift at 0, every direction at +1 and the prior empty; callers set those before
// solving. The band edges must be positive for their logarithms to be finite.
Problem buildProblem(const SpectralEstimate& est, int sections, int grouping) {
    Problem p;
    p.sections = std::clamp(sections, 0, kMaxAllpassSections);
    p.sampleRate = est.sampleRate;
    p.lnLo = std::log(est.loHz);
    p.lnSpan = std::log(est.hiHz) - p.lnLo;
    p.directions.assign(static_cast<size_t>(p.sections), 1);

    const double groupWidth = grouping > 0 ? p.lnSpan / grouping : 0.0;
    double lastGroup = 0.0;
    bool haveGroup = false;
    const size_t count = std::min(est.weight.size(), est.phase.size());
    for (size_t i = 0; i < count; ++i) {
        const double w = est.weight[i];
        // Drops zero, negative and NaN weights, so the square roots below are real.
        if (!(w > 0.0)) continue;
        if (grouping > 0) {
            // A degenerate band (zero span) is one group.
            const double g = groupWidth > 0.0 ? std::floor((std::log(est.freqHz[i]) - p.lnLo) / groupWidth) : 0.0;
            // Only the previous group is compared, so bins of one group merge only when they are
            // adjacent, as they are with ascending frequencies.
            if (haveGroup && g == lastGroup) {
                Row& last = p.rows.back();
                // Weights add under the root: bins of weight 0.5 and 1.5 give sqrt(1 + 3) = 2,
                // which is sqrt(2 * 2). The row keeps the frequency and phase of the group's first
                // bin.
                last.sqrt2w = std::sqrt(last.sqrt2w * last.sqrt2w + 2.0 * w);
                continue;
            }
            lastGroup = g;
            haveGroup = true;
        }
        const double omega = est.omega[i];
        Row row;
        row.sqrt2w = std::sqrt(2.0 * w);
        row.cosW = std::cos(omega);
        row.sinW = std::sin(omega);
        row.cos2W = std::cos(2.0 * omega);
        row.sin2W = std::sin(2.0 * omega);
        row.omega = omega;
        row.phase = est.phase[i];
        p.rows.push_back(row);
    }
    return p;
}

namespace {

bool wellFormed(const Problem& problem, const std::vector<double>& x) {
    const int n = problem.sections;
    return n >= 0 && n <= kMaxAllpassSections && x.size() == static_cast<size_t>(problem.parameterCount()) &&
           problem.directions.size() == static_cast<size_t>(n) &&
           (problem.prior.empty() || problem.prior.size() == static_cast<size_t>(problem.parameterCount()));
}

// The rows' values by column, so that each section's pass over the rows is a plain loop
// over arrays, plus the working columns of one evaluation.
struct Columns {
    size_t rows = 0;
    std::vector<double> sinW, sin2W, cosW, cos2W, sqrt2w;
    // Per row, the unit vector at the angle of (phase - m) / 2 that does not depend on the
    // sections: 0.5 phase - 0.5 bulkShift omega + omega * (sum of directions). It is fixed
    // while the solver runs, so the sections' angle enters only through their product.
    std::vector<double> turnC, turnS;
    std::vector<double> pr, pi, dm;  // scratch: the product, d m / d x by parameter
    // Scratch of the wide normal equations: J'J by rows of `stride` (the parameter count
    // rounded up to whole registers) and J'r.
    std::vector<double> ata, atr;
};

Columns columnsOf(const Problem& problem) {
    Columns c;
    c.rows = problem.rows.size();
    int directionSum = 0;
    for (int k = 0; k < problem.sections; ++k) directionSum += problem.directions[static_cast<size_t>(k)] < 0 ? -1 : 1;
    for (auto* v : {&c.sinW, &c.sin2W, &c.cosW, &c.cos2W, &c.sqrt2w, &c.turnC, &c.turnS, &c.pr, &c.pi})
        v->resize(c.rows);
    c.dm.resize(c.rows * static_cast<size_t>(problem.parameterCount()));
    for (size_t i = 0; i < c.rows; ++i) {
        const Row& row = problem.rows[i];
        c.sinW[i] = row.sinW;
        c.sin2W[i] = row.sin2W;
        c.cosW[i] = row.cosW;
        c.cos2W[i] = row.cos2W;
        c.sqrt2w[i] = row.sqrt2w;
        const double angle = 0.5 * row.phase - 0.5 * static_cast<double>(problem.bulkShift) * row.omega +
                             row.omega * static_cast<double>(directionSum);
        c.turnC[i] = std::cos(angle);
        c.turnS[i] = std::sin(angle);
    }
    return c;
}

void sectionStates(const Problem& problem, const std::vector<double>& x, SectionState* st) {
    for (int k = 0; k < problem.sections; ++k) {
        const double sr = sigmoid(x[static_cast<size_t>(2 * k)]);
        const double sk = sigmoid(x[static_cast<size_t>(2 * k + 1)]);
        const double fc = std::exp(problem.lnLo + problem.lnSpan * sk);
        const double theta = allpass::poleAngle(fc, problem.sampleRate);
        st[k].r = kMaxRadius * sr;
        st[k].cosT = std::cos(theta);
        st[k].sinT = std::sin(theta);
        st[k].drdRho = kMaxRadius * sr * (1.0 - sr);
        st[k].dthdKappa = theta * problem.lnSpan * sk * (1.0 - sk);
        st[k].direction = problem.directions[static_cast<size_t>(k)] < 0 ? -1 : 1;
    }
}

// The rows' part of costAt(), section by section over arrays.
double rowsCost(const Problem& problem, Columns& c, const SectionState* st, double* residuals, double* cosHalf) {
    const size_t rows = c.rows;
    // (phase - m) / 2 is the angle of turn * P / |P|, P the product of the sections'
    // X + jY (conjugated for backward sections): no arc tangent, sine or cosine per row.
    double* pr = c.pr.data();
    double* pi = c.pi.data();
    std::fill(pr, pr + rows, 1.0);
    std::fill(pi, pi + rows, 0.0);
    const double* sinW = c.sinW.data();
    const double* sin2W = c.sin2W.data();
    const double* cosW = c.cosW.data();
    const double* cos2W = c.cos2W.data();
    for (int k = 0; k < problem.sections; ++k) {
        const double r2c = 2.0 * st[k].r * st[k].cosT, rr = st[k].r * st[k].r;
        const double dir = static_cast<double>(st[k].direction);
        for (size_t i = 0; i < rows; ++i) {
            const double y = r2c * sinW[i] - rr * sin2W[i];
            const double xr = 1.0 - r2c * cosW[i] + rr * cos2W[i];
            const double yd = dir * y;
            const double nr = pr[i] * xr - pi[i] * yd;
            pi[i] = pr[i] * yd + pi[i] * xr;
            pr[i] = nr;
        }
    }
    double cost = 0.0;
    for (size_t i = 0; i < rows; ++i) {
        const double inv = 1.0 / std::sqrt(pr[i] * pr[i] + pi[i] * pi[i]);
        const double res = c.sqrt2w[i] * ((c.turnS[i] * pr[i] + c.turnC[i] * pi[i]) * inv);
        cost += res * res;
        if (residuals) residuals[i] = res;
        if (cosHalf) cosHalf[i] = (c.turnC[i] * pr[i] - c.turnS[i] * pi[i]) * inv;
    }
    return cost;
}

#if VT_X86_DISPATCH
// Per-section factors of the wide kernels, each formed as the scalar loops form it.
struct SectionFactors {
    double r2c, rr, dir;                                            // the product
    double twoR, c2, negC2, s2r, negS2r, dirM2, drdRho, dthdKappa;  // its derivatives
};

void sectionFactors(int sections, const SectionState* st, SectionFactors* f) {
    for (int k = 0; k < sections; ++k) {
        const SectionState& s = st[k];
        const double r = s.r;
        f[k].r2c = 2.0 * r * s.cosT;
        f[k].rr = r * r;
        f[k].dir = static_cast<double>(s.direction);
        f[k].twoR = 2.0 * r;
        f[k].c2 = 2.0 * s.cosT;
        f[k].negC2 = -f[k].c2;
        f[k].s2r = 2.0 * r * s.sinT;
        f[k].negS2r = -f[k].s2r;
        f[k].dirM2 = f[k].dir * -2.0;
        f[k].drdRho = s.drdRho;
        f[k].dthdKappa = s.dthdKappa;
    }
}

// The rows' part of costAt() four rows at a time in AVX2 registers, the product kept in
// registers across the sections: every value's own arithmetic in the scalar loops' order,
// and the cost summed row after row.
__attribute__((target("avx2"))) double rowsCostAvx2(const Columns& c, int sections, const SectionState* st,
                                                    double* residuals, double* cosHalf) {
    SectionFactors f[kMaxAllpassSections];
    sectionFactors(sections, st, f);
    const size_t rows = c.rows;
    const double* sinW = c.sinW.data();
    const double* sin2W = c.sin2W.data();
    const double* cosW = c.cosW.data();
    const double* cos2W = c.cos2W.data();
    const double* sqrt2w = c.sqrt2w.data();
    const double* turnC = c.turnC.data();
    const double* turnS = c.turnS.data();
    const __m256d one = _mm256_set1_pd(1.0);
    double cost = 0.0;
    size_t i = 0;
    for (; i + 4 <= rows; i += 4) {
        const __m256d s1 = _mm256_loadu_pd(sinW + i), s2 = _mm256_loadu_pd(sin2W + i);
        const __m256d c1 = _mm256_loadu_pd(cosW + i), c2 = _mm256_loadu_pd(cos2W + i);
        __m256d pr = one, pi = _mm256_setzero_pd();
        for (int k = 0; k < sections; ++k) {
            const __m256d r2c = _mm256_set1_pd(f[k].r2c), rr = _mm256_set1_pd(f[k].rr);
            const __m256d y = _mm256_sub_pd(_mm256_mul_pd(r2c, s1), _mm256_mul_pd(rr, s2));
            const __m256d xr = _mm256_add_pd(_mm256_sub_pd(one, _mm256_mul_pd(r2c, c1)), _mm256_mul_pd(rr, c2));
            const __m256d yd = _mm256_mul_pd(_mm256_set1_pd(f[k].dir), y);
            const __m256d nr = _mm256_sub_pd(_mm256_mul_pd(pr, xr), _mm256_mul_pd(pi, yd));
            pi = _mm256_add_pd(_mm256_mul_pd(pr, yd), _mm256_mul_pd(pi, xr));
            pr = nr;
        }
        const __m256d inv =
            _mm256_div_pd(one, _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(pr, pr), _mm256_mul_pd(pi, pi))));
        const __m256d tC = _mm256_loadu_pd(turnC + i), tS = _mm256_loadu_pd(turnS + i);
        const __m256d res =
            _mm256_mul_pd(_mm256_loadu_pd(sqrt2w + i),
                          _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(tS, pr), _mm256_mul_pd(tC, pi)), inv));
        _mm256_storeu_pd(residuals + i, res);
        _mm256_storeu_pd(cosHalf + i, _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(tC, pr), _mm256_mul_pd(tS, pi)), inv));
        alignas(32) double sq[4];
        _mm256_store_pd(sq, _mm256_mul_pd(res, res));
        cost = (((cost + sq[0]) + sq[1]) + sq[2]) + sq[3];
    }
    for (; i < rows; ++i) {
        double pr = 1.0, pi = 0.0;
        for (int k = 0; k < sections; ++k) {
            const double y = f[k].r2c * sinW[i] - f[k].rr * sin2W[i];
            const double xr = 1.0 - f[k].r2c * cosW[i] + f[k].rr * cos2W[i];
            const double yd = f[k].dir * y;
            const double nr = pr * xr - pi * yd;
            pi = pr * yd + pi * xr;
            pr = nr;
        }
        const double inv = 1.0 / std::sqrt(pr * pr + pi * pi);
        const double res = sqrt2w[i] * ((turnS[i] * pr + turnC[i] * pi) * inv);
        cost += res * res;
        residuals[i] = res;
        cosHalf[i] = (turnC[i] * pr - turnS[i] * pi) * inv;
    }
    return cost;
}
#endif

// The cost at the sections `st`; residuals (residualCount values) and each row's
// cos((phase - m) / 2), which the Jacobian needs, when not null.
double costAt(const Problem& problem, Columns& c, const std::vector<double>& x, const SectionState* st,
              double* residuals, double* cosHalf) {
    const size_t rows = c.rows;
    double cost = 0.0;
#if VT_X86_DISPATCH
    if (hasAvx2() && residuals != nullptr && cosHalf != nullptr)
        cost = rowsCostAvx2(c, problem.sections, st, residuals, cosHalf);
    else
#endif
        cost = rowsCost(problem, c, st, residuals, cosHalf);
    if (!problem.prior.empty()) {
        const double sq = std::sqrt(problem.priorWeight);
        for (int j = 0; j < problem.parameterCount(); ++j) {
            const double res = sq * (x[static_cast<size_t>(j)] - problem.prior[static_cast<size_t>(j)]);
            cost += res * res;
            if (residuals) residuals[rows + static_cast<size_t>(j)] = res;
        }
    }
    return cost;
}

// d m / d x at the sections `st`, by parameter, into c.dm.
void modelDerivatives(const Problem& problem, Columns& c, const SectionState* st) {
    const size_t rows = c.rows;
    const double* sinW = c.sinW.data();
    const double* sin2W = c.sin2W.data();
    const double* cosW = c.cosW.data();
    const double* cos2W = c.cos2W.data();
    for (int k = 0; k < problem.sections; ++k) {
        const SectionState& s = st[k];
        const double r = s.r;
        const double r2c = 2.0 * r * s.cosT, rr = r * r, twoR = 2.0 * r;
        const double c2 = 2.0 * s.cosT, s2r = 2.0 * r * s.sinT;
        const double dir = static_cast<double>(s.direction);
        double* dRho = c.dm.data() + static_cast<size_t>(2 * k) * rows;
        double* dKappa = dRho + rows;
        for (size_t i = 0; i < rows; ++i) {
            const double y = r2c * sinW[i] - rr * sin2W[i];
            const double xr = 1.0 - r2c * cosW[i] + rr * cos2W[i];
            const double denom = xr * xr + y * y;
            const double dYdr = c2 * sinW[i] - twoR * sin2W[i];
            const double dXdr = -c2 * cosW[i] + twoR * cos2W[i];
            const double dYdt = -s2r * sinW[i];
            const double dXdt = s2r * cosW[i];
            dRho[i] = dir * -2.0 * (xr * dYdr - y * dXdr) / denom * s.drdRho;
            dKappa[i] = dir * -2.0 * (xr * dYdt - y * dXdt) / denom * s.dthdKappa;
        }
    }
}

// Row i of the Jacobian (without the prior's rows) from c.dm and cos((phase - m) / 2).
inline void jacobianRow(const Columns& c, int params, const double* cosHalf, size_t i, double* jrow) {
    const double scale = -0.5 * c.sqrt2w[i] * cosHalf[i];
    for (int j = 0; j < params; ++j) jrow[j] = scale * c.dm[static_cast<size_t>(j) * c.rows + i];
}

// Hands sink(i, row) each row of the Jacobian at the sections `st` in order, from the
// rows' cos((phase - m) / 2); the prior's rows (one non-zero each) are left to the caller.
template <class Sink>
void jacobianRows(const Problem& problem, Columns& c, const SectionState* st, const double* cosHalf, Sink&& sink) {
    const int params = problem.parameterCount();
    const size_t rows = c.rows;
    modelDerivatives(problem, c, st);
    double jrow[2 * kMaxAllpassSections];
    for (size_t i = 0; i < rows; ++i) {
        jacobianRow(c, params, cosHalf, i, jrow);
        sink(i, static_cast<const double*>(jrow));
    }
}

void normalRows(const Problem& problem, Columns& c, const SectionState* st, const double* cosHalf, const double* res,
                double* a, double* g);

#if VT_X86_DISPATCH
// One row's Jacobian as jacobianRow() gives it from modelDerivatives().
__attribute__((target("avx2"))) inline void derivativeRow(const Columns& c, int sections, const SectionFactors* f,
                                                          const double* cosHalf, size_t i, double* jrow) {
    const double scale = -0.5 * c.sqrt2w[i] * cosHalf[i];
    const double sw = c.sinW[i], s2w = c.sin2W[i], cw = c.cosW[i], c2w = c.cos2W[i];
    for (int k = 0; k < sections; ++k) {
        const double y = f[k].r2c * sw - f[k].rr * s2w;
        const double xr = 1.0 - f[k].r2c * cw + f[k].rr * c2w;
        const double denom = xr * xr + y * y;
        const double dYdr = f[k].c2 * sw - f[k].twoR * s2w;
        const double dXdr = f[k].negC2 * cw + f[k].twoR * c2w;
        const double dYdt = f[k].negS2r * sw;
        const double dXdt = f[k].s2r * cw;
        jrow[2 * k] = scale * (f[k].dirM2 * (xr * dYdr - y * dXdr) / denom * f[k].drdRho);
        jrow[2 * k + 1] = scale * (f[k].dirM2 * (xr * dYdt - y * dXdt) / denom * f[k].dthdKappa);
    }
}

// normalEquations()' rows in AVX2 registers: four rows' derivatives at a time, turned into
// rows of J, then each sum of J'J and J'r takes its terms row after row as the scalar loop
// does. Whole rows of J'J are summed (their lower part unused) so that every register is full.
__attribute__((target("avx2"))) void normalRowsAvx2(const Problem& problem, Columns& c, const SectionState* st,
                                                    const double* cosHalf, const double* res, double* a, double* g) {
    constexpr int kMaxParams = 2 * kMaxAllpassSections + 4;
    const int sections = problem.sections;
    const int np = 2 * sections;
    const int stride = (np + 3) & ~3;
    SectionFactors f[kMaxAllpassSections];
    sectionFactors(sections, st, f);
    c.ata.assign(static_cast<size_t>(np * stride), 0.0);
    c.atr.assign(static_cast<size_t>(stride), 0.0);
    double* ata = c.ata.data();
    double* atr = c.atr.data();
    alignas(32) double cols[kMaxParams][4] = {};
    alignas(32) double jb[4][kMaxParams] = {};
    const size_t rows = c.rows;
    const double* sinW = c.sinW.data();
    const double* sin2W = c.sin2W.data();
    const double* cosW = c.cosW.data();
    const double* cos2W = c.cos2W.data();
    const __m256d one = _mm256_set1_pd(1.0);
    size_t i = 0;
    for (; i + 4 <= rows; i += 4) {
        const __m256d s1 = _mm256_loadu_pd(sinW + i), s2 = _mm256_loadu_pd(sin2W + i);
        const __m256d c1 = _mm256_loadu_pd(cosW + i), c2 = _mm256_loadu_pd(cos2W + i);
        const __m256d scale = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(-0.5), _mm256_loadu_pd(c.sqrt2w.data() + i)),
                                            _mm256_loadu_pd(cosHalf + i));
        for (int k = 0; k < sections; ++k) {
            const __m256d r2c = _mm256_set1_pd(f[k].r2c), rr = _mm256_set1_pd(f[k].rr);
            const __m256d twoR = _mm256_set1_pd(f[k].twoR), s2r = _mm256_set1_pd(f[k].s2r);
            const __m256d y = _mm256_sub_pd(_mm256_mul_pd(r2c, s1), _mm256_mul_pd(rr, s2));
            const __m256d xr = _mm256_add_pd(_mm256_sub_pd(one, _mm256_mul_pd(r2c, c1)), _mm256_mul_pd(rr, c2));
            const __m256d denom = _mm256_add_pd(_mm256_mul_pd(xr, xr), _mm256_mul_pd(y, y));
            const __m256d dYdr = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(f[k].c2), s1), _mm256_mul_pd(twoR, s2));
            const __m256d dXdr = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(f[k].negC2), c1), _mm256_mul_pd(twoR, c2));
            const __m256d dYdt = _mm256_mul_pd(_mm256_set1_pd(f[k].negS2r), s1);
            const __m256d dXdt = _mm256_mul_pd(s2r, c1);
            const __m256d dirM2 = _mm256_set1_pd(f[k].dirM2);
            const __m256d dRho = _mm256_mul_pd(
                _mm256_div_pd(_mm256_mul_pd(dirM2, _mm256_sub_pd(_mm256_mul_pd(xr, dYdr), _mm256_mul_pd(y, dXdr))),
                              denom),
                _mm256_set1_pd(f[k].drdRho));
            const __m256d dKappa = _mm256_mul_pd(
                _mm256_div_pd(_mm256_mul_pd(dirM2, _mm256_sub_pd(_mm256_mul_pd(xr, dYdt), _mm256_mul_pd(y, dXdt))),
                              denom),
                _mm256_set1_pd(f[k].dthdKappa));
            _mm256_store_pd(cols[2 * k], _mm256_mul_pd(scale, dRho));
            _mm256_store_pd(cols[2 * k + 1], _mm256_mul_pd(scale, dKappa));
        }
        // Four columns of four rows at a time into rows (the padding columns stay zero).
        for (int q = 0; q < stride; q += 4) {
            const __m256d k0 = _mm256_load_pd(cols[q]), k1 = _mm256_load_pd(cols[q + 1]);
            const __m256d k2 = _mm256_load_pd(cols[q + 2]), k3 = _mm256_load_pd(cols[q + 3]);
            const __m256d t0 = _mm256_unpacklo_pd(k0, k1), t1 = _mm256_unpackhi_pd(k0, k1);
            const __m256d t2 = _mm256_unpacklo_pd(k2, k3), t3 = _mm256_unpackhi_pd(k2, k3);
            _mm256_store_pd(jb[0] + q, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_store_pd(jb[1] + q, _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_store_pd(jb[2] + q, _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_store_pd(jb[3] + q, _mm256_permute2f128_pd(t1, t3, 0x31));
        }
        const __m256d r0 = _mm256_set1_pd(res[i]), r1 = _mm256_set1_pd(res[i + 1]);
        const __m256d r2 = _mm256_set1_pd(res[i + 2]), r3 = _mm256_set1_pd(res[i + 3]);
        for (int q = 0; q < stride; q += 4) {
            __m256d v = _mm256_loadu_pd(atr + q);
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_load_pd(jb[0] + q), r0));
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_load_pd(jb[1] + q), r1));
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_load_pd(jb[2] + q), r2));
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_load_pd(jb[3] + q), r3));
            _mm256_storeu_pd(atr + q, v);
        }
        for (int p = 0; p < np; ++p) {
            const __m256d j0 = _mm256_set1_pd(jb[0][p]), j1 = _mm256_set1_pd(jb[1][p]);
            const __m256d j2 = _mm256_set1_pd(jb[2][p]), j3 = _mm256_set1_pd(jb[3][p]);
            double* arow = ata + p * stride;
            for (int q = p & ~3; q < stride; q += 4) {
                __m256d v = _mm256_loadu_pd(arow + q);
                v = _mm256_add_pd(v, _mm256_mul_pd(j0, _mm256_load_pd(jb[0] + q)));
                v = _mm256_add_pd(v, _mm256_mul_pd(j1, _mm256_load_pd(jb[1] + q)));
                v = _mm256_add_pd(v, _mm256_mul_pd(j2, _mm256_load_pd(jb[2] + q)));
                v = _mm256_add_pd(v, _mm256_mul_pd(j3, _mm256_load_pd(jb[3] + q)));
                _mm256_storeu_pd(arow + q, v);
            }
        }
    }
    for (; i < rows; ++i) {
        derivativeRow(c, sections, f, cosHalf, i, jb[0]);
        const double ri = res[i];
        for (int p = 0; p < np; ++p) {
            const double jp = jb[0][p];
            atr[p] += jp * ri;
            double* arow = ata + p * stride;
            for (int q = p; q < np; ++q) arow[q] += jp * jb[0][q];
        }
    }
    for (int p = 0; p < np; ++p) {
        g[p] = atr[p];
        for (int q = p; q < np; ++q) a[p * np + q] = ata[p * stride + q];
    }
}
#endif

// The Gauss-Newton system J'J (upper triangle) and J'r, summed over the rows in order,
// without forming J.
void normalEquations(const Problem& problem, Columns& c, const SectionState* st, const double* cosHalf,
                     const double* res, double* a, double* g) {
    const int np = problem.parameterCount();
    std::fill(a, a + np * np, 0.0);
    std::fill(g, g + np, 0.0);
#if VT_X86_DISPATCH
    if (hasAvx2()) normalRowsAvx2(problem, c, st, cosHalf, res, a, g);
    else
#endif
        normalRows(problem, c, st, cosHalf, res, a, g);
    if (!problem.prior.empty()) {
        const double sq = std::sqrt(problem.priorWeight);
        for (int j = 0; j < np; ++j) {
            g[j] += sq * res[c.rows + static_cast<size_t>(j)];
            a[j * np + j] += sq * sq;
        }
    }
}

// normalEquations()' rows, by the scalar loops.
void normalRows(const Problem& problem, Columns& c, const SectionState* st, const double* cosHalf, const double* res,
                double* a, double* g) {
    const int np = problem.parameterCount();
    modelDerivatives(problem, c, st);
    // Rows are added in blocks: each sum still takes its terms one row after the other, in
    // row order, but is loaded and stored once per block rather than once per row.
    constexpr size_t kBlock = 4;
    double jb[kBlock][2 * kMaxAllpassSections];
    const size_t rows = c.rows;
    size_t i = 0;
    for (; i + kBlock <= rows; i += kBlock) {
        for (size_t b = 0; b < kBlock; ++b) jacobianRow(c, np, cosHalf, i + b, jb[b]);
        const double r0 = res[i], r1 = res[i + 1], r2 = res[i + 2], r3 = res[i + 3];
        for (int p = 0; p < np; ++p) {
            const double j0 = jb[0][p], j1 = jb[1][p], j2 = jb[2][p], j3 = jb[3][p];
            g[p] = (((g[p] + j0 * r0) + j1 * r1) + j2 * r2) + j3 * r3;
            double* arow = a + p * np;
            for (int q = p; q < np; ++q)
                arow[q] = (((arow[q] + j0 * jb[0][q]) + j1 * jb[1][q]) + j2 * jb[2][q]) + j3 * jb[3][q];
        }
    }
    for (; i < rows; ++i) {
        jacobianRow(c, np, cosHalf, i, jb[0]);
        const double ri = res[i];
        for (int p = 0; p < np; ++p) {
            const double jp = jb[0][p];
            g[p] += jp * ri;
            double* arow = a + p * np;
            for (int q = p; q < np; ++q) arow[q] += jp * jb[0][q];
        }
    }
}

}  // namespace

double evaluate(const Problem& problem, const std::vector<double>& x, std::vector<double>* residuals,
                std::vector<double>* jacobian) {
    // A malformed problem has no cost to speak of; NaN is never accepted by the solver.
    if (!wellFormed(problem, x)) return std::nan("");
    const size_t count = static_cast<size_t>(problem.residualCount());
    if (residuals) residuals->assign(count, 0.0);
    if (jacobian) jacobian->assign(count * static_cast<size_t>(problem.parameterCount()), 0.0);
    Columns c = columnsOf(problem);
    std::vector<double> cosHalf(jacobian ? problem.rows.size() : 0);
    SectionState st[kMaxAllpassSections];
    sectionStates(problem, x, st);
    const double cost =
        costAt(problem, c, x, st, residuals ? residuals->data() : nullptr, jacobian ? cosHalf.data() : nullptr);
    if (jacobian) {
        const size_t params = static_cast<size_t>(problem.parameterCount());
        double* out = jacobian->data();
        jacobianRows(problem, c, st, cosHalf.data(),
                     [&](size_t i, const double* jr) { std::copy(jr, jr + params, out + i * params); });
        if (!problem.prior.empty()) {
            const double sq = std::sqrt(problem.priorWeight);
            for (size_t j = 0; j < params; ++j) out[(problem.rows.size() + j) * params + j] = sq;
        }
    }
    return cost;
}

double levenbergMarquardt(const Problem& problem, std::vector<double>& x, int maxIterations) {
    return levenbergMarquardtRun(problem, x, maxIterations, nullptr).cost;
}

namespace {

// A run clearly above the target that would still end above it if it improved at `factor`
// times its recent rate over every iteration it has left takes no part in the result.
bool hopeless(const GiveUp& rule, const std::vector<double>& history, int iter, int maxIterations) {
    if (iter < rule.from || iter < rule.window || !(rule.target < HUGE_VAL)) return false;
    const double now = history[static_cast<size_t>(iter)];
    const double rate = (history[static_cast<size_t>(iter - rule.window)] - now) / rule.window;
    return now > (1.0 + rule.gap) * rule.target && now - rule.factor * rate * (maxIterations - iter) > rule.target;
}

}  // namespace

LmRun levenbergMarquardtRun(const Problem& problem, std::vector<double>& x, int maxIterations, const GiveUp* giveUp) {
    const int np = problem.parameterCount();
    const int nr = problem.residualCount();
    if (!wellFormed(problem, x)) return {std::nan(""), false};
    Columns c = columnsOf(problem);
    const size_t rows = problem.rows.size();
    std::vector<double> res(static_cast<size_t>(nr));
    std::vector<double> cosHalf(rows), trialRes(static_cast<size_t>(nr)), trialCos(rows);
    SectionState st[kMaxAllpassSections];
    sectionStates(problem, x, st);
    double cost = costAt(problem, c, x, st, res.data(), cosHalf.data());
    if (np == 0 || std::isnan(cost)) return {cost, false};
    double lambda = kInitialDamping;
    // Cost after each iteration, for the give-up rule.
    std::vector<double> history;
    if (giveUp != nullptr) {
        history.reserve(static_cast<size_t>(std::max(0, maxIterations)) + 1);
        history.push_back(cost);
    }

    std::vector<double> a(static_cast<size_t>(np * np)), g(static_cast<size_t>(np));
    std::vector<double> work(static_cast<size_t>(np * np)), delta(static_cast<size_t>(np));
    std::vector<double> candidate(static_cast<size_t>(np));
    for (int iter = 0; iter < maxIterations; ++iter) {
        normalEquations(problem, c, st, cosHalf.data(), res.data(), a.data(), g.data());
        for (int p = 0; p < np; ++p)
            for (int q = 0; q < p; ++q) a[static_cast<size_t>(p * np + q)] = a[static_cast<size_t>(q * np + p)];

        bool accepted = false, converged = false;
        for (int trial = 0; trial < kTrials; ++trial) {
            work = a;
            for (int p = 0; p < np; ++p) {
                double& d = work[static_cast<size_t>(p * np + p)];
                d += lambda * std::max(1e-9, d);
            }
            for (int p = 0; p < np; ++p) delta[static_cast<size_t>(p)] = -g[static_cast<size_t>(p)];
            if (!solve(work, delta, np)) {
                lambda *= 10.0;
                continue;
            }
            double largest = 0.0;
            for (int p = 0; p < np; ++p) {
                double& d = delta[static_cast<size_t>(p)];
                // A NaN step (from NaN data) moves nothing rather than poisoning the parameters.
                if (std::isnan(d)) d = 0.0;
                d = std::clamp(d, -kStepLimit, kStepLimit);
                largest = std::max(largest, std::abs(d));
                candidate[static_cast<size_t>(p)] =
                    std::clamp(x[static_cast<size_t>(p)] + d, -kParamLimit, kParamLimit);
            }
            const bool tiny = largest < 1e-7;
            // The Jacobian is formed only at accepted points: about half the trials are not.
            SectionState trialSt[kMaxAllpassSections];
            sectionStates(problem, candidate, trialSt);
            const double trialCost = costAt(problem, c, candidate, trialSt, trialRes.data(), trialCos.data());
            if (trialCost < cost) {
                const double oldCost = cost;
                x.swap(candidate);
                res.swap(trialRes);
                cosHalf.swap(trialCos);
                std::copy(trialSt, trialSt + problem.sections, st);
                cost = trialCost;
                lambda = std::max(1e-9, lambda / 3.0);
                accepted = true;
                converged = (oldCost - trialCost) / std::max(1e-300, oldCost) < 1e-9 || tiny;
                break;
            }
            lambda *= 4.0;
        }
        if (!accepted || converged) break;
        if (giveUp != nullptr) {
            history.push_back(cost);
            if (hopeless(*giveUp, history, iter + 1, maxIterations)) return {cost, true};
        }
    }
    return {cost, false};
}

// Must use the same mapping as evaluate, or the returned compensator differs from the one that was
// fitted. x needs two values per section, which is not checked here.
PhaseParams toParams(const Problem& problem, const std::vector<double>& x) {
    PhaseParams params;
    params.enabled = true;
    params.bulkShift = problem.bulkShift;
    for (int k = 0; k < problem.sections; ++k) {
        AllpassSection s;
        s.r = kMaxRadius * sigmoid(x[static_cast<size_t>(2 * k)]);
        s.fcHz = std::exp(problem.lnLo + problem.lnSpan * sigmoid(x[static_cast<size_t>(2 * k + 1)]));
        s.direction = problem.directions[static_cast<size_t>(k)] < 0 ? -1 : 1;
        params.sections.push_back(s);
    }
    return params;
}

int bulkShiftCentre(const SpectralEstimate& est, double e0) {
    // A large remaining misfit with coherent high bins usually means whole samples of delay
    // are left over; the high bins see a delay most clearly.
    constexpr double kHighHz = 2500.0;
    constexpr int kMaxShift = 12;
    // The negated test also sends a NaN misfit to 0.
    if (!(e0 >= kLeftoverDelayMisfit)) return 0;
    std::vector<size_t> high;
    for (size_t i = 0; i < est.weight.size(); ++i)
        if (est.weight[i] > 0.0 && est.freqHz[i] >= kHighHz) high.push_back(i);
    if (high.size() < 4) return 0;
    double best = -1e300;
    int centre = 0;
    for (int step = 0; step <= 2 * kMaxShift; ++step) {
        // Visits 0, 1, -1, 2, -2 and so on up to 12 and -12: step 3 gives 2 and step 4 gives -2.
        const int s = step == 0 ? 0 : (step % 2 == 1 ? (step + 1) / 2 : -(step / 2));
        double score = 0.0;
        // Each bin adds its full coherence when a delay of s samples explains its phase exactly,
        // and subtracts it when it is half a turn off.
        for (size_t i : high) score += est.coherence[i] * std::cos(est.phase[i] - s * est.omega[i]);
        // The margin makes near-equal scores keep the earlier candidate, which is the one with the
        // smaller or equal shift.
        if (best + 1e-12 < score) {
            best = score;
            centre = s;
        }
    }
    return centre;
}

}  // namespace phasefit

namespace {

using phasefit::Problem;

// Coarse problems group the weighted bins into this many log-frequency rows.
constexpr int kCoarseGroups = 112;
constexpr int kCoarseIterations = 32;
constexpr int kFineIterations = 180;
constexpr int kSmoothedIterations = 100;
constexpr int kRefined = 10;
constexpr int kMaxBulkShift = 20;
// Coarse runs are measured against the tenth best so far, refinements against the best.
// A run can still fall steeply after a slow start, hence the wide projection factors, and
// runs close to the target (weak fits, where all candidates end near each other) go on.
constexpr phasefit::GiveUp kCoarseGiveUp{HUGE_VAL, 9, 4, 16.0, 0.5};
constexpr phasefit::GiveUp kFineGiveUp{HUGE_VAL, 21, 10, 16.0, 0.5};
// Against a caller's bound, which lies far below most costs of a hypothesis it rules out,
// a closer projection serves (coarse runs may also stop a few iterations sooner).
constexpr double kBoundFactor = 2.0;
constexpr int kBoundHeadStart = 4;
constexpr double kCoarseBoundMargin = 16.0;

struct Cand {
    double cost = 0.0;
    std::vector<double> x;
    std::vector<int> directions;
    int shift = 0;
    long long order = 0;  // position in the search, breaks ties so the earlier candidate stays ahead
};

// NaN costs sort last.
double sortKey(double cost) { return std::isnan(cost) ? HUGE_VAL : cost; }

// Mapping NaN to infinity keeps this a strict ordering, which upper_bound requires. The distinct
// order values leave no ties, so the ranking is reproducible.
bool before(const Cand& a, const Cand& b) {
    const double ka = sortKey(a.cost), kb = sortKey(b.cost);
    if (ka != kb) return ka < kb;
    return a.order < b.order;
}

PhaseParams disabled() { return PhaseParams{}; }

}  // namespace

PhaseFit fitPhaseStatic(const SpectralEstimate& est, int numSections) {
    return fitPhaseStatic(est, numSections, HUGE_VAL);
}

PhaseFit fitPhaseStatic(const SpectralEstimate& est, int numSections, double mustBeat) {
    const double e0 = weightedError(est, disabled());
    PhaseFit fit;
    fit.errorBefore = fit.errorAfter = e0;
    if (numSections < kMinAllpassSections || numSections > kMaxAllpassSections || !(est.totalWeight > 0.0)) return fit;
    const int n = numSections;

    Problem fine = phasefit::buildProblem(est, n, 0);
    Problem coarse = phasefit::buildProblem(est, n, kCoarseGroups);

    const int centre = phasefit::bulkShiftCentre(est, e0);
    const int half = e0 < phasefit::kLeftoverDelayMisfit ? std::min(n, 2) : 2 * n + 2;
    const int lo = std::max(-kMaxBulkShift, centre - half);
    const int hi = std::min(kMaxBulkShift, centre + half);

    std::vector<double> start(static_cast<size_t>(2 * n));
    for (int i = 0; i < n; ++i) {
        start[static_cast<size_t>(2 * i)] = std::log(25.0 / 24.0);  // r = 0.5
        start[static_cast<size_t>(2 * i + 1)] = phasefit::logitClamped((i + 0.5) / n);
    }

    // A bound the caller gives counts as a best so far that no refinement has reached yet;
    // the grouped rows' cost is only near the full one, so coarse runs get a wide margin.
    const double bound = std::isfinite(mustBeat) ? mustBeat * est.totalWeight : HUGE_VAL;
    const double coarseBound = kCoarseBoundMargin * bound;

    // Only the best few candidates are refined, so only they are kept (in sorted order).
    std::vector<Cand> best;
    best.reserve(kRefined + 1);
    long long order = 0;
    const std::uint32_t patterns = std::uint32_t{1} << n;
    for (std::uint32_t t = 0; t < patterns; ++t) {
        for (int k = 0; k < n; ++k) coarse.directions[static_cast<size_t>(k)] = (t >> k) & 1u ? -1 : 1;
        for (int s = lo; s <= hi; ++s) {
            coarse.bulkShift = s;
            Cand c;
            c.x = start;
            // Against the caller's bound (a wide margin on the grouped rows) or the tenth best
            // so far, whichever is lower.
            phasefit::GiveUp rule = kCoarseGiveUp;
            if (best.size() == kRefined) rule.target = sortKey(best.back().cost);
            if (coarseBound < rule.target) {
                rule.from -= kBoundHeadStart;
                rule.factor = kBoundFactor;
                rule.target = coarseBound;
            }
            const phasefit::LmRun run = phasefit::levenbergMarquardtRun(coarse, c.x, kCoarseIterations, &rule);
            c.cost = run.cost;
            c.directions = coarse.directions;
            c.shift = s;
            c.order = order++;
            if (run.gaveUp) continue;
            if (best.size() == kRefined && !before(c, best.back())) continue;
            best.insert(std::upper_bound(best.begin(), best.end(), c, before), std::move(c));
            if (best.size() > kRefined) best.pop_back();
        }
    }

    double bestCost = 1e300;
    bool found = false;
    for (const Cand& c : best) {
        fine.directions = c.directions;
        fine.bulkShift = c.shift;
        std::vector<double> x = c.x;
        phasefit::GiveUp rule = kFineGiveUp;
        rule.target = found ? bestCost : bound;
        if (!found) rule.factor = kBoundFactor;
        const phasefit::LmRun run = phasefit::levenbergMarquardtRun(fine, x, kFineIterations, &rule);
        if (run.gaveUp) continue;
        const double cost = run.cost;
        if (cost < bestCost) {
            bestCost = cost;
            fit.params = phasefit::toParams(fine, x);
            found = true;
        }
    }
    if (found) fit.errorAfter = bestCost / est.totalWeight;
    return fit;
}

PhaseFit fitPhaseSmoothed(const SpectralEstimate& est, const PhaseParams& prior, double lambda) {
    PhaseFit fit;
    fit.errorBefore = weightedError(est, disabled());
    fit.params = prior;
    fit.errorAfter = weightedError(est, prior);
    // Capping at one above the limit keeps the conversion to int in range, while an oversized
    // prior is still refused below.
    const int n = static_cast<int>(std::min<size_t>(prior.sections.size(), kMaxAllpassSections + 1));
    if (!(est.totalWeight > 0.0) || n < kMinAllpassSections || n > kMaxAllpassSections) return fit;

    Problem problem = phasefit::buildProblem(est, n, 0);
    problem.bulkShift = prior.bulkShift;
    std::vector<double> x(static_cast<size_t>(2 * n));
    for (int k = 0; k < n; ++k) {
        const AllpassSection& s = prior.sections[static_cast<size_t>(k)];
        problem.directions[static_cast<size_t>(k)] = s.direction < 0 ? -1 : 1;
        // Inverse of toParams: a radius of 0.5 gives 25/49 and a coordinate of ln(25/24). Radii at
        // or beyond the maximum are pulled just inside by the clamp.
        x[static_cast<size_t>(2 * k)] = phasefit::logitClamped(s.r / allpass::kMaxRadius);
        // A frequency outside the current band gives a position below 0 or above 1, which the
        // clamp moves to the nearest edge. The zero-span case avoids a division by zero.
        const double pos = problem.lnSpan > 0.0 ? (std::log(s.fcHz) - problem.lnLo) / problem.lnSpan : 0.5;
        x[static_cast<size_t>(2 * k + 1)] = phasefit::logitClamped(pos);
    }
    // The prior is the start point itself, so the penalty begins at zero and grows only as the fit
    // moves away.
    problem.prior = x;
    // Scaling by the total weight makes lambda mean the same for any amount of data: at 0.1,
    // moving one coordinate by 0.5 costs as much as 0.025 of mean misfit. A negative or NaN lambda
    // becomes 0.
    problem.priorWeight = (lambda > 0.0 ? lambda : 0.0) * est.totalWeight;
    phasefit::levenbergMarquardt(problem, x, kSmoothedIterations);

    PhaseParams params = phasefit::toParams(problem, x);
    params.bulkShift = prior.bulkShift;
    fit.params = std::move(params);
    // The solver's final cost includes the prior penalty, so the misfit is measured again without
    // it to be comparable with errorBefore.
    fit.errorAfter = weightedError(est, fit.params);
    return fit;
}

}  // namespace vt
