// The second-order sections of the analysis band-pass, shared by the whole-signal
// filter and the block-by-block one so that both compute every sample identically.
#pragma once

#include <cstddef>
#include <vector>

namespace vt::pre {

// Transposed direct form II; a0 normalised to 1.
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    // The state between two samples; it keeps the unrounded output.
    struct State {
        double s1 = 0.0;
        double s2 = 0.0;
    };

    static Biquad highPass(double sampleRate, double corner);
    static Biquad lowPass(double sampleRate, double corner);

    // Filters x[0], x[1], ... in place, continuing from `state`.
    void forward(float* x, std::size_t n, State& state) const {
        double s1 = state.s1, s2 = state.s2;
        for (std::size_t i = 0; i < n; ++i) step(x[i], s1, s2);
        state = {s1, s2};
    }

    // Filters x[n-1], x[n-2], ... in place: the time-reversed pass of a zero-phase filter.
    void backward(float* x, std::size_t n, State& state) const {
        double s1 = state.s1, s2 = state.s2;
        for (std::size_t i = n; i-- > 0;) step(x[i], s1, s2);
        state = {s1, s2};
    }

private:
    void step(float& x, double& s1, double& s2) const {
        const double in = x;
        const double y = b0 * in + s1;
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
        x = static_cast<float>(y);
    }
};

// The sections of the analysis band-pass between loHz and hiHz, high-pass first;
// a corner outside what the sample rate allows drops its section.
std::vector<Biquad> bandpassSections(double sampleRate, double loHz, double hiHz);

// Samples mirrored about each end sample run through the filters first, so that their
// start-up transients fall outside the signal.
inline std::size_t zeroPhasePadding(std::size_t length) { return length > 64 ? 64 : (length > 0 ? length - 1 : 0); }

}  // namespace vt::pre
