#include "analysis/trajectory/trajectory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "analysis/trajectory/lag_search.h"
#include "analysis/trajectory/trajectory_polarity.h"
#include "dsp/cpu_features.h"

namespace vt {
namespace {

// Window preparation: a peak this strong counts even when the levels are low, and
// windows this far below the track's typical level are quiet.
constexpr double kStrongPeak = 0.45;
constexpr double kQuietDb = -18.0;
// Emissions are divided by at least this much, so a curve whose highest peak is 0.06 reaches only
// half of its window's weight instead of being stretched to full score.
constexpr double kPeakAbsFloor = 0.12;
constexpr double kWeakWeight = 0.03;
// A usable window's weight in the search: its confidence, or its peak strength at this
// share when that is higher, never below the floor (a usable window always counts more
// than a weak one) and never above 1.
constexpr double kStrengthWeight = 0.65;
constexpr double kMinUsableWeight = 0.05;
// The least weight a trusted or strong window's vote carries in the run's polarity.
constexpr double kMinPolarityVoteWeight = 0.1;
// A correlation value of the other sign still supports its lag at this share, so that an
// unexpected inversion does not lose the lag.
constexpr double kOppositeSignShare = 0.8;
// The speed limit per hop is never below this many samples (the wander of the refined
// delay of a still source), nor the search's moves per hop below this many grid steps.
constexpr double kMinChangeSamples = 4.0;
constexpr int kMinMoveSteps = 2;
// A change between neighbouring windows is a jump, not a move, beyond the larger of
// this many samples and this multiple of the speed limit.
constexpr double kMinJumpSamples = 10.0;
constexpr double kJumpOverSpeed = 1.5;
// The z-score of a window's peak leaves out the lags this near it: the main lobe, at
// least 12 samples and a third of a millisecond wide (sample rate / 3000).
constexpr int kPeakExclusionSamples = 12;
constexpr double kPeakExclusionPerSecond = 3000.0;
// Smoothing: a 5-tap kernel (centre, first and second neighbours, summing to 1), each tap
// weighted by its window: a fill anchor by its confidence, any other window at the floor share.
constexpr double kSmoothCentre = 0.36;
constexpr double kSmoothFirst = 0.22;
constexpr double kSmoothSecond = 0.1;
constexpr double kSmoothFloorShare = 0.4;
// An anchor with confidence 0.5 thus keeps 0.4 + 0.6 * 0.5 = 0.7 of its tap.
constexpr double kSmoothConfidenceShare = 0.6;
// The silence run is counted with hops of at least this many seconds.
constexpr double kMinSilenceHopSeconds = 0.02;
// Polarity for the search: the run's dominant polarity, and when a window deviates.
constexpr double kDominantRatio = 1.15;
constexpr double kDeviatingPeak = 0.06;
constexpr double kDeviatingRatio = 1.25;
// Search ranges above this use every second lag, with a neighbour maximum in the emission.
constexpr int kFullGridMaxLag = 3000;
constexpr int kMaxMoveSteps = 30000;
// Refinement: a confirmed window has a distinct peak (z-score against the rest of
// the curve) of some height, or a plain confidence.
constexpr double kDistinctZ = 5.0;
constexpr double kDistinctMinRho = 0.045;
constexpr double kConfirmConfidence = 0.2;
// Smoothing keeps a window whose neighbours already agree with it to this much.
constexpr double kFlatNeighbours = 0.05;
constexpr double kSnapDistance = 0.03;
// Reference silence shorter than this many seconds is treated window by window.
constexpr double kSilenceSeconds = 0.8;

// The run's lag grid and speed limit.
struct Grid {
    int maxLag = 0;  // M
    int step = 1;
    int size = 0;            // entries 0 .. 2M in steps of `step`
    int maxMove = 0;         // J, in grid steps
    double maxChange = 0.0;  // v, samples per hop

