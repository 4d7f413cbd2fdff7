// The phase compensator's mathematics: second-order all-pass sections
//   H(z) = (r^2 - 2 r cos(theta) z^-1 + z^-2) / (1 - 2 r cos(theta) z^-1 + r^2 z^-2),
// |H| = 1 everywhere. Phases in radians, omega in radians per sample, positive = advance.
// A section with direction < 0 runs backwards over the whole buffer (negated phase).
// Stateless: every call starts from zero state; in place; no allocation; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <numbers>
#include <vector>

#include "model/alignment_model.h"

namespace vt::allpass {

// Poles must stay well inside the unit circle: beyond 0.98 the sections ring for
// seconds and the double-precision state loses the |H| = 1 symmetry.
inline constexpr double kMaxRadius = 0.98;

// The pole angle of a section centred on fcHz, in radians per sample.
inline double poleAngle(double fcHz, double sampleRate) { return 2.0 * std::numbers::pi * fcHz / sampleRate; }

// Phase of one causal section at omega (principal value, not unwrapped).
double sectionPhase(double r, double theta, double omega);

// bulkShift * omega + sum of direction * sectionPhase; ignores `enabled`.
double compensatorPhase(const PhaseParams& params, double sampleRate, double omega);

// Filters in place through one section; r is clamped to [0, kMaxRadius].
void processSection(float* data, size_t count, double r, double theta, int direction);
void processSection(std::vector<float>& data, double r, double theta, int direction);

// Every section in list order over the whole vector; neither checks `enabled`
// nor applies `bulkShift` (callers fold that into the delay).
void processChain(std::vector<float>& data, const PhaseParams& params, double sampleRate);

// processChain() taken apart, for a caller that filters a signal in pieces: the chain's
// passes in order, each up to kPassSections sections of one direction (sections with a
// non-finite angle left out). runPass() over a whole signal from a fresh state is the
// pass processChain() makes; a forward pass over consecutive pieces with one state gives
// the same bits as over the whole. A backward pass runs from the end of what it is given.
inline constexpr int kPassSections = 4;
struct SectionCoefficients {
    double b0, b1, a1, a2;
};
struct ChainPass {
    std::array<SectionCoefficients, kPassSections> sections{};
    int count = 0;
    bool backwards = false;
};
struct PassState {
    std::array<double, kPassSections> s1{}, s2{};
};
std::vector<ChainPass> chainPasses(const PhaseParams& params, double sampleRate);
void runPass(const ChainPass& pass, PassState& state, float* data, size_t count);

}  // namespace vt::allpass
