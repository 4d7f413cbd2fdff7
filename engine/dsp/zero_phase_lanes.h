// The zero-phase band-pass of held signals, in place, with each pass split into chunks
// that run side by side as lanes of one recursion (Biquad::runLanes): a latency-bound
// pass becomes a throughput-bound one. Each chunk starts from rest a warm-up ahead of its
// start; one whose state there is not bit for bit the state the chunk before it reached
// is run again from that state, its input made anew from the source. The samples are
// those of the plain serial passes for any count of chunks. Allocates the warm-ups'
// inputs and the states at every block boundary; not thread-safe on the same buffers.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "dsp/biquad.h"

namespace vt::pre {

// One signal: `x` holds the n samples of `source` less `mean` (as a float, sample by
// sample), and is filtered in place; `pad` samples (less than n) mirrored about each end
// sample run through the filters first, kept aside.
struct HeldSignal {
    const float* source = nullptr;
    double mean = 0.0;
    float* x = nullptr;
    std::size_t n = 0;
    std::size_t pad = 0;
};

// Every section forwards, then backwards, over each signal mirrored about its end samples.
// `chunks` per signal and pass (0: picked for speed) and `warmUp` samples (-1: picked from each
// section's decay) change nothing but the time; tests pick them. Returns the chunks run again.
long long zeroPhaseInPlace(std::span<const HeldSignal> signals, const std::vector<Biquad>& sections,
                           long long chunks = 0, long long warmUp = -1);

}  // namespace vt::pre
