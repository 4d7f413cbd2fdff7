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
// emissions are then requested more than once per window. Not thread-safe; one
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

    // `step` is the lag distance of neighbouring grid entries in samples; maxMove is J.
    LagSearch(int gridSize, int maxMove, int step, std::size_t budgetBytes = kDefaultBudgetBytes);

    // The best path's grid entry for each of `windows` windows (empty for 0 windows).
    std::vector<int> run(std::size_t windows, const Emission& emit);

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
