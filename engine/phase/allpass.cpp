#include "phase/allpass.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vt::allpass {

namespace {

// A section's coefficients as processSection forms them; false for a non-finite angle,
// which leaves the signal as it is.
bool coefficients(double r, double theta, SectionCoefficients& c) {
    if (!std::isfinite(theta)) return false;
    if (!(r > 0.0)) r = 0.0;  // also catches NaN
    if (r > kMaxRadius) r = kMaxRadius;
    const double rc2 = -2.0 * r * std::cos(theta);
    c = {r * r, rc2, rc2, r * r};
    return true;
}

// N sections of one direction in one pass: each sample goes through them in order,
// rounded to float between sections exactly as separate passes would round it, so the
// result is bit for bit that of processSection run N times; the sections' recurrences
// overlap instead of waiting on each other. The state is the caller's, so that a signal
// may be filtered in pieces.
template <int N>
void cascade(float* data, size_t count, const SectionCoefficients* c, bool backwards, double* s1, double* s2) {
    constexpr double b2 = 1.0;
    for (size_t t = 0; t < count; ++t) {
        float& v = data[backwards ? count - 1 - t : t];
        float in = v;
        for (int k = 0; k < N; ++k) {
            const double x = static_cast<double>(in);
            const double y = c[k].b0 * x + s1[k];
            s1[k] = c[k].b1 * x - c[k].a1 * y + s2[k];
            s2[k] = b2 * x - c[k].a2 * y;
            in = static_cast<float>(y);
        }
        v = in;
    }
}

void runCascade(float* data, size_t count, const ChainPass& pass, PassState& state) {
    const SectionCoefficients* c = pass.sections.data();
    double* s1 = state.s1.data();
    double* s2 = state.s2.data();
    switch (pass.count) {
        case 0: return;
        case 1: return cascade<1>(data, count, c, pass.backwards, s1, s2);
        case 2: return cascade<2>(data, count, c, pass.backwards, s1, s2);
        case 3: return cascade<3>(data, count, c, pass.backwards, s1, s2);
        default: return cascade<4>(data, count, c, pass.backwards, s1, s2);
    }
}

}  // namespace

double sectionPhase(double r, double theta, double omega) {
    const double c = std::cos(theta);
    const double s1 = std::sin(omega), c1 = std::cos(omega);
    const double s2 = std::sin(2.0 * omega), c2 = std::cos(2.0 * omega);
    // H = e^{-2jw} conj(D) / D with D = 1 - 2rc e^{-jw} + r^2 e^{-2jw}.
    const double im = 2.0 * r * c * s1 - r * r * s2;
    const double re = 1.0 - 2.0 * r * c * c1 + r * r * c2;
    // conj(D) / D has twice the negated angle of D, and the factor e^{-2jw} adds -2w. With r = 0,
    // D is 1 and the section is a plain two-sample delay.
    return -2.0 * std::atan2(im, re) - 2.0 * omega;
}

double compensatorPhase(const PhaseParams& params, double sampleRate, double omega) {
    double phase = static_cast<double>(params.bulkShift) * omega;
    for (const AllpassSection& s : params.sections)
        phase += static_cast<double>(s.direction) * sectionPhase(s.r, poleAngle(s.fcHz, sampleRate), omega);
    return phase;
}

void processSection(float* data, size_t count, double r, double theta, int direction) {
    if (data == nullptr || count == 0) return;
    // A non-finite angle (e.g. from a zero sample rate) would turn every sample into NaN.
    if (!std::isfinite(theta)) return;
    if (!(r > 0.0)) r = 0.0;  // also catches NaN
    if (r > kMaxRadius) r = kMaxRadius;

    const double rc2 = -2.0 * r * std::cos(theta);
    const double b0 = r * r, b1 = rc2, b2 = 1.0;
    const double a1 = rc2, a2 = r * r;

    const bool backwards = direction < 0;
    // Filtering the reversed buffer and turning it back negates the phase; with r = 0 the samples
    // move two places earlier instead of later.
    if (backwards) std::reverse(data, data + count);

    // Two state values in double precision (transposed direct form II). `s1` must be updated
    // before `s2`, as it needs the previous `s2`.
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(data[i]);
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        data[i] = static_cast<float>(y);
    }

    if (backwards) std::reverse(data, data + count);
}

void processSection(std::vector<float>& data, double r, double theta, int direction) {
    processSection(data.data(), data.size(), r, theta, direction);
}

std::vector<ChainPass> chainPasses(const PhaseParams& params, double sampleRate) {
    std::vector<ChainPass> passes;
    if (!(sampleRate > 0.0)) return passes;
    for (const AllpassSection& s : params.sections) {
        SectionCoefficients c{};
        if (!coefficients(s.r, poleAngle(s.fcHz, sampleRate), c)) continue;
        const bool back = s.direction < 0;
        if (passes.empty() || passes.back().count == kPassSections || passes.back().backwards != back)
            passes.push_back(ChainPass{{}, 0, back});
        passes.back().sections[static_cast<size_t>(passes.back().count++)] = c;
    }
    return passes;
}

void runPass(const ChainPass& pass, PassState& state, float* data, size_t count) {
    if (data != nullptr && count > 0) runCascade(data, count, pass, state);
}

void processChain(std::vector<float>& data, const PhaseParams& params, double sampleRate) {
    if (!(sampleRate > 0.0) || data.empty()) return;
    for (const ChainPass& pass : chainPasses(params, sampleRate)) {
        PassState rest;
        runPass(pass, rest, data.data(), data.size());
    }
}

}  // namespace vt::allpass
