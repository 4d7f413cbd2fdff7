#include "dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vt::pre {

namespace {

// The cookbook's terms for a second-order Butterworth section at `corner`.
struct Terms {
    double c;      // cos w
    double alpha;  // sin w / (2 Q), Q = 1 / sqrt 2
    double a0;
};

Terms terms(double sampleRate, double corner) {
    const double w = 2.0 * std::numbers::pi * corner / sampleRate;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    return {std::cos(w), alpha, 1.0 + alpha};
}

Biquad withPoles(const Terms& t, double b0, double b1) {
    Biquad q;
    q.b0 = b0;
    q.b1 = b1;
    q.b2 = b0;
    q.a1 = -2.0 * t.c / t.a0;
    q.a2 = (1.0 - t.alpha) / t.a0;
    return q;
}

}  // namespace

Biquad Biquad::highPass(double sampleRate, double corner) {
    const Terms t = terms(sampleRate, corner);
    return withPoles(t, (1.0 + t.c) / 2.0 / t.a0, -(1.0 + t.c) / t.a0);
}

Biquad Biquad::lowPass(double sampleRate, double corner) {
    const Terms t = terms(sampleRate, corner);
    return withPoles(t, (1.0 - t.c) / 2.0 / t.a0, (1.0 - t.c) / t.a0);
}

long long Biquad::warmUp() const {
    // The larger pole radius sets the decay, 1/e in tau samples.
    const double d = a1 * a1 - 4.0 * a2;
    const double radius = d < 0.0 ? std::sqrt(a2) : (std::fabs(a1) + std::sqrt(d)) / 2.0;
    if (!(radius < 1.0)) return 0;
    if (!(radius > 0.0)) return 1;
    const double tau = -1.0 / std::log(radius);
    return static_cast<long long>(std::ceil(1500.0 * tau));
}

std::vector<Biquad> bandpassSections(double sampleRate, double loHz, double hiHz) {
    std::vector<Biquad> sections;
    const double nyqLimit = 0.45 * sampleRate;
    if (loHz > 0.0 && loHz < 0.4 * sampleRate)
        sections.push_back(Biquad::highPass(sampleRate, loHz < 5.0 ? 5.0 : std::min(nyqLimit, loHz)));
    if (hiHz > 0.0 && hiHz < nyqLimit)
        sections.push_back(Biquad::lowPass(sampleRate, hiHz < 10.0 ? 10.0 : std::min(nyqLimit, hiHz)));
    return sections;
}

}  // namespace vt::pre
