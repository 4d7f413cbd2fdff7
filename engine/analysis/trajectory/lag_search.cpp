#include "analysis/trajectory/lag_search.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "dsp/cpu_features.h"

namespace vt {
namespace {

// One offset's candidates for every entry, written as a maximum and a select on
// whether it changed (equivalent to "strictly greater") so that the loops vectorise.
[[gnu::always_inline]] inline void relaxMoves(const double* __restrict prev, double* __restrict best, int lo, int hi,
                                              int offset, double penalty) {
    for (int g = lo; g < hi; ++g) {
        const double cand = prev[g + offset] - penalty;
        const double held = best[g];
        best[g] = cand > held ? cand : held;
    }
}

[[gnu::always_inline]] inline void relaxMoves(const double* __restrict prev, double* __restrict best,
                                              std::int16_t* __restrict pointers, int lo, int hi, int offset,
                                              double penalty) {
    const auto mark = static_cast<std::int16_t>(offset);
    for (int g = lo; g < hi; ++g) {
        const double cand = prev[g + offset] - penalty;
        const double held = best[g];
        const std::int16_t heldMark = pointers[g];
        const double next = cand > held ? cand : held;
        pointers[g] = next != held ? mark : heldMark;
        best[g] = next;
    }
}

// Entries per stretch of one row: the stretch's scores, pointers and the previous
// scores it reads stay in the first-level cache while every move is tried on them.
constexpr int kStretch = 1024;

// One row of scores: every entry starts at the jump, then sees the moves in ascending
// order of the previous entry, then gets its emission, exactly as one whole-row pass
// per move would do; only the order in which entries are visited differs.
template <bool StorePointers>
[[gnu::always_inline]] inline void relaxRow(const double* prev, double jump, const double* emission, double* cur,
                                            std::int16_t* pointers, int G, int maxMove, const double* penalty) {
    for (int s0 = 0; s0 < G; s0 += kStretch) {
        const int s1 = std::min(G, s0 + kStretch);
        std::fill(cur + s0, cur + s1, jump);
        if constexpr (StorePointers) std::fill(pointers + s0, pointers + s1, LagSearch::kJumpPointer);
        for (int d = -maxMove; d <= maxMove; ++d) {
            const double pen = penalty[std::abs(d)];
            const int lo = std::max(s0, -d);
            const int hi = std::min(s1, G - d);
            if constexpr (StorePointers) relaxMoves(prev, cur, pointers, lo, hi, d, pen);
            else relaxMoves(prev, cur, lo, hi, d, pen);
        }
        for (int g = s0; g < s1; ++g) cur[g] += emission[g];
    }
}

// The same code for the baseline instruction set and, picked at run time, for AVX2
// (wider vectors only: maxima, selects and single additions round alike on both).
template <bool StorePointers>
void relaxRowBaseline(const double* prev, double jump, const double* emission, double* cur, std::int16_t* pointers,
                      int G, int maxMove, const double* penalty) {
    relaxRow<StorePointers>(prev, jump, emission, cur, pointers, G, maxMove, penalty);
}
#ifdef VT_X86_DISPATCH
template <bool StorePointers>
__attribute__((target("avx2"))) void relaxRowAvx2(const double* prev, double jump, const double* emission, double* cur,
                                                  std::int16_t* pointers, int G, int maxMove, const double* penalty) {
    relaxRow<StorePointers>(prev, jump, emission, cur, pointers, G, maxMove, penalty);
}
#endif

}  // namespace

LagSearch::LagSearch(int gridSize, int maxMove, int step, std::size_t budgetBytes)
    : size_(std::max(gridSize, 0)), maxMove_(std::clamp(maxMove, 0, 32767)), budget_(budgetBytes) {
    penalty_.resize(static_cast<size_t>(maxMove_) + 1);
    for (int d = 0; d <= maxMove_; ++d) {
        const double D = static_cast<double>(step) * d;
        penalty_[static_cast<size_t>(d)] = 0.001 * D + 0.00015 * D * D;
    }
}

int LagSearch::bestEntry(const std::vector<double>& scores) const {
    int best = 0;
    for (int g = 1; g < size_; ++g)
        if (scores[static_cast<size_t>(g)] > scores[static_cast<size_t>(best)]) best = g;
    return best;
}

template <bool StorePointers>
void LagSearch::advance(const std::vector<double>& prev, int prevBest, const std::vector<double>& emission,
                        std::vector<double>& cur, std::int16_t* pointers) const {
    const double jump = prev[static_cast<size_t>(prevBest)] - kJumpCost;
#ifdef VT_X86_DISPATCH
    if (hasAvx2()) {
        relaxRowAvx2<StorePointers>(prev.data(), jump, emission.data(), cur.data(), pointers, size_, maxMove_,
                                    penalty_.data());
        return;
    }
#endif
    relaxRowBaseline<StorePointers>(prev.data(), jump, emission.data(), cur.data(), pointers, size_, maxMove_,
                                    penalty_.data());
}

std::size_t LagSearch::blockRows(std::size_t windows) const {
    const std::size_t steps = windows > 0 ? windows - 1 : 0;
    const auto G = static_cast<size_t>(std::max(size_, 1));
    // A block of at least ~2 sqrt(steps) rows keeps the checkpoints from outgrowing the
    // block itself when the grid is very wide.
    const std::size_t block = std::max<std::size_t>(1, budget_ / (G * sizeof(std::int16_t)));
    return std::max(block, static_cast<std::size_t>(std::ceil(2.0 * std::sqrt(static_cast<double>(steps)))));
}

std::vector<int> LagSearch::run(std::size_t windows, const Emission& emit, const Settled& settled) {
    bpRows_ = 0;
    passes_ = 0;
    if (windows == 0 || size_ == 0) {
        std::vector<int> path(windows, 0);
        if (settled && windows > 0) settled(0, windows - 1, path);
        return path;
    }
    const auto G = static_cast<size_t>(size_);
    const std::size_t steps = windows - 1;  // transitions, each with one row of back-pointers

    const std::size_t block = blockRows(windows);
    const bool oneBlock = steps <= block;

    std::vector<int> best(windows, 0);  // best entry of each window's scores, for jumps
    std::vector<double> emission, prev, cur;
    std::vector<std::vector<double>> checkpoints;
    // Every row is written whole before it is read: no need to clear them first.
    std::unique_ptr<std::int16_t[]> pointers;
    if (oneBlock) {
        pointers.reset(new std::int16_t[steps * G]);
        bpRows_ = steps;
    }

    emit(0, emission);
    prev = emission;
    best[0] = bestEntry(prev);
    cur.resize(G);
    ++passes_;
    for (std::size_t i = 1; i < windows; ++i) {
        if (!oneBlock && (i - 1) % block == 0) checkpoints.push_back(prev);  // scores of window i - 1
        emit(i, emission);
        if (oneBlock) advance<true>(prev, best[i - 1], emission, cur, pointers.get() + (i - 1) * G);
        else advance<false>(prev, best[i - 1], emission, cur, nullptr);
        best[i] = bestEntry(cur);
        std::swap(prev, cur);
    }

    std::vector<int> path(windows, 0);
    path[windows - 1] = best[windows - 1];
    auto follow = [&](std::size_t i, const std::int16_t* row) {  // from window i to i - 1
        const int g = path[i];
        const std::int16_t bp = row[static_cast<size_t>(g)];
        path[i - 1] = bp == kJumpPointer ? best[i - 1] : std::clamp(g + bp, 0, size_ - 1);
    };
    if (oneBlock) {
        for (std::size_t i = steps; i >= 1; --i) follow(i, pointers.get() + (i - 1) * G);
        if (settled) settled(0, steps, path);
        return path;
    }

    // Blocks from the last one back: recompute the block's rows from its checkpoint.
    ++passes_;
    bpRows_ = block;
    pointers.reset(new std::int16_t[block * G]);
    for (std::size_t b = checkpoints.size(); b-- > 0;) {
        const std::size_t from = b * block;  // the checkpoint holds window `from`
        const std::size_t to = std::min(from + block, steps);
        prev.swap(checkpoints[b]);  // the checkpoint is not needed again; the old row is freed below
        for (std::size_t i = from + 1; i <= to; ++i) {
            emit(i, emission);
            advance<true>(prev, best[i - 1], emission, cur, pointers.get() + (i - from - 1) * G);
            std::swap(prev, cur);
        }
        for (std::size_t i = to; i > from; --i) follow(i, pointers.get() + (i - from - 1) * G);
        // path[from] is final too, but its emission was last requested in the block
        // before; it is reported with that block.
        if (settled) settled(from + 1, to, path);
        checkpoints[b].clear();
        checkpoints[b].shrink_to_fit();
    }
    if (settled) settled(0, 0, path);
    return path;
}

}  // namespace vt