    // Gives a position in a curve of 2M + 1 values, where index k stands for lag k - M: with M =
    // 4000 and step 2, entry 2000 is index 4000, which is lag 0.
    int lagIndex(int g) const { return std::min(g * step, 2 * maxLag); }
};

// Per-window working state of one call.
struct WindowState {
    double delay = 0.0;  // refined, then filled, smoothed and snapped
    // The reported delay. It differs from `delay` when a doubtful window repeats the last good
    // value or a boundary window borrows one.
    double finalDelay = 0.0;
    // Windows with the same id belong to one stretch without a jump between neighbours.
    std::int32_t segmentId = 0;
    bool bypassMark = false;
    // Set by refine() alone, so it tells a delay read from the window's own curve from a filled
    // one; it becomes `valid` in the delay curve.
    bool searchMark = false;
    // Trust as judged before the search. decide() may later raise the window's own `trusted` flag
    // but leaves this one, which the polarity decision receives separately.
    bool trustedPrep = false;
    bool usableCurve = false;
    // A weak window still takes part in the search at a small weight, but it cannot be confirmed
    // and has no say in the run's polarity unless its peak is strong or it is trusted, in which
    // case it would not be weak.
    bool weak = false;
    bool confirmed = false;
    bool fillAnchor = false;  // usable for filling
    bool silent = false;
    // The sign under which emission() and refine() read the curve, chosen in prepare().
    int polarity = 1;
    double posPeak = 0.0;
    double negPeak = 0.0;
    double peakAbs = kPeakAbsFloor;
    double weight = kWeakWeight;
};

long long centreOf(const WindowResult& w) { return w.start + w.length / 2; }

// How well a correlation value supports a lag under the window's polarity.
double favour(double x) { return x >= 0.0 ? x : -kOppositeSignShare * x; }

// A window's emission for grid entries [from, to) whose lags all have both neighbours
// (on the halved grid), four entries at a time and the rest one by one, with the very
// operations of Optimizer::emission's own loop: favour(), a maximum that keeps the
// first of equals, the division, the cap at 1 and the weight.
using Lanes = double __attribute__((vector_size(32)));
using FloatLanes = float __attribute__((vector_size(32)));
using Mask = long long __attribute__((vector_size(32)));

// In place, by reference: vectors passed by value would depend on the instruction set.
[[gnu::always_inline]] inline void favourLanes(Lanes& x) {
    const Lanes zero = {};
    const Lanes other = -kOppositeSignShare * x;
    const Mask keep = x >= zero;
    x = keep ? x : other;
}

[[gnu::always_inline]] inline void emissionLanes(Lanes& score, double peakAbs, double weight) {
    const Lanes one = {1.0, 1.0, 1.0, 1.0};
    const Lanes e = score / peakAbs;
    const Mask capped = one < e;
    score = (capped ? one : e) * weight;
}

template <bool Halved>
[[gnu::always_inline]] inline void emitStretch(const float* rho, double* out, int from, int to, double p,
                                               double peakAbs, double weight) {
    int g = from;
    for (; g + 4 <= to; g += 4) {
        Lanes score;
        if constexpr (Halved) {
            // Lags 2g - 1 .. 2g + 8 (2g + 8 <= 2M: within the curve).
            FloatLanes v, w;
            std::memcpy(&v, rho + 2 * g - 1, sizeof v);
            std::memcpy(&w, rho + 2 * g + 1, sizeof w);
            Lanes before = p * __builtin_convertvector(__builtin_shufflevector(v, v, 0, 2, 4, 6), Lanes);
            Lanes centre = p * __builtin_convertvector(__builtin_shufflevector(v, v, 1, 3, 5, 7), Lanes);
            Lanes after = p * __builtin_convertvector(__builtin_shufflevector(w, w, 0, 2, 4, 6), Lanes);
            favourLanes(before);
            favourLanes(centre);
            favourLanes(after);
            const Mask b = centre < before;
            score = b ? before : centre;
            const Mask a = score < after;
            score = a ? after : score;
        } else {
            float v[4];
            std::memcpy(v, rho + g, sizeof v);
            score = p * Lanes{v[0], v[1], v[2], v[3]};
            favourLanes(score);
        }
        emissionLanes(score, peakAbs, weight);
        std::memcpy(out + g, &score, sizeof score);
    }
    for (; g < to; ++g) {
        const int k = Halved ? 2 * g : g;
        double score = favour(p * rho[k]);
        if constexpr (Halved) {
            score = std::max(score, favour(p * rho[k - 1]));
            score = std::max(score, favour(p * rho[k + 1]));
        }
        out[g] = std::min(score / peakAbs, 1.0) * weight;
    }
}

// The same code for the baseline instruction set and, picked at run time, for AVX2
// (wider vectors only: no fused multiply-add, which would round differently).
template <bool Halved>
void emitStretchBaseline(const float* rho, double* out, int from, int to, double p, double peakAbs, double weight) {
    emitStretch<Halved>(rho, out, from, to, p, peakAbs, weight);
}
#ifdef VT_X86_DISPATCH
template <bool Halved>
__attribute__((target("avx2"))) void emitStretchAvx2(const float* rho, double* out, int from, int to, double p,
                                                     double peakAbs, double weight) {
    emitStretch<Halved>(rho, out, from, to, p, peakAbs, weight);
}
#endif

template <bool Halved>
void emitInterior(const float* rho, double* out, int from, int to, double p, double peakAbs, double weight) {
#ifdef VT_X86_DISPATCH
    if (hasAvx2()) {
        emitStretchAvx2<Halved>(rho, out, from, to, p, peakAbs, weight);
        return;
    }
#endif
    emitStretchBaseline<Halved>(rho, out, from, to, p, peakAbs, weight);
}

// Returns sorted indices; neighbouring entries enclose one run [first, end). A window marked as
// crossing a boundary gets a run of its own: with five windows and window 2 crossing, the bounds
// are 0, 2, 3, 5.
std::vector<size_t> runBoundaries(const std::vector<TrajectoryWindowInput>& windows,
                                  const std::vector<long long>& clipBoundaries) {
    std::vector<size_t> bounds{0};
    for (size_t i = 0; i < windows.size(); ++i) {
        if (windows[i].window.invalidReason == WindowInvalid::CrossesBoundary) {
            bounds.push_back(i);
            bounds.push_back(i + 1);
        } else if (i > 0) {
            const long long a = centreOf(windows[i - 1].window);
            const long long b = centreOf(windows[i].window);
            // Splits between two windows even if neither is marked as crossing. A boundary exactly
            // on a centre puts that window on the later side, which is also how
            // placeBoundaryWindows() treats equality.
            if (std::any_of(clipBoundaries.begin(), clipBoundaries.end(), [&](long long c) { return a < c && c <= b; }))
                bounds.push_back(i);
        }
    }
    bounds.push_back(windows.size());
    std::sort(bounds.begin(), bounds.end());
    // Crossing windows next to each other or at either end push the same index twice, and a
    // duplicate would form an empty run.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

class Optimizer {
public:
    Optimizer(std::vector<TrajectoryWindowInput>& windows, WindowCurves& curves,
              const std::vector<long long>& clipBoundaries, double sampleRate, const AnalysisOptions& options,
              double confidenceScale, bool severeClipping, std::size_t searchBudgetBytes)
        : in_(windows),
          curves_(curves),
          searchBudget_(searchBudgetBytes),
          clipBoundaries_(clipBoundaries),
          sampleRate_(sampleRate),
          options_(options),
          scale_(confidenceScale),
          severe_(severeClipping),
          state_(windows.size()) {}

    void trackRuns() {
        // Cleared up front because prepare() writes `trusted` only for windows with a usable
        // curve, and decide() would act on a flag left over from elsewhere.
        for (auto& record : in_) {
            record.window.trusted = false;
            record.window.held = false;
            record.window.bypassed = false;
        }
        const std::vector<size_t> bounds = runBoundaries(in_, clipBoundaries_);
        for (size_t r = 0; r + 1 < bounds.size(); ++r) trackRun(bounds[r], bounds[r + 1]);
        // Needs every run decided, since a boundary window may borrow from the run after it.
        placeBoundaryWindows();
    }

    TrajectoryResult finish(const analysis::AnalysisSignal& ref, const analysis::AnalysisSignal& tgt,
                            long long regionStart, long long regionEnd) {
        TrajectoryResult result;
        result.delayCurve.reserve(in_.size());
        for (size_t i = 0; i < in_.size(); ++i) {
            const WindowResult& w = in_[i].window;
            const WindowState& s = state_[i];
            DelayPoint node;
            node.pos = std::clamp(centreOf(w), regionStart, std::max(regionStart, regionEnd));
            node.delaySamples = s.finalDelay;
            node.confidence = w.confidence;
            node.valid = s.searchMark;
            node.bypassed = s.bypassMark;
            node.segmentId = s.segmentId;
            result.delayCurve.push_back(node);
        }

        double confidenceSum = 0.0;
        size_t validCount = 0;
        std::vector<double> trustedDelays, searchedDelays;
        for (size_t i = 0; i < in_.size(); ++i) {
            const WindowResult& w = in_[i].window;
            if (w.valid) {
                confidenceSum += w.confidence;
                ++validCount;
            }
            if (w.trusted && !state_[i].bypassMark) trustedDelays.push_back(state_[i].finalDelay);
            if (state_[i].searchMark) searchedDelays.push_back(state_[i].finalDelay);
        }
        // The mean covers untrusted windows as well, as long as they are valid; prepare() has
        // already scaled the confidence of those with a usable curve.
        result.confidence = validCount > 0 ? confidenceSum / static_cast<double>(validCount) : 0.0;
        result.hasTrusted = !trustedDelays.empty();
        // Without a trusted window the median comes from the searched ones, so a delay is still
        // reported; `hasTrusted` tells the two cases apart.
        std::vector<double>& pick = trustedDelays.empty() ? searchedDelays : trustedDelays;
        if (!pick.empty()) {
            std::sort(pick.begin(), pick.end());
            // An even count takes the upper of the two middle values, for example the third of
            // four, so the result is a delay that some window really has.
            result.medianDelay = pick[pick.size() / 2];
        }

        std::vector<bool> trustedPrep(in_.size());
        for (size_t i = 0; i < in_.size(); ++i) trustedPrep[i] = state_[i].trustedPrep;
        result.windows.reserve(in_.size());
        // The input records give up their window results here, so nothing after this line may read
        // them through in_.
        for (auto& record : in_) result.windows.push_back(std::move(record.window));
        decideTrajectoryPolarity(ref, tgt, result.windows, trustedPrep, regionStart, regionEnd,
                                 options_.polarityConsistencyThreshold, nextId_, result);
        return result;
    }

private:
    void trackRun(size_t first, size_t end) {
        // The id is given to the whole run before the early returns, so bypassed runs have one
        // too. Later splits at jumps draw from the same counter.
        const std::int32_t runId = nextId_++;
        for (size_t i = first; i < end; ++i) state_[i].segmentId = runId;

        if (end - first == 1 && in_[first].window.invalidReason == WindowInvalid::CrossesBoundary) {
            // This bypass is provisional: placeBoundaryWindows() lifts it if a kept window is
            // found on the right side.
            state_[first].bypassMark = true;
            in_[first].window.bypassed = true;
            return;
        }
        // The first valid window with a curve sets the lag range of the run. Windows with a
        // different range are left out of the search, since one grid fits only one curve length.
        // With M below 1 there is nothing to search and the run is bypassed.
        int M = -1;
        for (size_t i = first; i < end && M < 0; ++i)
            if (in_[i].window.valid && curves_.hasCurve(i)) M = curves_.maxLag(i);
        if (M < 1) {
            bypassAll(first, end);
            return;
        }

        const Grid grid = makeGrid(M, first, end);
        const int trustedCount = prepare(first, end, M);
        // `end` stands for "no usable window yet". The search covers only the span from the first
        // to the last usable window; the windows outside it get their delays from fill().
        size_t a = end, b = end;
        for (size_t i = first; i < end; ++i)
            if (state_[i].usableCurve) {
                if (a == end) a = i;
                b = i;
            }
        if (a != end) searchAndRefine(grid, a, b);
        fill(first, end);
        smooth(first, end, grid);
        // Snapping follows smoothing, which could otherwise pull a delay off the whole sample
        // again: 12.98 becomes 13, while 12.95 stays.
        for (size_t i = first; i < end; ++i) {
            const double whole = static_cast<double>(std::llround(state_[i].delay));
            if (std::abs(state_[i].delay - whole) <= kSnapDistance) state_[i].delay = whole;
        }
        // Ids are assigned from the smoothed and snapped delays: with a threshold of 10, delays
        // 20, 21, 60 keep the run's id for the first two and give the third a new one.
        const double jump = jumpThreshold(grid);
        for (size_t i = first + 1; i < end; ++i)
            state_[i].segmentId =
                std::abs(state_[i].delay - state_[i - 1].delay) > jump ? nextId_++ : state_[i - 1].segmentId;
        markSilence(first, end);
        decide(first, end, trustedCount);
    }

    // Leaves `finalDelay` alone: a run bypassed before the search reports 0, one bypassed at the
    // end of decide() keeps the delays found for it.
    void bypassAll(size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            state_[i].bypassMark = true;
            in_[i].window.held = false;
            in_[i].window.bypassed = true;
        }
    }

    // Prefers the real distance between the first two window starts; the configured hop serves
    // runs of one window or starts that do not increase.
    double hopSeconds(size_t first, size_t end) const {
        double h = options_.dynamicHopMs / 1000.0;
        if (end - first >= 2) {
            const long long diff = in_[first + 1].window.start - in_[first].window.start;
            if (diff > 0) h = static_cast<double>(diff) / sampleRate_;
        }
        return h;
    }

    Grid makeGrid(int M, size_t first, size_t end) {
        Grid g;
        g.maxLag = M;
        g.step = M <= kFullGridMaxLag ? 1 : 2;
        // For M = 3001 the step is 2 and the size (6002 + 1) / 2 + 1 = 3002, so the last entry,
        // 3001, is curve index 6002.
        g.size = (2 * M + g.step - 1) / g.step + 1;  // 2M is always the last entry
        hop_ = hopSeconds(first, end);
        // For instance, 5 ms per second with a hop of 0.05 s at 44100 Hz gives 11.025, rounded up
        // to 12 samples per hop.
        double v = std::ceil(options_.maxSpeedMsPerSec / 1000.0 * hop_ * sampleRate_);
        if (!(v > kMinChangeSamples)) v = kMinChangeSamples;  // v is whole; also a speed that is not a number
        g.maxChange = v;
        const double moves = std::ceil(v / g.step);
        // The cap is applied before the conversion to int, so a huge speed cannot overflow it, and
        // it stays within the 16-bit offsets of the search. `maxChange` keeps the uncapped value
        // for the jump threshold.
        g.maxMove = moves <= kMinMoveSteps ? kMinMoveSteps : static_cast<int>(std::min<double>(moves, kMaxMoveSteps));
        return g;
    }

    // A speed limit of 4 samples gives max(10, 6) = 10, one of 12 gives 18.
    double jumpThreshold(const Grid& grid) const { return std::max(kMinJumpSamples, kJumpOverSpeed * grid.maxChange); }

    // Scalars of every window with a usable curve, its weight and polarity for the search.
    int prepare(size_t first, size_t end, int M) {
        int trustedCount = 0;
        double posSum = 0.0, negSum = 0.0;
        for (size_t i = first; i < end; ++i) {
            TrajectoryWindowInput& rec = in_[i];
            WindowState& s = state_[i];
            if (!hasUsableCurve(i, M)) continue;
            s.usableCurve = true;
            const WindowCurves::Peaks peaks = curves_.peaks(i);
            s.posPeak = peaks.pos;
            s.negPeak = peaks.neg;
            s.peakAbs = std::max({kPeakAbsFloor, s.posPeak, s.negPeak});

            const double c = rec.window.confidence * scale_;
            // Written back, so refine(), smooth() and the reported mean all see the scaled value.
            // Running this twice on a window would scale it twice.
            rec.window.confidence = c;
            const double strength = rec.peakStrength * scale_;
            // Severe clipping trusts no window here, which leaves the trusted count at 0 and makes
            // decide() bypass the run.
            s.trustedPrep = !severe_ && !rec.window.atSearchEdge && c >= options_.confidenceThreshold;
            rec.window.trusted = s.trustedPrep;
            const bool strong = strength >= kStrongPeak;
            const bool finite = std::isfinite(rec.refLevelDb) && std::isfinite(rec.tgtLevelDb);
            const bool loud = rec.refLevelDb >= kQuietDb && rec.tgtLevelDb >= kQuietDb;
            // Levels that are not finite say nothing about loudness, so such a window must earn
            // its place by trust or a strong peak.
            const bool usable = finite ? (s.trustedPrep || loud || strong) : (strong || s.trustedPrep);
            s.weak = !usable;
            // Strength 0.6 and confidence 0.3 give max(0.39, 0.3) = 0.39. A loud window with
            // almost no peak still gets 0.05, above the 0.03 of a weak one.
            s.weight =
                usable ? std::clamp(std::max(kStrengthWeight * strength, c), kMinUsableWeight, 1.0) : kWeakWeight;
            if (s.trustedPrep || strong) {
                const double w = std::max(s.weight, kMinPolarityVoteWeight);
                negSum += w * s.negPeak;
                posSum += w * s.posPeak;
            }
            if (s.trustedPrep) ++trustedCount;
        }
        // The inverted side must win by more than 15 percent: sums of 1.0 positive and 1.1
        // negative stay positive, 1.2 negative flips. No votes at all also mean positive.
        const int dominant = negSum > kDominantRatio * posSum ? -1 : 1;
        for (size_t i = first; i < end; ++i) {
            WindowState& s = state_[i];
            s.polarity = dominant;
            if (!s.usableCurve || s.weak) continue;
            // With a positive run and a positive peak of 0.20, a negative peak of 0.24 keeps the
            // run's polarity and one of 0.26 overrides it, as the limit is 0.25. Weak windows have
            // already been skipped, so noise in them cannot flip the sign.
            if (dominant > 0 && s.negPeak >= kDeviatingPeak && s.negPeak > kDeviatingRatio * s.posPeak) s.polarity = -1;
            else if (dominant < 0 && s.posPeak >= kDeviatingPeak && s.posPeak > kDeviatingRatio * s.negPeak)
                s.polarity = 1;
        }
        return trustedCount;
    }

    // emission() and refine() index the whole curve without further checks, so both the common
    // range and a complete curve are required here.
    bool hasUsableCurve(size_t i, int M) const {
        return in_[i].window.valid && curves_.maxLag(i) == M && curves_.complete(i);
    }

    void emission(const Grid& grid, size_t i, std::vector<double>& out) {
        const WindowState& s = state_[i];
        if (!s.usableCurve) {
            out.assign(static_cast<size_t>(grid.size), 0.0);
            return;
        }
        out.resize(static_cast<size_t>(grid.size));
        const std::vector<float>& rho = curves_.rho(i);
        const double p = s.polarity;
        const int last = 2 * grid.maxLag;
        const bool halved = grid.maxLag > kFullGridMaxLag;
        auto one = [&](int g) {
            const int k = grid.lagIndex(g);
            double score = favour(p * rho[static_cast<size_t>(k)]);
            if (halved) {
                if (k > 0) score = std::max(score, favour(p * rho[static_cast<size_t>(k - 1)]));
                if (k < last) score = std::max(score, favour(p * rho[static_cast<size_t>(k + 1)]));
            }
            out[static_cast<size_t>(g)] = std::min(score / s.peakAbs, 1.0) * s.weight;
        };
        // The first and last entries on their own: their lags lack a neighbour. The halved
        // grid's entries between are lags 2g (its last entry is 2M, the curve's end).
        one(0);
        if (grid.size > 1) one(grid.size - 1);
        if (halved) emitInterior<true>(rho.data(), out.data(), 1, grid.size - 1, p, s.peakAbs, s.weight);
        else emitInterior<false>(rho.data(), out.data(), 1, grid.size - 1, p, s.peakAbs, s.weight);
    }

    // The search over windows a..b; each window is refined as soon as its path entry is
    // final, while the search's last request for its curve is still recent.
    void searchAndRefine(const Grid& grid, size_t a, size_t b) {
        const size_t n = b - a + 1;
        std::size_t budget = searchBudget_;
        if (curves_.remeasures()) {
            // Blocks no longer than the cache, so that a block's curves are still cached
            // when its windows are refined (curves read back from the file are cheap to
            // read again).
            const std::size_t rows = std::max<std::size_t>(1, curves_.cacheCapacity() - 1);
            // Converts the row limit to bytes, at two per back-pointer, because LagSearch derives
            // its rows from a byte budget.
            budget = std::min(budget, rows * static_cast<std::size_t>(grid.size) * sizeof(std::int16_t));
        }
        LagSearch searcher(grid.size, grid.maxMove, grid.step, budget);
        // Sized from the search's own answer, which can exceed the budgeted rows: 10001 windows
        // mean blocks of at least 200 rows, hence a cache of 201. More than n curves are never
        // asked for.
        if (curves_.remeasures()) curves_.reserveCache(std::min(n, searcher.blockRows(n) + 1));
        searcher.run(
            n, [&](size_t rel, std::vector<double>& out) { emission(grid, a + rel, out); },
            [&](size_t first, size_t last, const std::vector<int>& path) {
                for (size_t rel = first; rel <= last; ++rel) refine(grid, a + rel, path[rel]);
            });
    }

    void refine(const Grid& grid, size_t i, int pathEntry) {
        const int M = grid.maxLag;
        const int last = 2 * M;
        const int exclusion =
            std::max(kPeakExclusionSamples, static_cast<int>(std::llround(sampleRate_ / kPeakExclusionPerSecond)));
        WindowState& s = state_[i];
        int k = grid.lagIndex(pathEntry);
        if (!s.usableCurve) {
            s.delay = k - M;
            return;
        }
        WindowResult& w = in_[i].window;
        const std::vector<float>& rho = curves_.rho(i);
        const double p = s.polarity;
        auto at = [&](int j) { return static_cast<double>(rho[static_cast<size_t>(j)]); };

        const int centre = k;
        double best = favour(p * at(k));
        for (int j = std::max(0, centre - 2); j <= std::min(last, centre + 2); ++j) {
            if (j == centre) continue;
            const double v = favour(p * at(j));
            if (v > best) {
                best = v;
                k = j;
            }
        }
        double d = k - M;
        if (k > 0 && k < last) {
            const double sigma = at(k) < 0.0 ? -1.0 : 1.0;
            d += parabolicOffset(sigma * at(k - 1), sigma * at(k), sigma * at(k + 1));
        }

        double sum = 0.0, sumSq = 0.0;
        long long count = 0;
        // The lags outside the main lobe, below it and then above it, in ascending order.
        auto accumulate = [&](int from, int to) {
            for (int j = from; j < to; ++j) {
                const double m = std::abs(at(j));
                sum += m;
                sumSq += m * m;
            }
            count += std::max(0, to - from);
        };
        accumulate(0, std::min(last + 1, k - exclusion));
        accumulate(std::max(0, k + exclusion + 1), last + 1);
        bool distinct = false;
        if (count > 2) {
            const double mean = sum / static_cast<double>(count);
            const double sd = std::sqrt(std::max(0.0, sumSq / static_cast<double>(count) - mean * mean));
            distinct = (std::abs(at(k)) - mean) / std::max(1e-9, sd) >= kDistinctZ;
        }
        s.confirmed = !severe_ && !w.atSearchEdge && !s.weak &&
                      ((distinct && std::abs(at(k)) >= kDistinctMinRho) || w.confidence >= kConfirmConfidence);
        s.fillAnchor = s.confirmed || s.trustedPrep;
        s.searchMark = true;
        s.delay = d;
        w.delay = std::llround(d);
        w.measuredDelaySamples = d;
        w.sign = at(k) < 0.0 ? -1 : 1;
    }

    void fill(size_t first, size_t end) {
        bool any = false;
        for (size_t i = first; i < end; ++i) any = any || state_[i].fillAnchor;
        // With no confirmed or trusted window, every refined one serves as an anchor. decide()
        // still bypasses such a run, but its curve then follows the measurements.
        if (!any)
            for (size_t i = first; i < end; ++i)
                if (state_[i].searchMark) state_[i].fillAnchor = true;
        std::vector<size_t> anchors;
        for (size_t i = first; i < end; ++i)
            if (state_[i].fillAnchor) anchors.push_back(i);
        if (anchors.empty()) return;
        // Outside the anchors the nearest one's delay is repeated rather than extrapolated.
        for (size_t i = first; i < anchors.front(); ++i) state_[i].delay = state_[anchors.front()].delay;
        for (size_t i = anchors.back() + 1; i < end; ++i) state_[i].delay = state_[anchors.back()].delay;
        for (size_t k = 0; k + 1 < anchors.size(); ++k) {
            const size_t lo = anchors[k], hi = anchors[k + 1];
            const double da = state_[lo].delay, db = state_[hi].delay;
            for (size_t i = lo + 1; i < hi; ++i) {
                // An ease curve, level at both anchors: between delays 10 and 20 with three
                // windows in the gap, the values are 11.5625, 15 and 18.4375.
                const double e = static_cast<double>(i - lo) / static_cast<double>(hi - lo);
                state_[i].delay = da + (db - da) * e * e * (3.0 - 2.0 * e);
            }
        }
    }

    void smooth(size_t first, size_t end, const Grid& grid) {
        const double T = jumpThreshold(grid);
        // The taps read this copy, so the result does not depend on the order in which windows are
        // smoothed.
        std::vector<double> d(end - first);
        for (size_t i = first; i < end; ++i) d[i - first] = state_[i].delay;
        auto weightOf = [&](size_t i, double base) {
            if (!state_[i].fillAnchor) return base * kSmoothFloorShare;
            return base * (kSmoothFloorShare + kSmoothConfidenceShare * std::clamp(in_[i].window.confidence, 0.0, 1.0));
        };
        const auto n = static_cast<long long>(d.size());
        for (long long r = 0; r < n; ++r) {
            const double self = d[static_cast<size_t>(r)];
            auto near = [&](long long j) { return std::abs(d[static_cast<size_t>(j)] - self) <= kFlatNeighbours; };
            if (r > 0 && r + 1 < n && near(r - 1) && near(r + 1)) continue;
            double wsum = weightOf(first + static_cast<size_t>(r), kSmoothCentre);
            double acc = wsum * self;
            for (int side : {-1, 1}) {
                const long long j1 = r + side;
                // A first neighbour beyond the jump threshold shuts out its whole side, so delays
                // are not blended across a jump. The second neighbour is compared with the first,
                // not with the centre, which lets a steady ramp contribute fully.
                if (j1 < 0 || j1 >= n || std::abs(d[static_cast<size_t>(j1)] - self) > T) continue;
                const double w1 = weightOf(first + static_cast<size_t>(j1), kSmoothFirst);
                wsum += w1;
                acc += w1 * d[static_cast<size_t>(j1)];
                const long long j2 = r + 2 * side;
                if (j2 < 0 || j2 >= n || std::abs(d[static_cast<size_t>(j2)] - d[static_cast<size_t>(j1)]) > T)
                    continue;
                const double w2 = weightOf(first + static_cast<size_t>(j2), kSmoothSecond);
                wsum += w2;
                acc += w2 * d[static_cast<size_t>(j2)];
            }
            // Dividing by the weights actually used makes up for missing taps: in a run 10, 12, 10
            // of anchors with confidence 1, the middle becomes (4.32 + 4.4) / 0.8 = 10.9.
            state_[first + static_cast<size_t>(r)].delay = acc / wsum;
        }
    }

    void markSilence(size_t first, size_t end) {
        const double perWindow = std::max(kMinSilenceHopSeconds, hop_);
        // With a hop of 0.25 s, 0.8 s takes ceil(3.2) = 4 windows; a low-confidence run of 6 would
        // raise that to 6. `hop_` must already hold this run's value from makeGrid().
        const double n0 = std::max<double>(options_.lowConfidenceRun, std::ceil(kSilenceSeconds / perWindow));
        for (size_t i = first; i < end;) {
            auto quiet = [&](size_t j) {
                return !in_[j].window.valid && in_[j].window.invalidReason == WindowInvalid::ReferenceQuiet;
            };
            if (!quiet(i)) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < end && quiet(j)) ++j;
            // Shorter silences stay unmarked, and decide() holds them like other invalid windows.
            if (static_cast<double>(j - i) >= n0)
                for (size_t k = i; k < j; ++k) state_[k].silent = true;
            i = j;
        }
    }

