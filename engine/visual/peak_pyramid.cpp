/*
 * Builds a stack of ever coarser minimum and maximum envelopes and answers drawing queries from
 * it. build fills `samples`, `mins` and `maxs`, each level being reduced from the one before;
 * query asks levelFor which level suits the zoom and scans the entries each column touches. A
 * query may start only after build has finished, as build replaces the arrays it reads.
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

// The copy is a temporary, so this calls the overload that takes the signal over.
void PeakPyramid::build(const std::vector<float>& signal) { build(std::vector<float>(signal)); }

void PeakPyramid::build(std::vector<float>&& signal) {
    samples = std::move(signal);
    length = static_cast<std::int64_t>(samples.size());
    mins.clear();
    maxs.clear();

    const float* srcMin = samples.data();
    const float* srcMax = samples.data();
    std::int64_t n = length;
    // A signal of 1000 samples gives levels of 63 and 4 entries, then stops. The last group may be
    // short: here entry 62 covers only the 8 samples from 992.
    while (n > kFactor) {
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
        // The next level takes minima of these minima and maxima of these maxima, so no peak is
        // lost on the way up.
        srcMin = mins.back().data();
        srcMax = maxs.back().data();
        n = m;
    }
}

// For 300 samples per column it passes 16 and 256 but not 4096, giving level 2, or the last level
// built if there are fewer.
int PeakPyramid::levelFor(double samplesPerColumn) const {
    int level = 0;
    double factor = 1.0;
    while (level < static_cast<int>(mins.size()) && samplesPerColumn >= factor * static_cast<double>(kFactor)) {
        ++level;
        factor *= static_cast<double>(kFactor);
    }
    return level;
}

void PeakPyramid::query(double startSample, double endSample, int columns, std::vector<float>& minsOut,
                        std::vector<float>& maxsOut) const {
    const size_t count = static_cast<size_t>(std::max(columns, 0));
    minsOut.assign(count, 0.0f);
    maxsOut.assign(count, 0.0f);
    // Written as a negation so that NaN bounds are refused too; the outputs are already zeroed.
    if (columns <= 0 || !(startSample < endSample) || length == 0) return;
    if (!std::isfinite(startSample) || !std::isfinite(endSample)) return;

    const double s = (endSample - startSample) / columns;
    const int level = levelFor(s);
    const double f = std::pow(static_cast<double>(kFactor), level);
    const float* lo = level == 0 ? samples.data() : mins[static_cast<size_t>(level - 1)].data();
    const float* hi = level == 0 ? samples.data() : maxs[static_cast<size_t>(level - 1)].data();
    const std::int64_t levelLength =
        level == 0 ? length : static_cast<std::int64_t>(mins[static_cast<size_t>(level - 1)].size());
    const double lengthD = static_cast<double>(levelLength);

    for (int j = 0; j < columns; ++j) {
        const double x = startSample + j * s;
        // A column wholly before or after the signal shows nothing, even where a coarse
        // entry it would read reaches into the signal.
        if (x + s <= 0.0 || x >= static_cast<double>(length)) continue;
        // Bounds are rounded outwards to whole entries. At level 1, a column from 40 to 60 reads
        // entries 2 and 3, so samples 32 to 63 count towards it.
        const double firstD = std::floor(x / f);
        const double lastD = std::ceil((x + s) / f);
        if (lastD <= 0.0 || firstD >= lengthD) continue;
        const std::int64_t first = std::max<std::int64_t>(static_cast<std::int64_t>(firstD), 0);
        // Capped as a double before the cast, since a value too large for the integer type has no
        // defined result. At least one entry is read, even when a column is narrower than a
        // sample.
        const std::int64_t last =
            std::min(std::max(static_cast<std::int64_t>(std::min(lastD, lengthD)), first + 1), levelLength);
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
