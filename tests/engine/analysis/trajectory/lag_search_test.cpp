// The trellis search against exhaustive enumeration of every path, and the
// checkpointed (bounded-memory) search against the one-pass search.
#include "analysis/trajectory/lag_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace vt {
namespace {

using Emissions = std::vector<std::vector<double>>;

double moveCost(int from, int to, int maxMove, int step) {
    const int d = std::abs(to - from);
    if (d > maxMove) return LagSearch::kJumpCost;
    const double D = static_cast<double>(step) * d;
    return std::min(LagSearch::kJumpCost, 0.001 * D + 0.00015 * D * D);
}

// A jump may start anywhere at the same price as from the best entry, which is never
// worse, so the optimum is the best path under the cheaper of move and jump.
double pathScore(const Emissions& e, const std::vector<int>& path, int maxMove, int step) {
    double s = e[0][static_cast<size_t>(path[0])];
    for (size_t i = 1; i < e.size(); ++i)
        s += e[i][static_cast<size_t>(path[i])] - moveCost(path[i - 1], path[i], maxMove, step);
    return s;
}

double bruteForceBest(const Emissions& e, int grid, int maxMove, int step) {
    std::vector<int> path(e.size(), 0);
    double best = -1e300;
    while (true) {
        best = std::max(best, pathScore(e, path, maxMove, step));
        size_t i = 0;
        while (i < path.size() && ++path[i] == grid) path[i++] = 0;
        if (i == path.size()) break;
    }
    return best;
}

Emissions randomEmissions(size_t windows, int grid, std::uint32_t seed, double sparsity) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Emissions e(windows, std::vector<double>(static_cast<size_t>(grid)));
    for (auto& row : e)
        for (double& v : row) v = u(rng) < sparsity ? u(rng) : 0.0;
    return e;
}

std::vector<int> search(const Emissions& e, int grid, int maxMove, int step, size_t budget) {
    LagSearch s(grid, maxMove, step, budget);
    return s.run(e.size(), [&](size_t i, std::vector<double>& out) { out = e[i]; });
}

TEST(LagSearch, FindsTheBestPathOfSmallTrellises) {
    const struct {
        size_t windows;
        int grid, maxMove, step;
        double sparsity;
    } rows[] = {{5, 6, 2, 1, 1.0}, {5, 7, 2, 2, 0.3}, {4, 9, 3, 1, 0.5}, {6, 5, 1, 1, 0.4}, {1, 8, 2, 1, 1.0}};
    std::uint32_t seed = 1;
    for (const auto& r : rows) {
        for (int trial = 0; trial < 20; ++trial) {
            const Emissions e = randomEmissions(r.windows, r.grid, seed++, r.sparsity);
            const auto path = search(e, r.grid, r.maxMove, r.step, LagSearch::kDefaultBudgetBytes);
            ASSERT_EQ(path.size(), r.windows);
            EXPECT_NEAR(pathScore(e, path, r.maxMove, r.step), bruteForceBest(e, r.grid, r.maxMove, r.step), 1e-9)
                << "grid " << r.grid << " trial " << trial;
        }
    }
}

TEST(LagSearch, TakesAJumpOnlyWhenItPays) {
    // Two windows, peaks 8 entries apart with moves of at most 2: only a jump reaches.
    Emissions e(2, std::vector<double>(10, 0.0));
    e[0][1] = 1.0;
    e[1][9] = 1.0;
    EXPECT_EQ(search(e, 10, 2, 1, LagSearch::kDefaultBudgetBytes), (std::vector<int>{1, 9}));
    // A second peak worth less than the jump price: the path stays put.
    e[1][9] = 0.8;
    EXPECT_EQ(search(e, 10, 2, 1, LagSearch::kDefaultBudgetBytes), (std::vector<int>{1, 1}));
}

