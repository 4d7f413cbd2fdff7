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
#include <utility>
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

    // How `query` lays `columns` columns over [startSample, endSample) of a signal of
    // `length` samples, worked out without a pyramid: for a caller that reduces the signal
    // itself to the very columns a pyramid of it would give.
    struct Columns {
        bool none = true;        // no column shows anything
        int level = 0;           // as levelFor()
        std::int64_t group = 1;  // samples per entry of that level: 16^level
        // [first, last): the entries of the level that column j reads; empty for a column
        // left at 0.
        std::pair<std::int64_t, std::int64_t> entries(int j) const;

        double start = 0.0, step = 0.0, factor = 1.0;
        std::int64_t length = 0, levelLength = 0;
    };
    static Columns columnsFor(std::int64_t length, double startSample, double endSample, int columns);
};

}  // namespace vt
