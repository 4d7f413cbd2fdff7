// Band-limited reading of a mono buffer at fractional positions: 16-tap Kaiser-
// windowed sinc kernels (beta 5.5) for 256 sub-sample offsets, linearly interpolated
// between neighbouring rows. One process-wide table built on first use; reading is a
// pure function of it, allocates nothing and may run on any number of threads at once
// (the audio thread included).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/signal_span.h"

namespace vt {

// The delay e(n) of a curve through the nodes (positions[i], delays[i]), linear between
// them and held beyond its ends (positions ascending, as many as delays, at least one).
// `cursor` starts at 0 and follows n as it grows, so that a pass along the curve is linear.
inline double curveDelayAt(const std::vector<long long>& positions, const std::vector<double>& delays, long long n,
                           std::size_t& cursor) {
    const std::size_t last = positions.size() - 1;
    if (n <= positions.front()) return delays.front();
    if (n >= positions[last]) return delays[last];
    std::size_t& i = cursor;
    while (i < last && positions[i + 1] <= n) ++i;
    const long long p0 = positions[i];
    if (i < last && positions[i + 1] > p0) {
        const double width = static_cast<double>(positions[i + 1] - p0);
        return delays[i] + (delays[i + 1] - delays[i]) * static_cast<double>(n - p0) / width;
    }
    return delays[i];
}

class FractionalDelay {
public:
    static constexpr int kTaps = 16;
    static constexpr int kRows = 257;     // row p is the kernel for offset p/256; row 256 a whole sample
    static constexpr int kCentreTap = 7;  // tap j weights the sample at floor(pos) - 7 + j

    FractionalDelay();
    static const FractionalDelay* shared();

    // Value at `pos`; only indices in [first, end) exist. Zero mode reads zeros
    // outside; mirror mode reflects at the edges and fades to 0 over fadeLength.
    float read(const float* data, long long first, long long end, double pos, bool mirror, long long fadeLength) const;

    // Zero-mode reads at the evenly spaced positions (start + i * step) + shift for
    // i in [0, count): the same values as read() at each, to float rounding, with the
    // kernel built once for the run instead of once per sample.
    void readShifted(const float* data, long long first, long long end, long long start, long long step,
                     long long count, double shift, float* out) const;
    // out[i] = sign * (the value at from + i + shift) for i in [0, to - from), where every
    // tap lies inside `data` (indexed by position): the kernel is formed once and run as
    // a plain FIR, with no edge handling at all.
    void readInterior(const float* data, long long from, long long to, double shift, float sign, float* out) const;

    // The positions [first, end) that reads at from + shift ... to + shift may touch
    // (none for a shift that is not finite: such reads are zeros).
    struct Reach {
        long long first = 0;
        long long end = 0;
    };
    static Reach reach(long long from, long long to, double shift);

    // read() and readInterior() on part of a signal, which must cover every sample they
    // touch (mirrored ones included): the same values as on the whole.
    float read(const SignalSpan& signal, long long first, long long end, double pos, bool mirror,
               long long fadeLength) const;
    void readInterior(const SignalSpan& signal, long long from, long long to, double shift, float sign,
                      float* out) const;

    // The same on part of a signal, which must cover the reach of the reads within [first, end).
    void readShifted(const SignalSpan& signal, long long first, long long end, long long start, long long step,
                     long long count, double shift, float* out) const;

    // Renders outStart..outEnd-1 of `source` read at n + e(n), with e piecewise linear
    // through the nodes. Adds the number of reads outside [first, end) to *outOfRange.
    void renderCurve(const std::vector<float>& source, long long first, long long end, long long outStart,
                     long long outEnd, const std::vector<long long>& nodePositions,
                     const std::vector<double>& nodeDelays, int polarity, bool mirror, long long fadeLength,
                     std::vector<float>& out, long long* outOfRange) const;

    const float* row(int p) const { return table_[static_cast<std::size_t>(p)].data(); }

private:
    // `data` holds the sample at position `dataFirst`: the bodies of read() and readShifted().
    float readFrom(const float* data, long long dataFirst, long long first, long long end, double pos, bool mirror,
                   long long fadeLength) const;
    void readInteriorFrom(const float* data, long long dataFirst, long long from, long long to, double shift,
                          float sign, float* out) const;
    void readShiftedFrom(const float* data, long long dataFirst, long long first, long long end, long long start,
                         long long step, long long count, double shift, float* out) const;

    std::array<std::array<float, kTaps>, kRows> table_{};
};

}  // namespace vt