    void decide(size_t first, size_t end, int trustedCount) {
        const int run = options_.lowConfidenceRun;
        int doubtful = 0;
        double lastGood = 0.0;
        // Seeds the hold value, so doubtful windows ahead of the first anchor have its delay to
        // fall back on.
        for (size_t i = first; i < end; ++i)
            if (state_[i].fillAnchor) {
                lastGood = state_[i].delay;
                break;
            }
        for (size_t i = first; i < end; ++i) {
            WindowState& s = state_[i];
            TrajectoryWindowInput& rec = in_[i];
            WindowResult& w = rec.window;
            w.held = false;
            w.bypassed = false;
            s.bypassMark = false;
            auto bypass = [&] {
                s.finalDelay = s.delay;
                w.bypassed = true;
                s.bypassMark = true;
            };
            // Must precede the check for invalid windows: silent ones are invalid too and would be
            // held instead of bypassed.
            if (s.silent) {
                bypass();
                doubtful = 0;
            } else if (!w.valid) {
                s.finalDelay = s.delay;
                w.held = true;
                doubtful = 0;
            } else if (w.trusted || (trustedCount > 0 && doubtful < run && s.confirmed)) {
                // Confirmation promotes a window to trusted only if the run has a window trusted
                // in preparation and the doubtful count is below the limit. Once the limit is
                // reached, confirmation alone does not end the bypass.
                s.finalDelay = s.delay;
                lastGood = s.delay;
                w.trusted = true;
                doubtful = 0;
            } else if (!std::isfinite(rec.refLevelDb) || !std::isfinite(rec.tgtLevelDb) || rec.refLevelDb < kQuietDb ||
                       rec.tgtLevelDb < kQuietDb) {
                // Quiet windows keep their own smoothed delay. If both signals are quiet the
                // window is held and the count restarts; if only one is, or a level is not finite,
                // it is held until earlier doubtful windows have used up the limit, without adding
                // to the count.
                s.finalDelay = s.delay;
                const bool finite = std::isfinite(rec.refLevelDb) && std::isfinite(rec.tgtLevelDb);
                const bool bothQuiet = finite && rec.refLevelDb < kQuietDb && rec.tgtLevelDb < kQuietDb;
                if (bothQuiet || doubtful < run) {
                    w.held = true;
                    if (bothQuiet) doubtful = 0;
                } else {
                    bypass();
                }
            } else {
                // Both signals are loud enough here, yet the measurement is not confirmed. With a
                // limit of 3, two such windows repeat the last good delay and the third is
                // bypassed.
                ++doubtful;
                if (doubtful < run) {
                    s.finalDelay = lastGood;
                    w.held = true;
                } else {
                    bypass();
                }
            }
        }
        // Overrides the holds above: without a window trusted in preparation there is no evidence
        // worth applying.
        if (trustedCount == 0) bypassAll(first, end);
    }

