// A waveform reduced for drawing at any zoom: the signal itself plus successive
// 16-fold decimated minimum/maximum envelopes. Level k's entries each cover 16^(k+1)
// samples; levels are added while the level below has more than 16 entries, so the
// last level has at most 16 and a signal of 16 samples or fewer has none.
//
// `query` reduces a sample range to a number of columns from the coarsest level whose
// entries are no wider than a column, reading about 16 entries per column whatever the
// zoom. Building allocates about 1/15 of the signal again; a built pyramid is only read,
// so any number of threads may query one at once.
#pragma once

#include <cstdint>
#include <vector>

namespace vt {

struct PeakPyramid {
    // Decimation factor between neighbouring levels.
    static constexpr std::int64_t kFactor = 16;

    std::int64_t length = 0;
    std::vector<float> samples;            // level "0": the signal, factor 1
    std::vector<std::vector<float>> mins;  // mins[k]: minima of groups of 16 entries of the level below
    std::vector<std::vector<float>> maxs;  // the matching maxima

    void build(const std::vector<float>& signal);
    // As above, taking the signal over instead of copying it.
    void build(std::vector<float>&& signal);

    // One minimum and one maximum per column over [startSample, endSample); both outputs
    // get max(columns, 0) entries. Columns with no sample of the signal stay 0.
    void query(double startSample, double endSample, int columns, std::vector<float>& minsOut,
               std::vector<float>& maxsOut) const;

    // The level `query` reads for `samplesPerColumn`: 0 for the samples themselves,
    // k + 1 for mins[k] / maxs[k].
    int levelFor(double samplesPerColumn) const;
};

}  // namespace vt
