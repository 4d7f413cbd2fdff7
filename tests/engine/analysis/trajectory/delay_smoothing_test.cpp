// Median filtering of window delays, merging of segments and the piecewise-constant
// segment list with its hold-or-bypass rule.
#include "analysis/trajectory/delay_smoothing.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// The measured delay is set a quarter sample off the whole one, so a test can tell whether a
// function changed one, the other or both.
WindowResult window(long long delay, bool valid = true) {
    WindowResult w;
    w.delay = delay;
    w.measuredDelaySamples = static_cast<double>(delay) + 0.25;
    w.valid = valid;
    return w;
}

// delays, valid and expected run in parallel, one entry for each window.
struct MedianCase {
    const char* name;
    std::vector<long long> delays;
    std::vector<bool> valid;
    std::vector<long long> expected;
};

class MedianFilter : public ::testing::TestWithParam<MedianCase> {};

TEST_P(MedianFilter, ReplacesOnlyInteriorWindowsWithValidNeighbours) {
    const MedianCase& c = GetParam();
    std::vector<WindowResult> windows;
    // Window i takes its delay and validity from entry i, so the lists of a case must be equally
    // long.
    for (size_t i = 0; i < c.delays.size(); ++i) windows.push_back(window(c.delays[i], c.valid[i]));
    medianFilterDelays(windows);
    ASSERT_EQ(windows.size(), c.expected.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        EXPECT_EQ(windows[i].delay, c.expected[i]) << "window " << i;
        // The filter corrects the whole delay only; the measured value keeps what the window
        // originally found, outliers included.
        EXPECT_EQ(windows[i].measuredDelaySamples, static_cast<double>(c.delays[i]) + 0.25) << "window " << i;
    }
}

// In "outlier" the middle window takes the median of 10, 50 and 12, which is 12; the end windows
// lack a neighbour and stay. In "chain" window 2 sees 100, 0, 100 and becomes 100; filtered in
// place it would see 0, 0, 100 and stay 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MedianFilter,
    ::testing::Values(MedianCase{"outlier", {10, 50, 12}, {true, true, true}, {10, 12, 12}},
                      // Medians come from the original delays, not from already filtered ones.
                      MedianCase{"chain", {0, 100, 0, 100, 0}, {true, true, true, true, true}, {0, 0, 100, 0, 0}},
                      MedianCase{"invalidNeighbour", {10, 50, 12, 90}, {true, true, false, true}, {10, 50, 12, 90}},
                      MedianCase{"invalidSelf", {10, 50, 12}, {true, false, true}, {10, 50, 12}},
                      MedianCase{"twoWindows", {10, 50}, {true, true}, {10, 50}}, MedianCase{"empty", {}, {}, {}}),
    [](const auto& info) { return info.param.name; });

AlignParams delayOf(long long d) {
    AlignParams p;
    p.delaySamples = d;
    return p;
}

// Segments are joined when one ends exactly where the next begins and their parameters agree.
TEST(Coalesce, MergesTouchingEqualNeighboursOnly) {
    const AlignParams a = delayOf(5), b = delayOf(6);
    // spans lists the expected start and end of each output segment in order.
    struct Row {
        std::vector<Segment> in;
        std::vector<std::pair<long long, long long>> spans;
    } rows[] = {
        {{{0, 100, a}, {100, 200, a}}, {{0, 200}}},
        {{{0, 100, a}, {101, 200, a}}, {{0, 100}, {101, 200}}},  // a gap is never bridged
        {{{0, 100, a}, {100, 200, b}}, {{0, 100}, {100, 200}}},
        {{{0, 100, a}, {50, 50, b}, {100, 200, a}}, {{0, 200}}},  // the empty segment is dropped
        {{{0, 100, a}, {100, 150, a}, {150, 300, a}, {300, 400, b}}, {{0, 300}, {300, 400}}},
        {{}, {}},
    };
    for (const Row& row : rows) {
        const auto out = coalesce(row.in);
        // The sizes must agree before the loop indexes both lists.
        ASSERT_EQ(out.size(), row.spans.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].start, row.spans[i].first);
            EXPECT_EQ(out[i].end, row.spans[i].second);
        }
    }
    // The merged segment keeps the first segment's params (equal within tolerance).
    AlignParams nearlyA = a;
    // Differs from a by 0.00005 of a sample, small enough to count as equal. The merged value of
    // exactly 0.0 then shows that the first segment's parameters are kept and not averaged.
    nearlyA.fractionalDelay = 5e-5;
    const auto merged = coalesce({{0, 100, a}, {100, 200, nearlyA}});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].params.fractionalDelay, 0.0);
}

// Windows of 1000 samples every 250: window i starts at 250 i, centre 250 i + 500.
struct Built {
    std::vector<WindowResult> windows;
    std::vector<Segment> segments;
};

// Builds one window per letter and runs the segment builder over them. Window i is given a delay
// of 10 + i, so the delay of a segment tells which window it came from.
Built build(const std::string& pattern, int run = 3) {
    // t trusted, u valid but untrusted, x invalid
    Built b;
    std::vector<AlignParams> params;
    for (size_t i = 0; i < pattern.size(); ++i) {
        WindowResult w;
        w.start = 250 * static_cast<long long>(i);
        w.length = 1000;
        w.valid = pattern[i] != 'x';
        w.trusted = pattern[i] == 't';
        w.held = true;  // stale flags must be cleared
        w.bypassed = true;
        b.windows.push_back(w);
        params.push_back(delayOf(10 + static_cast<long long>(i)));
    }
    // The region ends where the last window does: it starts at 250 (n - 1) and is 1000 long, which
    // gives 250 n + 750. For five windows that is 2000.
    b.segments =
        buildDynamicSegments(b.windows, params, 0, 250 * static_cast<long long>(pattern.size()) + 750, 250, run);
    return b;
}