    // A window across a clip boundary borrows the delay of the nearest kept window on
    // its own side of the boundary.
    void placeBoundaryWindows() {
        const auto n = static_cast<long long>(in_.size());
        for (long long i = 0; i < n; ++i) {
            WindowResult& w = in_[static_cast<size_t>(i)].window;
            if (w.invalidReason != WindowInvalid::CrossesBoundary) continue;
            const long long c = centreOf(w);
            bool backwards = false;
            if (!clipBoundaries_.empty()) {
                long long nearest = clipBoundaries_.front();
                for (long long b : clipBoundaries_)
                    if (std::abs(b - c) < std::abs(nearest - c)) nearest = b;
                // A centre exactly on the boundary looks forward, as it does when no boundary is
                // given.
                backwards = c < nearest;
            }
            long long found = -1;
            if (backwards) {
                for (long long j = i - 1; j >= 0 && found < 0; --j)
                    if (!state_[static_cast<size_t>(j)].bypassMark) found = j;
            } else {
                for (long long j = i + 1; j < n && found < 0; ++j)
                    if (!state_[static_cast<size_t>(j)].bypassMark) found = j;
            }
            // With no kept window on that side, the bypass set in trackRun() stands.
            if (found < 0) continue;
            WindowState& s = state_[static_cast<size_t>(i)];
            s.finalDelay = state_[static_cast<size_t>(found)].finalDelay;
            // Sharing the id makes the window part of the stretch it borrows from, not a segment
            // of its own.
            s.segmentId = state_[static_cast<size_t>(found)].segmentId;
            s.bypassMark = false;
            w.held = true;
            w.bypassed = false;
        }
    }

