// Clock drift between two recording devices: window delays that change in proportion to
// time. Pure functions of their arguments, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vt::analysis {

// One measured delay: the reference position it stands for and the delay there (samples).
struct DelayAt {
    double pos = 0.0;
    double delaySamples = 0.0;
};

// The drift in parts per million when the delays lie on a straight line that moves by
// more than measurement noise, and nothing otherwise (a constant delay, a moving source,
// too few delays). Positive: the delay grows with time, i.e. the target, played at the
// common nominal rate, runs slow against the reference (its device took more samples per
// second of real time).
std::optional<double> measureClockDrift(const std::vector<DelayAt>& delays);

// The warning of a static analysis that measured a drift: "两段录音的时钟相差约 +20.3 ppm
// （每分钟 1.2 ms）：请使用动态模式" (the change per minute as a magnitude).
std::string clockDriftWarning(double ppm);

}  // namespace vt::analysis