// Writes one letter per window. Bypass is tested first, so a window carrying both flags would show
// as B.
std::string flags(const std::vector<WindowResult>& windows) {
    std::string s;
    for (const auto& w : windows) s += w.bypassed ? 'B' : w.held ? 'H' : '-';
    return s;
}

// run is the number of untrusted windows in a row at which holding ends. With 3, "tuuu" holds
// windows 1 and 2 and bypasses window 3; with 1, the first untrusted window is bypassed already. A
// trusted window restarts the count, as "tuutuu" shows.
TEST(BuildDynamicSegments, HoldsForFewerThanTheRunThenBypasses) {
    const struct {
        std::string pattern;
        int run;
        std::string flags;
    } rows[] = {
        {"tuuu", 3, "-HHB"}, {"tuuut", 3, "-HHB-"},
        {"txu", 3, "-BB"},  // an invalid window breaks the hold
        {"tuxu", 3, "-HBB"}, {"tuutuu", 3, "-HH-HH"},
        {"uut", 3, "BB-"},                           // nothing to hold before the first trusted window
        {"tuu", 1, "-BB"},   {"tuuuu", 3, "-HHBB"},  // once bypassed, the last good alignment is forgotten
    };
    for (const auto& row : rows) {
        const Built b = build(row.pattern, row.run);
        EXPECT_EQ(flags(b.windows), row.flags) << row.pattern;
    }
}

TEST(BuildDynamicSegments, SegmentsCarryHeldAlignmentsAndCoverTheRegion) {
    const Built b = build("tuuut");
    // Held windows 1 and 2 merge into window 0's segment; 3 is bypassed; 4 has its own.
    ASSERT_EQ(b.segments.size(), 3u);
    EXPECT_EQ(b.segments[0].start, 0);
    // The boundary is the middle between two window centres: those of windows 2 and 3 are 1000 and
    // 1250, so it falls at 1125.
    EXPECT_EQ(b.segments[0].end, 250 * 3 + 375);
    EXPECT_EQ(b.segments[0].params.delaySamples, 10);
    EXPECT_FALSE(b.segments[0].params.bypass);
    EXPECT_EQ(b.segments[1].start, 250 * 3 + 375);
    EXPECT_EQ(b.segments[1].end, 250 * 4 + 375);
    EXPECT_TRUE(b.segments[1].params.bypass);
    // Window 4 brings its own delay of 10 + 4; the alignment held before the bypass does not
    // return.
    EXPECT_EQ(b.segments[2].params.delaySamples, 14);
    // The last window's stretch would end at 1625 but is extended to the end of the region at
    // 2000.
    EXPECT_EQ(b.segments[2].end, 250 * 5 + 750);
}

TEST(BuildDynamicSegments, WindowStretchIsCentredOnTheWindow) {
    // Window 4 starts at 1000 with length 1000: its stretch is [1375, 1625).
    std::vector<WindowResult> windows(6);
    std::vector<AlignParams> params;
    for (size_t i = 0; i < windows.size(); ++i) {
        windows[i].start = 250 * static_cast<long long>(i);
        windows[i].length = 1000;
        windows[i].valid = windows[i].trusted = true;
        params.push_back(delayOf(static_cast<long long>(i)));
    }
    // The region starts at 100 and ends at 2000, so neither edge matches a computed one: centred
    // stretches would begin at 375 and end at 1875.
    const auto segs = buildDynamicSegments(windows, params, 100, 2000, 250, 3);
    ASSERT_EQ(segs.size(), 6u);
    EXPECT_EQ(segs[0].start, 100);
    EXPECT_EQ(segs[4].start, 1375);
    EXPECT_EQ(segs[4].end, 1625);
    EXPECT_EQ(segs[5].end, 2000);
    // Neighbours must meet exactly: a gap would leave samples without an alignment and an overlap
    // would give them two.
    for (size_t i = 1; i < segs.size(); ++i) EXPECT_EQ(segs[i].start, segs[i - 1].end);
}

TEST(BuildDynamicSegments, EdgesAreClampedIntoTheRegion) {
    std::vector<WindowResult> windows(2);
    windows[0].start = 0;
    // This window's centre, 5500, lies beyond the region's end at 3000, so an edge taken straight
    // from the centres would fall outside.
    windows[1].start = 5000;
    for (auto& w : windows) {
        w.length = 1000;
        w.valid = w.trusted = true;
    }
    const auto segs = buildDynamicSegments(windows, {delayOf(1), delayOf(2)}, 0, 3000, 250, 3);
    for (const auto& s : segs) {
        EXPECT_GE(s.start, 0);
        EXPECT_LE(s.end, 3000);
    }
    // The assignment empties the vector and passes that same vector on. Without windows there are
    // no segments, not even a bypassed one over the region.
    EXPECT_TRUE(buildDynamicSegments(windows = {}, {}, 0, 3000, 250, 3).empty());
}

TEST(BuildDynamicSegments, TrustedWindowWithoutAlignmentIsBypassed) {
    std::vector<WindowResult> windows(2);
    for (auto& w : windows) {
        w.length = 1000;
        w.valid = w.trusted = true;
    }
    windows[1].start = 250;
    // Two windows but one alignment, so index 1 has no entry in the list and must not be read.
    const auto segs = buildDynamicSegments(windows, {delayOf(1)}, 0, 1500, 250, 3);
    EXPECT_FALSE(windows[0].bypassed);
    // Being trusted is not enough, and the alignment of window 0 is not held over either: the
    // window is bypassed.
    EXPECT_TRUE(windows[1].bypassed);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_TRUE(segs[1].params.bypass);
}

}  // namespace
}  // namespace vt