    std::vector<TrajectoryWindowInput>& in_;
    WindowCurves& curves_;
    std::size_t searchBudget_;
    const std::vector<long long>& clipBoundaries_;
    double sampleRate_;
    const AnalysisOptions& options_;
    double scale_;
    bool severe_;
    std::vector<WindowState> state_;
    // Runs across the whole call, so ids are not reused between runs; 0, the state's default, is
    // not handed out.
    std::int32_t nextId_ = 1;
    // In seconds; makeGrid() sets it for the current run.
    double hop_ = 0.0;
};

}  // namespace

TrajectoryResult optimizeTrajectory(const std::vector<float>& ref, const std::vector<float>& tgt,
                                    std::vector<TrajectoryWindowInput>& windows, const TrajectorySetting& setting) {
    WindowCurves curves(windows);
    return optimizeTrajectory(ref, tgt, windows, curves, setting);
}

TrajectoryResult optimizeTrajectory(const std::vector<float>& ref, const std::vector<float>& tgt,
                                    std::vector<TrajectoryWindowInput>& windows, WindowCurves& curves,
                                    const TrajectorySetting& setting, std::size_t searchBudgetBytes) {
    return optimizeTrajectory(analysis::AnalysisSignal(ref), analysis::AnalysisSignal(tgt), windows, curves, setting,
                              searchBudgetBytes);
}

TrajectoryResult optimizeTrajectory(const analysis::AnalysisSignal& ref, const analysis::AnalysisSignal& tgt,
                                    std::vector<TrajectoryWindowInput>& windows, WindowCurves& curves,
                                    const TrajectorySetting& setting, std::size_t searchBudgetBytes) {
    // An empty input returns a default result. Otherwise the caller's records are modified, and
    // their window results end up in the returned object.
    if (windows.empty()) return {};
    Optimizer optimizer(windows, curves, setting.clipBoundaries, setting.sampleRate, setting.options,
                        setting.confidenceScale, setting.severeClipping, searchBudgetBytes);
    optimizer.trackRuns();
    return optimizer.finish(ref, tgt, setting.regionStart, setting.regionEnd);
}

}  // namespace vt
