// Cross-spectrum estimates of perfectly coherent pairs related by a known compensator,
// for the fitting and decision tests: the right answer is then known exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include "phase/allpass.h"
#include "phase/spectral_estimate.h"

namespace vt::testing {

inline double wrapPhase(double a) { return std::remainder(a, 2.0 * std::numbers::pi); }

// 48 kHz, N = 4096, bins 7 ... 1536 (80 Hz ... 18 kHz) taking every `step`-th, weights
// following the 1/f prior, `frames` frames.
inline SpectralEstimate modelledEstimate(const PhaseParams& truth, int step = 1, int frames = 20) {
    constexpr double kRate = 48000;
    constexpr int kN = 4096;
    SpectralEstimate est;
    est.sampleRate = kRate;
    est.fftSize = kN;
    est.frames = frames;
    est.loHz = 80;
    est.hiHz = 18000;
    for (int k = 7; k <= 1536; k += step) {
        const double f = k * kRate / kN, w = 2 * std::numbers::pi * k / kN;
        est.freqHz.push_back(f);
        est.omega.push_back(w);
        est.phase.push_back(wrapPhase(allpass::compensatorPhase(truth, kRate, w)));
        est.coherence.push_back(1.0);
        est.weight.push_back(80.0 / std::max(180.0, f));
        est.refPower.push_back(1.0);
        est.tgtPower.push_back(1.0);
        est.totalWeight += est.weight.back();
    }
    est.validWeightFraction = 1.0;
    return est;
}

inline PhaseParams pureDelay(int samples) {
    PhaseParams p;
    p.enabled = true;
    p.bulkShift = samples;
    return p;
}

// Two sections of opposite direction behind a two-sample shift.
inline PhaseParams knownCascade() {
    PhaseParams p;
    p.enabled = true;
    p.bulkShift = 2;
    p.sections = {{0.7, 300.0, -1}, {0.55, 2500.0, 1}};
    return p;
}

}  // namespace vt::testing
