// The band in which the analyses correlate, in hertz. Pure values, safe on any thread.
#pragma once

#include <algorithm>

namespace vt::analysis {

// The band in which the correlators look for the delay: speech energy that both
// microphones share, well above rumble and below the band where combing dominates.
inline constexpr double kConditionLoHz = 120.0;
inline constexpr double kGccLoHz = 100.0;
// The top of that band: 6 kHz, or below it 0.45 of the sample rate.
inline double correlationHiHz(double sampleRate) { return std::min(0.45 * sampleRate, 6000.0); }

}  // namespace vt::analysis
