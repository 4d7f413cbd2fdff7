// The second-order sections of the analysis band-pass, shared by the whole-signal
// filter and the block-by-block one so that both compute every sample identically.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::pre {

// Transposed direct form II; a0 normalised to 1.
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    // The state between two samples; it keeps the unrounded output.
    struct State {
        double s1 = 0.0;
        double s2 = 0.0;
        // Bit for bit: a zero's sign or a NaN's payload carries into the outputs too.
        bool sameBits(const State& o) const {
            return std::bit_cast<std::uint64_t>(s1) == std::bit_cast<std::uint64_t>(o.s1) &&
                   std::bit_cast<std::uint64_t>(s2) == std::bit_cast<std::uint64_t>(o.s2);
        }
    };

    static Biquad highPass(double sampleRate, double corner);
    static Biquad lowPass(double sampleRate, double corner);

    // Samples after which a run started from rest has, in practice, reached bit for bit the
    // state of a run over the same input started long before: the two trajectories meet
    // once their difference has decayed into the rounding. Measured on speech, noise and
    // quiet passages, they met within about 1000 time constants of the poles' decay; this
    // allows 1500. 0 when the section does not decay.
    long long warmUp() const;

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

    // forward() (or backward()) of `lanes` separate runs in place, `steps` samples each:
    // run j at at[j], at[j] + 1, ... (at[j], at[j] - 1, ... backwards) from states[j],
    // stepped side by side in vectors where the processor has them. Each gets exactly what
    // its own pass would give it; at[j] and states[j] are left past what ran. The runs
    // must not share samples.
    void runLanes(float** at, bool backwards, std::size_t steps, std::size_t lanes, State* states) const;

private:
    // The feedback term is added last, so each output waits on the one before through
    // one multiply and two additions rather than three.
    void step(float& x, double& s1, double& s2) const {
        const double in = x;
        const double y = b0 * in + s1;
        s1 = (b1 * in + s2) - a1 * y;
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
