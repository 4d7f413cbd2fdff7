#include "dsp/abs_sum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vt::pre {
namespace {

struct InOrder {
    double sum = 0.0, peak = 0.0;
};

InOrder inOrder(const std::vector<float>& x) {
    InOrder r;
    for (float v : x) {
        const double m = std::fabs(v);
        r.sum += m;
        r.peak = std::max(r.peak, m);
    }
    return r;
}

std::vector<float> uniform(std::size_t n, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

struct Case {
    std::string name;
    std::vector<float> x;
    bool exact;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    // Lengths around the vector step, so every tail is met.
    for (std::size_t n : {0u, 1u, 7u, 15u, 16u, 17u, 33u, 4097u})
        c.push_back({"curve" + std::to_string(n), uniform(n, 1.0f, 7u + static_cast<unsigned>(n)), true});
    std::vector<float> pcm(48000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<float>(static_cast<int>((i * 7919) % 65536) - 32768) / 32768.0f;
    c.push_back({"pcm", pcm, true});
    c.push_back({"zeros", std::vector<float>(40, 0.0f), true});
    c.push_back({"denormals", {1e-45f, -3e-44f, 0.0f, 2e-42f}, true});
    // One tiny term puts the grid far below what a sum of this size can hold.
    std::vector<float> tiny = uniform(4097, 1.0f, 3);
    tiny[100] = 1e-30f;
    c.push_back({"tiny", tiny, false});
    // In order, each 2^-53 is lost against 1; summed apart they would survive.
    std::vector<float> lost(64, 0x1p-53f);
    lost[0] = 1.0f;
    c.push_back({"lost", lost, false});
    std::vector<float> nan = uniform(40, 1.0f, 5);
    nan[21] = std::numeric_limits<float>::quiet_NaN();
    c.push_back({"nan", nan, false});
    std::vector<float> inf = uniform(40, 1.0f, 6);
    inf[3] = -std::numeric_limits<float>::infinity();
    c.push_back({"inf", inf, false});
    return c;
}

TEST(AbsSum, ExactSumIsTheSumInOrderBitForBitOrNothing) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        AbsSum s;
        s.add(c.x.data(), static_cast<long long>(c.x.size()));
        const std::optional<double> got = s.exactSum();
        ASSERT_EQ(got.has_value(), c.exact);
        if (!got) continue;
        const InOrder want = inOrder(c.x);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want.sum));
        EXPECT_EQ(s.peak(), want.peak);
    }
}

TEST(AbsSum, StretchesAddUpAsOneList) {
    // A peak zone cut out of a curve: the two sides summed as one list in order.
    const std::vector<float> x = uniform(2001, 1.0f, 11);
    const std::vector<float> sides = [&] {
        std::vector<float> v(x.begin(), x.begin() + 990);
        v.insert(v.end(), x.begin() + 1003, x.end());
        return v;
    }();
    AbsSum s;
    s.add(x.data(), 990);
    s.add(x.data() + 1003, static_cast<long long>(x.size()) - 1003);
    ASSERT_TRUE(s.exactSum().has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*s.exactSum()), std::bit_cast<std::uint64_t>(inOrder(sides).sum));
    EXPECT_EQ(s.peak(), inOrder(sides).peak);

    // A tiny value on the other side alone spoils the grid of the whole.
    std::vector<float> y = x;
    y[1500] = 1e-30f;
    AbsSum t;
    t.add(y.data(), 990);
    t.add(y.data() + 1003, static_cast<long long>(y.size()) - 1003);
    EXPECT_FALSE(t.exactSum().has_value());
}

}  // namespace
}  // namespace vt::pre
