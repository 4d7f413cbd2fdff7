// The Viterbi search behind the delay trajectory: over a grid of G lag entries and
// a sequence of windows, find the path that maximises the summed emissions minus
// the price of moving between neighbouring windows (a move of at most J grid steps
// costs 0.001 D + 0.00015 D^2 for a change of D samples; any larger change is a
// jump at a fixed 0.85). Ties go to the jump, then to the lowest previous entry.
//
// Back-pointers are 16-bit offsets (the most negative value marks a jump). When a
// run's back-pointers would exceed the memory budget, the forward pass keeps score
// checkpoints instead and each block is recomputed during the backtrack, so memory
// stays bounded (budget + checkpoints) at the price of a second forward pass;
// emissions are then requested more than once per window. The backtrack reports
// each stretch of the path as soon as it is final, last block first, so that a
// caller can use a window's data while it is still at hand. Not thread-safe; one
// object per search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vt {

class LagSearch {
public:
    static constexpr std::int16_t kJumpPointer = INT16_MIN;
    static constexpr double kJumpCost = 0.85;
    static constexpr std::size_t kDefaultBudgetBytes = std::size_t{64} << 20;

    // Fills `out` with the G emissions of window `index` (0-based within the run).
    using Emission = std::function<void(std::size_t index, std::vector<double>& out)>;

    // Told that path[first..last] (inclusive) are final. Every window is reported once:
    // in one piece after a one-pass search, otherwise block by block from the last one
    // back, each block's windows just after their emissions were requested again
    // (window 0 comes last, on its own).
    using Settled = std::function<void(std::size_t first, std::size_t last, const std::vector<int>& path)>;

    // `step` is the lag distance of neighbouring grid entries in samples; maxMove is J.
    LagSearch(int gridSize, int maxMove, int step, std::size_t budgetBytes = kDefaultBudgetBytes);

    // The best path's grid entry for each of `windows` windows (empty for 0 windows).
    std::vector<int> run(std::size_t windows, const Emission& emit, const Settled& settled = {});

    // Back-pointer rows per block for a search over `windows` windows; the search
    // makes a single pass when windows - 1 rows fit one block.
    std::size_t blockRows(std::size_t windows) const;

    // Figures of the last run: back-pointer rows held at once, and forward passes made.
    std::size_t backPointerRows() const { return bpRows_; }
    int forwardPasses() const { return passes_; }

private:
    template <bool StorePointers>
    void advance(const std::vector<double>& prev, int prevBest, const std::vector<double>& emission,
                 std::vector<double>& cur, std::int16_t* pointers) const;
    int bestEntry(const std::vector<double>& scores) const;

    int size_ = 0;
    int maxMove_ = 0;
    std::vector<double> penalty_;  // by move distance in grid steps
    std::size_t budget_ = 0;
    std::size_t bpRows_ = 0;
    int passes_ = 0;
};

}  // namespace vt
