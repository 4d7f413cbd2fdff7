/*
 * Checks PeakPyramid by building it from known signals and comparing its levels and query columns
 * with values worked out independently. The parameterised test recomputes every level entry by
 * brute force, while the query tests cover rebuilds, odd requests, columns off the signal, level
 * choice and zoom. Each test calls build before it queries, and random signals come from fixed
 * seeds so a failure repeats. The query results are written to two caller-owned vectors, lows and
 * highs, with one value per column.
 */
#include "visual/peak_pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/test_signals.h"

namespace vt {
namespace {

// Brute-force extrema of samples [from, to), clamped to the signal.
std::pair<float, float> extrema(const std::vector<float>& x, long long from, long long to) {
    // At least one sample must remain after clamping, because minmax_element on an empty range
    // returns the end iterator, which must not be dereferenced. A start past the end is not
    // clamped, so callers keep it inside the signal.
    from = std::max(from, 0LL);
    to = std::min<long long>(to, static_cast<long long>(x.size()));
    const auto [lo, hi] = std::minmax_element(x.begin() + from, x.begin() + to);
    return {*lo, *hi};
}

// A length and the entry count expected at each level above the samples. Each count is the one
// below divided by 16, rounded up, and levels stop once a count is 16 or less: 257 gives 17, then
// 2, while 16 samples need no level.
struct ShapeRow {
    long long length;
    std::vector<size_t> levelSizes;
};

class PyramidShape : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(PyramidShape, LevelsHoldTheExtremaOfTheirSamples) {
    const ShapeRow& row = GetParam();
    const std::vector<float> x = testing::whiteNoise(row.length, 3);
    PeakPyramid p;
    p.build(x);
    EXPECT_EQ(p.length, row.length);
    EXPECT_EQ(p.samples, x);
    // These size checks are fatal because the loops below index both vectors by the expected
    // counts.
    ASSERT_EQ(p.mins.size(), row.levelSizes.size());
    ASSERT_EQ(p.maxs.size(), row.levelSizes.size());
    // Level k has entries of 16^(k+1) samples. The last entry may be partial: with 17 samples,
    // entry 1 covers only sample 16, and extrema clamps its range the same way.
    long long span = 16;
    for (size_t k = 0; k < row.levelSizes.size(); ++k, span *= 16) {
        ASSERT_EQ(p.mins[k].size(), row.levelSizes[k]) << "level " << k;
        ASSERT_EQ(p.maxs[k].size(), row.levelSizes[k]) << "level " << k;
        for (size_t i = 0; i < p.mins[k].size(); ++i) {
            const auto [lo, hi] = extrema(x, static_cast<long long>(i) * span, static_cast<long long>(i + 1) * span);
            ASSERT_EQ(p.mins[k][i], lo) << "level " << k << " entry " << i;
            ASSERT_EQ(p.maxs[k][i], hi) << "level " << k << " entry " << i;
        }
    }
}

// Lengths sit on and just past powers of 16, where a rounding slip would add or lose an entry:
// 4096 ends at 16 entries, 4097 needs a third level of 2.
INSTANTIATE_TEST_SUITE_P(Lengths, PyramidShape,
                         ::testing::Values(ShapeRow{0, {}}, ShapeRow{1, {}}, ShapeRow{16, {}}, ShapeRow{17, {2}},
                                           ShapeRow{256, {16}}, ShapeRow{257, {17, 2}}, ShapeRow{4096, {256, 16}},
                                           ShapeRow{4097, {257, 17, 2}}));

TEST(PyramidQuery, RebuildForgetsTheOldSignal) {
    PeakPyramid p;
    // 5000 samples give three levels (313, 20 and 2 entries), so any level left over shows up
    // after the 10-sample rebuild, which has none.
    p.build(testing::whiteNoise(5000, 1));
    p.build(std::vector<float>(10, 0.5f));
    EXPECT_EQ(p.length, 10);
    EXPECT_TRUE(p.mins.empty());
    EXPECT_TRUE(p.maxs.empty());
}

TEST(PyramidQuery, DegenerateRequests) {
    PeakPyramid p;
    p.build(std::vector<float>(1000, 0.7f));
    // Stale contents of different sizes show that query resets both vectors itself.
    std::vector<float> lo{1.0f, 2.0f}, hi{3.0f};
    p.query(0, 1000, 0, lo, hi);
    EXPECT_TRUE(lo.empty());
    EXPECT_TRUE(hi.empty());
    p.query(0, 1000, -4, lo, hi);
    EXPECT_TRUE(lo.empty());
    // An empty and a reversed range still return the requested number of columns. The signal is
    // 0.7 throughout, so zeros can only mean that nothing was read.
    for (auto [from, to] : {std::pair{500.0, 500.0}, std::pair{600.0, 100.0}}) {
        p.query(from, to, 8, lo, hi);
        EXPECT_EQ(lo, std::vector<float>(8, 0.0f));
        EXPECT_EQ(hi, std::vector<float>(8, 0.0f));
    }
    PeakPyramid empty;
    empty.build({});
    empty.query(0, 100, 4, lo, hi);
    EXPECT_EQ(hi, std::vector<float>(4, 0.0f));
}

TEST(PyramidQuery, ColumnsOutsideTheSignalStayZero) {
    // A constant signal: every column with a sample of it shows the constant.
    for (long long length : {100LL, 100000LL}) {
        PeakPyramid p;
        p.build(std::vector<float>(static_cast<size_t>(length), -0.25f));
        std::vector<float> lo, hi;
        const double span = static_cast<double>(length);
        // Columns are a tenth of the signal wide. For 100 samples that is 10, read from the
        // samples themselves; for 100000 it is 10000, read from 4096-sample entries. The last of
        // those spans 98304 to 102400, yet column 20, which starts at 100000, must stay zero.
        p.query(-span, 2.0 * span, 30, lo, hi);  // thirds: before, on, after the signal
        for (int j = 0; j < 30; ++j) {
            const bool inside = j >= 10 && j < 20;
            EXPECT_EQ(lo[static_cast<size_t>(j)], inside ? -0.25f : 0.0f) << length << " column " << j;
            EXPECT_EQ(hi[static_cast<size_t>(j)], inside ? -0.25f : 0.0f) << length << " column " << j;
        }
    }
}

TEST(PyramidQuery, ReadsTheCoarsestLevelNoWiderThanAColumn) {
    PeakPyramid p;
    p.build(std::vector<float>(1000000, 0.0f));
    ASSERT_EQ(p.mins.size(), 4u);      // 62500, 3907, 245, 16 entries
    // levelFor returns 0 for the samples and n for mins[n - 1], whose entries hold 16^n samples.
    // It picks the largest n whose entry fits the column, so 255.9 gives 1 and exactly 256 gives
    // 2.
    EXPECT_EQ(p.levelFor(1000.0), 2);  // mins[1]: 256 samples per entry
    EXPECT_EQ(p.levelFor(255.9), 1);
    EXPECT_EQ(p.levelFor(256.0), 2);
    EXPECT_EQ(p.levelFor(15.9), 0);
    EXPECT_EQ(p.levelFor(1e12), 4);  // the last level, however wide the column

    // One spike: its level-1 entry (256 samples) reaches into two of the 1000-sample
    // columns; the samples would show it in one, 4096-sample entries in about eight.
    std::vector<float> x(1000000, 0.0f);
    // Sample 500000 falls in level-1 entry 1953, samples 499968 to 500223, which straddles the
    // border between columns 499 and 500.
    x[500000] = 1.0f;
    p.build(x);
    std::vector<float> lo, hi;
    p.query(0, 1000000, 1000, lo, hi);
    std::vector<int> lit;
    for (int j = 0; j < 1000; ++j)
        if (hi[static_cast<size_t>(j)] > 0.0f) lit.push_back(j);
    EXPECT_EQ(lit, (std::vector<int>{499, 500}));
}

TEST(PyramidQuery, ColumnsBracketTheirSamplesAtEveryZoom) {
    // Each column covers at least its own samples and at most one entry more either side.
    const std::vector<float> x = testing::whiteNoise(300000, 11);
    PeakPyramid p;
    p.build(x);
    struct Zoom {
        double start, end;
        int columns;
    };
    // The first view has 300-sample columns and reads level 2, so f becomes 256. The others have
    // columns under 16 samples and read the samples with f = 1; the fourth also runs past the
    // signal's end.
    for (const Zoom z : {Zoom{0, 300000, 1000}, Zoom{12345.5, 22345.5, 1000}, Zoom{1000, 1100, 1000},
                         Zoom{299000, 300500, 700}, Zoom{7.25, 40.75, 3}}) {
        std::vector<float> lo, hi;
        p.query(z.start, z.end, z.columns, lo, hi);
        const double s = (z.end - z.start) / z.columns;
        const int level = p.levelFor(s);
        long long f = 1;
        for (int k = 0; k < level; ++k) f *= 16;
        for (int j = 0; j < z.columns; ++j) {
            const double x0 = z.start + j * s;
            // A sample belongs to the column with x0 <= n < x0 + s, hence the rounding up at both
            // ends.
            const long long ownFrom = static_cast<long long>(std::ceil(x0)),
                            ownTo = static_cast<long long>(std::ceil(x0 + s));
            // Past the last sample there is nothing to bracket, and extrema would get an empty
            // range.
            if (ownFrom >= static_cast<long long>(x.size())) continue;
            const auto [widestLo, widestHi] = extrema(x, static_cast<long long>(x0) - f, ownTo + f);
            EXPECT_GE(lo[static_cast<size_t>(j)], widestLo);
            EXPECT_LE(hi[static_cast<size_t>(j)], widestHi);
            // Zoomed in, a column can fall between samples: from 1000.5 to 1000.6 both bounds
            // round up to 1001. Only the outer bracket applies then.
            if (ownTo > ownFrom) {
                const auto [ownLo, ownHi] = extrema(x, ownFrom, ownTo);
                EXPECT_LE(lo[static_cast<size_t>(j)], ownLo) << z.start << " column " << j;
                EXPECT_GE(hi[static_cast<size_t>(j)], ownHi) << z.start << " column " << j;
            }
        }
    }
}

}  // namespace
}  // namespace vt
