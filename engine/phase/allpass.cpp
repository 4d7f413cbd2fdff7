/*
 * Computes the phase of all-pass sections and filters samples through them. The phase functions
 * describe analytically what the filters do, using the same pole angle, so a fit made with one
 * holds for the other. A chain runs its sections one after another in place, each over the whole
 * buffer.
 */
#include "phase/allpass.h"

#include <algorithm>
#include <cmath>

namespace vt::allpass {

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

void processChain(std::vector<float>& data, const PhaseParams& params, double sampleRate) {
    // Also refuses NaN; without a usable rate no pole angle can be computed, and the data stays as
    // it is.
    if (!(sampleRate > 0.0)) return;
    for (const AllpassSection& s : params.sections)
        processSection(data, s.r, poleAngle(s.fcHz, sampleRate), s.direction);
}

}  // namespace vt::allpass
