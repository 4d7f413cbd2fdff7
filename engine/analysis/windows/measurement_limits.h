// What the analyses count as usable in what they measure: how much clipping a track may
// carry, and how fine a fractional delay is kept. Pure values and functions, safe on any thread.
#pragma once

#include <cmath>

namespace vt::analysis {

// Samples within this many positions of a clipped sample are attenuated before correlation.
inline constexpr int kClipSoftenRadius = 8;
// Clipping above this share of samples makes a result unfit for automatic use.
inline constexpr double kSevereClip = 0.2;
// Clipping above this share is softened before correlation and lowers confidence.
inline constexpr double kModerateClip = 0.005;
// Below this share of agreeing windows a measurement's windows disagree: a static
// analysis reports it, a dynamic one does not apply its curve automatically.
inline constexpr double kConsistentShare = 0.8;
// Fractional parts below this are inaudible and stored as exactly zero.
inline constexpr double kFractionFloor = 0.025;

// A measured delay as the whole and fractional parts an alignment stores.
inline void splitDelay(double delay, long long& whole, double& fraction) {
    whole = std::llround(delay);
    fraction = delay - static_cast<double>(whole);
    if (std::abs(fraction) < kFractionFloor) fraction = 0.0;
}

}  // namespace vt::analysis
