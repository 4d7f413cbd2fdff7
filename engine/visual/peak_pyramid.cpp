/*
 * Reduces a signal to minimum and maximum envelopes and reads them back as one value pair per
 * drawn column. build() folds groups of 16 entries into one, level upon level, and query() then
 * reads a single level. columnsFor() works out that level and the column geometry from the signal
 * length alone, and Columns::entries() turns a column into a range of entries. levelsOf()
 * therefore has to count levels exactly as build() creates them, or query() would index an
 * envelope that does not exist.
 */
#include "visual/peak_pyramid.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vt {

namespace {

// Starting values of the group extrema: beyond any sample a float can hold in practice.
constexpr float kMinStart = 1e30f;
constexpr float kMaxStart = -1e30f;

}  // namespace

// The explicit temporary is an rvalue, so this reaches the moving overload instead of calling
// itself.
void PeakPyramid::build(const std::vector<float>& signal) { build(std::vector<float>(signal)); }

void PeakPyramid::build(std::vector<float>&& signal) {
    samples = std::move(signal);
    length = static_cast<std::int64_t>(samples.size());
    mins.clear();
    maxs.clear();

    const float* srcMin = samples.data();
    const float* srcMax = samples.data();
    std::int64_t n = length;
    while (n > kFactor) {
        // Rounded up so that a partial last group keeps an entry: 100 samples give 7, the last
        // covering samples 96 to 99.
        const std::int64_t m = (n + kFactor - 1) / kFactor;
        std::vector<float> lo(static_cast<size_t>(m)), hi(static_cast<size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t from = i * kFactor, to = std::min(from + kFactor, n);
            float a = kMinStart, b = kMaxStart;
            for (std::int64_t j = from; j < to; ++j) {
                a = std::min(a, srcMin[j]);
                b = std::max(b, srcMax[j]);
            }
            lo[static_cast<size_t>(i)] = a;
            hi[static_cast<size_t>(i)] = b;
        }
        mins.push_back(std::move(lo));
        maxs.push_back(std::move(hi));
        srcMin = mins.back().data();
        srcMax = maxs.back().data();
        n = m;
    }
}

namespace {

// Decimated levels a pyramid of `length` samples has: added while the level below has more
// than kFactor entries.
int levelsOf(std::int64_t length) {
    int levels = 0;
    // Same condition and rounding as in build(): 5000 samples shrink to 313, 20 and 2 entries,
    // hence 3 levels.
    for (std::int64_t n = length; n > PeakPyramid::kFactor; n = (n + PeakPyramid::kFactor - 1) / PeakPyramid::kFactor)
        ++levels;
    return levels;
}

int levelAmong(int levels, double samplesPerColumn) {
    int level = 0;
    double factor = 1.0;
    // With 300 samples per column the factor climbs to 16, then 256, and stops before 4096, giving
    // level 2 if the pyramid is that deep.
    while (level < levels && samplesPerColumn >= factor * static_cast<double>(PeakPyramid::kFactor)) {
        ++level;
        factor *= static_cast<double>(PeakPyramid::kFactor);
    }
    return level;
}

}  // namespace

int PeakPyramid::levelFor(double samplesPerColumn) const {
    return levelAmong(static_cast<int>(mins.size()), samplesPerColumn);
}

PeakPyramid::Columns PeakPyramid::columnsFor(std::int64_t length, double startSample, double endSample, int columns) {
    Columns c;
    // The negated comparison also rejects NaN bounds.
    if (columns <= 0 || !(startSample < endSample) || length == 0) return c;
    if (!std::isfinite(startSample) || !std::isfinite(endSample)) return c;
    c.none = false;
    c.start = startSample;
    c.step = (endSample - startSample) / columns;
    c.level = levelAmong(levelsOf(length), c.step);
    c.factor = std::pow(static_cast<double>(kFactor), c.level);
    c.group = static_cast<std::int64_t>(c.factor);
    c.length = length;
    c.levelLength = length;
    // Repeats the rounding of build(), so this equals the size of the envelope at that level.
    for (int k = 0; k < c.level; ++k) c.levelLength = (c.levelLength + kFactor - 1) / kFactor;
    return c;
}

std::pair<std::int64_t, std::int64_t> PeakPyramid::Columns::entries(int j) const {
    const double x = start + j * step;
    // A column wholly before or after the signal shows nothing, even where a coarse
    // entry it would read reaches into the signal.
    if (x + step <= 0.0 || x >= static_cast<double>(length)) return {0, 0};
    const double lengthD = static_cast<double>(levelLength);
    // Rounding outwards keeps partly covered entries: at factor 16, a column over samples 100 to
    // 140 reads entries 6 to 8, so neighbouring columns may share one.
    const double firstD = std::floor(x / factor);
    const double lastD = std::ceil((x + step) / factor);
    if (lastD <= 0.0 || firstD >= lengthD) return {0, 0};
    const std::int64_t first = std::max<std::int64_t>(static_cast<std::int64_t>(firstD), 0);
    // The end is limited while still a double, before the integer conversion. At least one entry
    // is kept even if the step is lost to rounding.
    const std::int64_t last =
        std::min(std::max(static_cast<std::int64_t>(std::min(lastD, lengthD)), first + 1), levelLength);
    return {first, last};
}

void PeakPyramid::query(double startSample, double endSample, int columns, std::vector<float>& minsOut,
                        std::vector<float>& maxsOut) const {
    const size_t count = static_cast<size_t>(std::max(columns, 0));
    minsOut.assign(count, 0.0f);
    maxsOut.assign(count, 0.0f);
    const Columns c = columnsFor(length, startSample, endSample, columns);
    if (c.none) return;
    // Level 0 has no stored envelope, so both pointers read the samples; level k sits at index k -
    // 1.
    const float* lo = c.level == 0 ? samples.data() : mins[static_cast<size_t>(c.level - 1)].data();
    const float* hi = c.level == 0 ? samples.data() : maxs[static_cast<size_t>(c.level - 1)].data();
    for (int j = 0; j < columns; ++j) {
        const auto [first, last] = c.entries(j);
        if (first >= last) continue;
        float a = lo[first], b = hi[first];
        for (std::int64_t i = first + 1; i < last; ++i) {
            a = std::min(a, lo[i]);
            b = std::max(b, hi[i]);
        }
        minsOut[static_cast<size_t>(j)] = a;
        maxsOut[static_cast<size_t>(j)] = b;
    }
}

}  // namespace vt
