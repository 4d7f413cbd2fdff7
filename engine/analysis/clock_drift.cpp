#include "analysis/clock_drift.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "analysis/analysis_texts.h"

namespace vt::analysis {
namespace {

// Fewer delays than this cannot tell a line from a few chance agreements.
constexpr std::size_t kMinDelays = 8;
// A delay this far from the line is an outlier (a window on a chance peak, a pause):
// well above the sub-sample scatter of windows on shared material.
constexpr double kInlierSamples = 2.0;
// The line must hold for most of the delays; a source that moves and stops leaves many
// of its windows away from any one line.
constexpr double kMinInlierShare = 0.75;
// The line must explain the spread of its delays...
constexpr double kMinRSquared = 0.9;
// ...leave them as close to it as windows on one steady source scatter...
constexpr double kMaxResidualRms = 0.75;
// ...and move by more than that scatter over the delays' span.
constexpr double kMinChangeSamples = 2.0;
// Its slope must stand far outside its own uncertainty.
constexpr double kMinSlopeT = 10.0;
// Crystal clocks differ by some tens of ppm; a steadier change of delay than this is a
// source moving at walking pace (1 m/s is near 2900 ppm), not a clock.
constexpr double kMaxClockPpm = 200.0;

double median(std::vector<double> v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

std::optional<double> measureClockDrift(const std::vector<DelayAt>& delays) {
    const std::size_t n = delays.size();
    if (n < kMinDelays) return std::nullopt;
    std::vector<DelayAt> sorted = delays;
    std::sort(sorted.begin(), sorted.end(), [](const DelayAt& a, const DelayAt& b) { return a.pos < b.pos; });

    // A robust first line: the median slope between each delay and the one half the span
    // further on, then the median offset; outliers move neither.
    const std::size_t half = n / 2;
    std::vector<double> slopes;
    slopes.reserve(half);
    for (std::size_t i = 0; i + half < n; ++i) {
        const double dx = sorted[i + half].pos - sorted[i].pos;
        if (dx > 0.0) slopes.push_back((sorted[i + half].delaySamples - sorted[i].delaySamples) / dx);
    }
    if (slopes.empty()) return std::nullopt;
    const double roughSlope = median(slopes);
    std::vector<double> offsets(n);
    for (std::size_t i = 0; i < n; ++i) offsets[i] = sorted[i].delaySamples - roughSlope * sorted[i].pos;
    const double roughOffset = median(std::move(offsets));

    // Least squares over the delays near that line.
    std::vector<DelayAt> kept;
    kept.reserve(n);
    for (const DelayAt& d : sorted)
        if (std::abs(d.delaySamples - (roughOffset + roughSlope * d.pos)) <= kInlierSamples) kept.push_back(d);
    const std::size_t m = kept.size();
    if (m < kMinDelays || static_cast<double>(m) < kMinInlierShare * static_cast<double>(n)) return std::nullopt;
    double mx = 0.0, my = 0.0;
    for (const DelayAt& d : kept) {
        mx += d.pos;
        my += d.delaySamples;
    }
    mx /= static_cast<double>(m);
    my /= static_cast<double>(m);
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (const DelayAt& d : kept) {
        sxx += (d.pos - mx) * (d.pos - mx);
        sxy += (d.pos - mx) * (d.delaySamples - my);
        syy += (d.delaySamples - my) * (d.delaySamples - my);
    }
    if (sxx <= 0.0 || syy <= 0.0) return std::nullopt;  // one position, or one delay throughout
    const double slope = sxy / sxx;
    const double residual = std::max(0.0, syy - slope * sxy);
    const double rSquared = 1.0 - residual / syy;
    const double residualRms = std::sqrt(residual / static_cast<double>(m));
    const double change = std::abs(slope) * (kept.back().pos - kept.front().pos);
    const double slopeError = std::sqrt(residual / static_cast<double>(m - 2) / sxx);
    const double ppm = slope * 1e6;
    if (rSquared < kMinRSquared || residualRms > kMaxResidualRms || change < kMinChangeSamples ||
        std::abs(slope) < kMinSlopeT * slopeError || std::abs(ppm) > kMaxClockPpm)
        return std::nullopt;
    return ppm;
}

std::string clockDriftWarning(double ppm) {
    // One ppm moves the delay by 60 µs each minute.
    const double perMinuteMs = std::abs(ppm) * 60.0 / 1000.0;
    std::string rounded = fixedText(ppm, 1);
    if (rounded == "-0.0") rounded = "0.0";
    return "两段录音的时钟相差约 " + std::string(ppm >= 0.0 || rounded == "0.0" ? "+" : "") + rounded +
           " ppm（每分钟 " + fixedText(perMinuteMs, 1) + " ms）：请使用动态模式";
}

}  // namespace vt::analysis
