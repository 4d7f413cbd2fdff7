// Host audio is not trusted to be clean: a NaN or an infinity would run through the
// aligner's delay line and filters into every later sample, and subnormals cost the
// filters dearly. Real-time safe: one pass, no allocation.
#pragma once

#include <cfloat>
#include <cmath>

namespace vtp {

// Zeroes every sample that is not a finite normal number (or zero) in `numChannels` channels.
inline void zeroNonFiniteAndSubnormal(float* const* channels, int numChannels, int numSamples) {
    for (int c = 0; c < numChannels; ++c) {
        float* x = channels[c];
        for (int i = 0; i < numSamples; ++i) {
            const float a = std::fabs(x[i]);
            // False for NaN, infinities and subnormals alike.
            if (!(a >= FLT_MIN && a <= FLT_MAX)) x[i] = 0.0f;
        }
    }
}

}  // namespace vtp