TEST(LagSearch, TiesGoToTheLowestEntry) {
    const Emissions flat(3, std::vector<double>(6, 0.5));
    EXPECT_EQ(search(flat, 6, 2, 1, LagSearch::kDefaultBudgetBytes), (std::vector<int>{0, 0, 0}));
    // Entry 2 of the second window is reached equally well from entries 1 and 3.
    Emissions e(2, std::vector<double>(6, 0.0));
    e[0][1] = e[0][3] = 1.0;
    e[1][2] = 1.0;
    EXPECT_EQ(search(e, 6, 2, 1, LagSearch::kDefaultBudgetBytes), (std::vector<int>{1, 2}));
}

TEST(LagSearch, CheckpointedSearchMatchesOnePass) {
    const int grid = 300, maxMove = 7;
    const size_t windows = 257;
    Emissions e = randomEmissions(windows, grid, 42, 0.05);
    // A drifting ridge with gaps, so that paths move, jump and cross block edges.
    for (size_t i = 0; i < windows; ++i)
        if (i % 9 != 4) e[i][static_cast<size_t>((40 + 3 * i) % grid)] += 0.9;
    LagSearch whole(grid, maxMove, 2);
    const auto reference = whole.run(windows, [&](size_t i, std::vector<double>& out) { out = e[i]; });
    EXPECT_EQ(whole.forwardPasses(), 1);
    EXPECT_EQ(whole.backPointerRows(), windows - 1);

    for (size_t rows : {1u, 2u, 16u, 33u, 255u, 300u}) {
        LagSearch bounded(grid, maxMove, 2, rows * grid * sizeof(std::int16_t));
        const size_t expectedRows = std::max<size_t>(rows, 32);  // at least ~2 sqrt(windows) rows per block
        EXPECT_EQ(bounded.blockRows(windows), expectedRows);
        size_t requests = 0;
        // Settled stretches: every window once, its entry already final, and (but for
        // window 0 of a block search) requested since the stretch before.
        std::vector<int> reported(windows, 0);
        std::vector<bool> fresh(windows, false);
        bool staleSettled = false;
        const auto path = bounded.run(
            windows,
            [&](size_t i, std::vector<double>& out) {
                ++requests;
                fresh[i] = true;
                out = e[i];
            },
            [&](size_t first, size_t last, const std::vector<int>& sofar) {
                ASSERT_LE(first, last);
                ASSERT_LT(last, windows);
                for (size_t i = first; i <= last; ++i) {
                    ++reported[i];
                    EXPECT_EQ(sofar[i], reference[i]) << "window " << i << ", " << rows << " rows";
                    if (!fresh[i] && i > 0) staleSettled = true;
                }
                std::fill(fresh.begin(), fresh.end(), false);
            });
        EXPECT_EQ(path, reference) << rows << " rows";
        EXPECT_EQ(reported, std::vector<int>(windows, 1)) << rows << " rows";
        EXPECT_FALSE(staleSettled) << rows << " rows";
        if (expectedRows < windows - 1) {
            EXPECT_EQ(bounded.forwardPasses(), 2);
            EXPECT_EQ(bounded.backPointerRows(), expectedRows);
            EXPECT_EQ(requests, 2 * windows - 1);
        } else {
            EXPECT_EQ(bounded.forwardPasses(), 1);
            EXPECT_EQ(requests, windows);
        }
    }
}

TEST(LagSearch, WideMovesFitTheSixteenBitPointers) {
    // A move of 3000 entries in one step is still a move, not a jump, in both directions.
    const int grid = 3001;
    Emissions e(3, std::vector<double>(grid, 0.0));
    e[0][0] = 1.0;
    e[1][3000] = 1.0;
    e[2][0] = 1.0;
    LagSearch s(grid, 3000, 0, LagSearch::kDefaultBudgetBytes);  // step 0: every move is free
    const auto path = s.run(3, [&](size_t i, std::vector<double>& out) { out = e[i]; });
    EXPECT_EQ(path, (std::vector<int>{0, 3000, 0}));
}

}  // namespace
}  // namespace vt
