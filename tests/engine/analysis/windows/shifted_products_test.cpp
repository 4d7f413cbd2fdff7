/*
 * Checks the sums of products between a reference and a shifted target against a plain loop that
 * adds them position by position. The pair function, which handles two stretches in one call, and
 * the single-stretch function must both match that loop to the last bit. Floating-point addition
 * depends on order, so this also fixes the order in which terms are added.
 */
#include "analysis/windows/shifted_products.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dsp/fractional_delay.h"

namespace vt::analysis {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

// The sums position by position in order, skipping reads outside [readFirst, countEnd).
ShiftedProducts inOrder(const std::vector<float>& ref, const std::vector<float>& tgt, long long from, long long to,
                        double shift, long long readFirst, long long readEnd, long long countEnd) {
    ShiftedProducts s;
    // Takes every second position: [100, 2100) gives 1000 of them and [900, 4901) gives 2001, the
    // last being 4900.
    for (long long p = from; p < to; p += 2) {
        const double x = static_cast<double>(p) + shift;
        // Written as a test for skipping because comparisons with NaN are false: a NaN shift then
        // skips nothing. Turned round into a test for being inside the range, it would drop every
        // position.
        if (x < static_cast<double>(readFirst) || x >= static_cast<double>(countEnd)) continue;
        float t = 0.0f;
        FractionalDelay::shared()->readShifted(tgt.data(), readFirst, readEnd, p, 2, 1, shift, &t);
        const double rv = ref[static_cast<std::size_t>(p)], tv = t;
        s.rt += rv * tv;
        s.rr += rv * rv;
        s.tt += tv * tv;
    }
    return s;
}

// Comparing bits tells 0.0 from -0.0 and lets a NaN match an identical NaN, which a comparison of
// doubles would reject.
void expectBits(const ShiftedProducts& got, const ShiftedProducts& want) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.rt), std::bit_cast<std::uint64_t>(want.rt));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.rr), std::bit_cast<std::uint64_t>(want.rr));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.tt), std::bit_cast<std::uint64_t>(want.tt));
}

TEST(ShiftedProducts, PairIsEachStretchAloneInOrderBitForBit) {
    const std::vector<float> ref = noise(6000, 1), tgt = noise(6000, 2);
    const SignalSpan r = SignalSpan::whole(ref), t = SignalSpan::whole(tgt);
    struct Case {
        std::pair<long long, long long> a, b;
        double shift;
        long long readFirst, countEnd;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the case with limits 1003 and 5003 and shift 3, position 1000 reads at 1003 and counts,
    // while position 5000 reads at 5003 and does not.
    const Case cases[] = {
        {{100, 2100}, {900, 4901}, 3.0, 0, 6000},     // unequal lengths, b the longer
        {{1000, 5999}, {200, 1201}, -7.37, 0, 6000},  // a the longer, a fractional shift
        {{0, 3000}, {2500, 6000}, 12.5, 400, 5200},   // reads cut off at both ends
        {{300, 300}, {301, 2000}, 1.25, 0, 6000},     // an empty stretch
        {{996, 6000}, {0, 10}, 3.0, 1003, 5003},      // reads landing on both limits exactly
        {{100, 900}, {1000, 1800}, 0.0, 2000, 6000},  // nothing counted
        {{100, 900}, {1000, 1800}, nan, 0, 6000},     // a NaN shift counts every position
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.first << ".." << c.b.second << " shift " << c.shift);
        std::vector<float> sa, sb;
        const auto [pa, pb] = shiftedProductsPair(r, t, c.a, c.b, c.shift, c.readFirst, 6000, c.countEnd, sa, sb);
        const ShiftedProducts wantA = inOrder(ref, tgt, c.a.first, c.a.second, c.shift, c.readFirst, 6000, c.countEnd);
        const ShiftedProducts wantB = inOrder(ref, tgt, c.b.first, c.b.second, c.shift, c.readFirst, 6000, c.countEnd);
        expectBits(pa, wantA);
        expectBits(pb, wantB);
        std::vector<float> s;
        // The single form must agree with the same loop, so the two functions stay
        // interchangeable.
        expectBits(shiftedProducts(r, t, c.a.first, c.a.second, c.shift, c.readFirst, 6000, c.countEnd, s), wantA);
    }
}

}  // namespace
}  // namespace vt::analysis
