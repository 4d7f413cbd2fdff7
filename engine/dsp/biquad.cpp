#include "dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vt::pre {

Biquad Biquad::highPass(double sampleRate, double corner) {
    const double w = 2.0 * std::numbers::pi * corner / sampleRate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    Biquad q;
    q.b0 = (1.0 + c) / 2.0 / a0;
    q.b1 = -(1.0 + c) / a0;
    q.b2 = q.b0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
}

Biquad Biquad::lowPass(double sampleRate, double corner) {
    const double w = 2.0 * std::numbers::pi * corner / sampleRate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    Biquad q;
    q.b0 = (1.0 - c) / 2.0 / a0;
    q.b1 = (1.0 - c) / a0;
    q.b2 = q.b0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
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
