#include "analysis/curve_refinement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <utility>

#include "analysis/trajectory/window_curves.h"
#include "analysis/windows/correlation_band.h"
#include "analysis/windows/window_planning.h"
#include "dsp/delay_estimator.h"
#include "dsp/fractional_delay.h"

namespace vt::analysis {
namespace {

// A node moves when the curve spans more than this over it and two neighbours each side.
constexpr double kMovingSpanSamples = 2.0;
constexpr int kMovingReach = 2;
// Placed measurements further apart than the speed limit allows, by this factor and
// this many samples, belong to different walks (a jump lies between them).
constexpr double kSpeedSlack = 1.5;
constexpr double kJumpSlackSamples = 4.0;
// The refinement: residuals measured within this many samples, in this many passes,
// and left alone below this size. A node in a pause is seen only through the edges of
// its neighbours' windows and closes on the walk by a fraction of its error per pass.
constexpr int kResidualReach = 32;
constexpr int kPasses = 16;
constexpr double kSettledSamples = 0.05;
// A curve bending by more than this many samples over two nodes each side is an easing
// walk, not the noise of a slow one: there the evening out and the bridging of a pause
// keep its bend.
constexpr double kCurvedSamples = 3.0;
// A pause of up to this many nodes is bridged by a cubic from the nodes either side.
constexpr size_t kBlindNodes = 8;
// A residual is taken over only from a window that correlates at least this well once
// read along the curve, with the node's polarity.
constexpr double kMinAlignedRho = 0.1;
// A stretch the curve leaves by a jump and returns from by the opposite jump within this
// long may be a periodic look-alike of the source (a held pitch) that the search
// preferred while the true peak was smeared by a move; it is compared with the walk
// across it.
constexpr double kExcursionSeconds = 2.0;
// The target is read along the curve in blocks of this many samples.
constexpr long long kReadBlock = 16;
// Travel over a window beyond this many walks at the speed limit is a jump.
constexpr double kJumpTravel = 3.0;
// The walk across replaces them only when its windows correlate this much better.
constexpr double kClearlyBetter = 1.2;
// A single jump is compared with a walk across this many nodes each side of it.
constexpr size_t kStepReach = 2;
// The correlation at the window's lag is summed over blocks of this length to see where
// in the window it comes from.
constexpr double kBlockSeconds = 0.01;
// The passes measure the same windows again and again: the transformed reference frames
// of the first windows are kept within this budget, that of the correlation curves the
// trajectory search held before (freed by now), so that the peak does not rise; it holds
// every window of about ten minutes at 48 kHz.
constexpr std::size_t kKeptReferenceBytes = WindowCurves::kDefaultBudgetBytes;
// The first part of a streamed target kept for the passes: ten minutes at 48 kHz and a little more.
constexpr std::size_t kHeldTargetBytes = std::size_t{128} << 20;

struct Placed {
    double at = 0.0;     // position the measurement refers to
    double delay = 0.0;  // the window's own refined delay
};

// A monotone cubic through placed measurements (Fritsch-Carlson): it follows an
// easing walk better than straight lines and never overshoots at a stop.
class MonotoneCurve {
public:
    MonotoneCurve(const std::vector<Placed>& placed, size_t first, size_t end) {
        // Measurements placed at the same moment are one point.
        for (size_t k = first; k < end; ++k) {
            if (!x_.empty() && placed[k].at - x_.back() < 1.0) {
                y_.back() = 0.5 * (y_.back() + placed[k].delay);
                continue;
            }
            x_.push_back(placed[k].at);
            y_.push_back(placed[k].delay);
        }
        const size_t m = x_.size();
        if (m < 2) {
            x_.clear();
            return;
        }
        std::vector<double> secant(m - 1);
        for (size_t k = 0; k + 1 < m; ++k) secant[k] = (y_[k + 1] - y_[k]) / (x_[k + 1] - x_[k]);
        slope_.assign(m, 0.0);
        slope_[0] = secant[0];
        slope_[m - 1] = secant[m - 2];
        for (size_t k = 1; k + 1 < m; ++k)
            slope_[k] = secant[k - 1] * secant[k] <= 0.0 ? 0.0 : 0.5 * (secant[k - 1] + secant[k]);
        for (size_t k = 0; k + 1 < m; ++k) {
            if (secant[k] == 0.0) {
                slope_[k] = slope_[k + 1] = 0.0;
                continue;
            }
            const double a = slope_[k] / secant[k], b = slope_[k + 1] / secant[k];
            const double h = a * a + b * b;
            if (h > 9.0) {
                const double t = 3.0 / std::sqrt(h);
                slope_[k] = t * a * secant[k];
                slope_[k + 1] = t * b * secant[k];
            }
        }
    }
    bool empty() const { return x_.empty(); }
    bool covers(double p) const { return !x_.empty() && p >= x_.front() && p <= x_.back(); }
    double operator()(double p) const {
        size_t k = static_cast<size_t>(std::upper_bound(x_.begin(), x_.end(), p) - x_.begin());
        k = std::clamp<size_t>(k, 1, x_.size() - 1) - 1;
        const double h = x_[k + 1] - x_[k];
        const double t = (p - x_[k]) / h;
        const double t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * y_[k] + (t3 - 2 * t2 + t) * h * slope_[k] + (-2 * t3 + 3 * t2) * y_[k + 1] +
               (t3 - t2) * h * slope_[k + 1];
    }

private:
    std::vector<double> x_, y_, slope_;
};

// The centre of mass of the window's correlation at its own lag, block by block, over
// the blocks that agree with its sign; the window's centre when none does.
double measuredAt(const Ctx& ctx, const AnalysisSignal& ref, const AnalysisSignal& tgt, const WindowResult& w,
                  long long block) {
    const long long lag = std::llround(w.measuredDelaySamples);
    const long long tgtEnd = std::min(ctx.regionEnd, tgt.length());
    const long long from = std::max({w.start, ctx.regionStart, ctx.regionStart - lag});
    const long long to = std::min({w.start + w.length, ctx.regionEnd, ref.length(), tgtEnd - lag});
    const double centre = static_cast<double>(w.start) + static_cast<double>(w.length) / 2.0;
    if (to <= from) return centre;
    const SignalSpan r = ref.span(from, to);
    const SignalSpan t = tgt.span(from + lag, to + lag);
    double weightSum = 0.0, moment = 0.0;
    for (long long b = from; b < to; b += block) {
        const long long e = std::min(to, b + block);
        double sum = 0.0;
        for (long long p = b; p < e; ++p) sum += static_cast<double>(r[p]) * t[p + lag];
        const double agree = std::max(0.0, sum * static_cast<double>(w.sign));
        weightSum += agree;
        moment += agree * (static_cast<double>(b + e) / 2.0);
    }
    return weightSum > 0.0 ? moment / weightSum : centre;
}

// The curve's delay at position p: linear between kept nodes, constant beyond the ends.
class PiecewiseLinear {
public:
    explicit PiecewiseLinear(const std::vector<DelayPoint>& curve) {
        for (const DelayPoint& node : curve)
            if (!node.bypassed) {
                pos_.push_back(static_cast<double>(node.pos));
                delay_.push_back(node.delaySamples);
            }
    }
    bool empty() const { return pos_.empty(); }
    double operator()(double p) const {
        if (p <= pos_.front()) return delay_.front();
        if (p >= pos_.back()) return delay_.back();
        const auto k = static_cast<size_t>(std::upper_bound(pos_.begin(), pos_.end(), p) - pos_.begin());
        const double a = pos_[k - 1], b = pos_[k];
        const double e = b > a ? (p - a) / (b - a) : 0.0;
        return delay_[k - 1] + (delay_[k] - delay_[k - 1]) * e;
    }

private:
    std::vector<double> pos_, delay_;
};

// Measures a window against the target read along a curve, within a small residual range.
class AlongTarget {
public:
    AlongTarget(const Ctx& ctx, const TargetSignals& target, int windowLength)
        : ctx_(ctx),
          correlator_(windowCorrelator(ctx, target.conditioned, target.plain)),
          windowLength_(windowLength),
          estimator_(windowLength, kResidualReach),
          aligned_(static_cast<size_t>(windowLength) + 2 * static_cast<size_t>(kResidualReach)),
          previous_(aligned_.size()) {
        holdTarget();
    }

    // How far the curve moves over window `w` and its residual range.
    double travel(const WindowResult& w, const PiecewiseLinear& delayAt) const {
        const long long from = w.start - kResidualReach;
        const long long to = w.start + windowLength_ + kResidualReach;
        double lo = delayAt(static_cast<double>(to)), hi = lo;
        for (long long q = from; q < to; q += std::max(1, windowLength_ / 32)) {
            lo = std::min(lo, delayAt(static_cast<double>(q)));
            hi = std::max(hi, delayAt(static_cast<double>(q)));
        }
        return hi - lo;
    }

    // The residual peak of window `w` with the target read along `delayAt`.
    DelayEstimator::Peak residual(const WindowResult& w, const PiecewiseLinear& delayAt) {
        const AnalysisSignal& tgt = *correlator_.tgt;
        const long long readEnd = std::min(ctx_.regionEnd, tgt.length());
        const int halfTaps = FractionalDelay::kTaps;
        const long long from = w.start - kResidualReach;
        const long long to = w.start + windowLength_ + kResidualReach;
        double lo = delayAt(static_cast<double>(to)), hi = lo;
        for (long long q = from; q < to; q += std::max(1, windowLength_ / 32)) {
            lo = std::min(lo, delayAt(static_cast<double>(q)));
            hi = std::max(hi, delayAt(static_cast<double>(q)));
        }
        const long long a =
            std::clamp(from + static_cast<long long>(std::floor(lo)) - halfTaps, ctx_.regionStart, readEnd);
        const long long b = std::clamp(to + static_cast<long long>(std::ceil(hi)) + halfTaps, a, readEnd);
        std::fill(aligned_.begin(), aligned_.end(), 0.0f);
        blocks_.clear();
        if (b > a) {
            // Short blocks at one shift each: over a block the curve moves a few hundredths
            // of a sample at the speed limit, evenly either side of the block's own shift.
            const SignalSpan part = targetPart(tgt, a, b);
            const long long readable = std::max(ctx_.regionStart, part.first);
            const long long readableEnd = std::min(readEnd, part.end());
            const FractionalDelay& reader = *FractionalDelay::shared();
            for (long long q = from; q < to; q += kReadBlock) {
                const long long count = std::min<long long>(kReadBlock, to - q);
                const double shift = delayAt(static_cast<double>(q) + 0.5 * static_cast<double>(count - 1));
                const FractionalDelay::Reach reach = FractionalDelay::reach(q, q + count, shift);
                // A block whose taps all lie in the signal reads nothing but samples that do
                // not change, so the previous window's copy of it holds the same bits.
                const bool inside = std::isfinite(shift) && reach.first >= readable && reach.end <= readableEnd;
                float* out = aligned_.data() + (q - from);
                const ReadBlock* earlier = inside ? previousBlock(q, count, shift) : nullptr;
                if (earlier != nullptr) std::copy_n(previous_.data() + (q - previousFrom_), count, out);
                else reader.readShifted(part, ctx_.regionStart, readEnd, q, 1, count, shift, out);
                blocks_.push_back({shift, count, inside});
            }
        }
        previous_.swap(aligned_);
        std::swap(previousBlocks_, blocks_);
        previousFrom_ = from;
        const SignalSpan alignedSpan{previous_.data(), from, to - from, std::max(tgt.length(), to)};
        const auto reference = [&] {
            return correlator_.ref->span(std::max(w.start, ctx_.regionStart),
                                         std::min(w.start + windowLength_, ctx_.regionEnd));
        };
        if (!correlator_.gcc)
            return estimator_.findPeak(
                estimator_.correlate(reference(), alignedSpan, w.start, ctx_.regionStart, ctx_.regionEnd));
        const GccWeighting weighting{ctx_.sampleRate, correlator_.gccBeta, kGccLoHz, correlationHiHz(ctx_.sampleRate)};
        const GccReference* kept = keptReference(w.start, weighting, reference);
        const CorrelationCurve c =
            kept != nullptr
                ? estimator_.correlateGccPhat(*kept, alignedSpan, w.start, ctx_.regionStart, ctx_.regionEnd, weighting)
                : estimator_.correlateGccPhat(reference(), alignedSpan, w.start, ctx_.regionStart, ctx_.regionEnd,
                                              weighting);
        return estimator_.findPeak(c);
    }

private:
    // Every pass walks the target again: the first part of a streamed target (all of
    // it on takes of about ten minutes) is made once and kept, so that the passes do not
    // band-pass it again each time; the samples are the same.
    void holdTarget() {
        const AnalysisSignal& tgt = *correlator_.tgt;
        if (!tgt.streamed()) return;
        const long long length = std::min<long long>(tgt.length(), kHeldTargetBytes / sizeof(float));
        held_.resize(static_cast<size_t>(length));
        for (long long p = 0; p < length; p += kStreamChunk) {
            const long long e = std::min(length, p + kStreamChunk);
            const SignalSpan part = tgt.span(p, e);
            std::copy(part.at(p), part.at(e), held_.begin() + p);
        }
    }

    // Samples [a, b) of the target: from the kept part where it covers them.
    SignalSpan targetPart(const AnalysisSignal& tgt, long long a, long long b) const {
        const auto held = static_cast<long long>(held_.size());
        if (b <= held) return {held_.data(), 0, held, tgt.length()};
        return tgt.span(a, b);
    }

    struct ReadBlock {
        double shift = 0.0;
        long long count = 0;
        bool inside = false;  // every tap within the signal
    };

    // The block at `q` of the window read last, when it was read whole at the same shift.
    const ReadBlock* previousBlock(long long q, long long count, double shift) const {
        if (q < previousFrom_ || (q - previousFrom_) % kReadBlock != 0) return nullptr;
        const auto k = static_cast<size_t>((q - previousFrom_) / kReadBlock);
        if (k >= previousBlocks_.size()) return nullptr;
        const ReadBlock& block = previousBlocks_[k];
        if (!block.inside || block.count != count) return nullptr;
        return std::memcmp(&block.shift, &shift, sizeof shift) == 0 ? &block : nullptr;
    }

    // Window `start`'s transformed reference frame, made on first use while the budget
    // lasts; null beyond it.
    template <class Reference>
    const GccReference* keptReference(long long start, const GccWeighting& weighting, const Reference& reference) {
        if (const auto it = kept_.find(start); it != kept_.end()) return &it->second;
        if (keptBytes_ >= kKeptReferenceBytes) return nullptr;
        GccReference& made = kept_[start];
        estimator_.gccReference(reference(), start, ctx_.regionStart, ctx_.regionEnd, weighting, made);
        keptBytes_ += (made.re.size() + made.im.size()) * sizeof(float) + sizeof(GccReference);
        return &made;
    }

    const Ctx& ctx_;
    WindowCorrelator correlator_;
    std::vector<float> held_;  // the kept first part of a streamed target
    int windowLength_;
    DelayEstimator estimator_;
    // The target read along the curve for the window being measured, and for the one
    // before it, block by block: neighbouring windows share most of their blocks.
    std::vector<float> aligned_, previous_;
    std::vector<ReadBlock> blocks_, previousBlocks_;
    long long previousFrom_ = 0;
    std::map<long long, GccReference> kept_;
    std::size_t keptBytes_ = 0;
};

// The polarity a node's window should correlate with: the node's own once decided.
int expectedSign(const DelayPoint& node, const WindowResult& w) { return node.polarity != 0 ? node.polarity : w.sign; }

bool takes(const DelayEstimator::Peak& peak, int sign) {
    return !peak.atEdge && std::abs(peak.rho) >= kMinAlignedRho && peak.sign == sign;
}

double hopLimitOf(const Ctx& ctx, const std::vector<WindowResult>& windows) {
    const double hop = windows.size() > 1 ? static_cast<double>(windows[1].start - windows[0].start) : 0.0;
    return kSpeedSlack * ctx.options->maxSpeedMsPerSec / 1000.0 * hop + kJumpSlackSamples;
}

// Passes of: every marked node moves by its window's residual; then alternation between
// neighbours, which overlapping windows hardly see, is evened out except across a jump.
void refineAlongTarget(const Ctx& ctx, AlongTarget& along, const std::vector<WindowResult>& windows,
                       const std::vector<bool>& marked, std::vector<DelayPoint>& curve) {
    const double hopLimit = hopLimitOf(ctx, windows);
    // A window over which the curve travels far further than any walk holds a jump: read
    // along it, the window mixes two alignments and its residual means nothing.
    const double reads = static_cast<double>(windows.front().length) + 2.0 * kResidualReach;
    const double walkable =
        kJumpTravel * kSpeedSlack * ctx.options->maxSpeedMsPerSec / 1000.0 * reads + kJumpSlackSamples;

    // A window reads the curve over its length and the residual range: it needs measuring
    // again only where a node within that reach has changed.
    const size_t n = curve.size();
    const double hop = n > 1 ? static_cast<double>(windows[1].start - windows[0].start) : 0.0;
    const auto seen = static_cast<size_t>(hop > 0.0 ? std::ceil((reads / 2.0) / hop) + 1.0 : 0.0);
    std::vector<double> residual(n), d(n);
    std::vector<bool> changed(n, true), stale(n), blind(n, false);
    for (int pass = 0; pass < kPasses; ++pass) {
        const PiecewiseLinear delayAt(curve);
        if (delayAt.empty()) return;
        for (size_t i = 0; i < n; ++i) {
            stale[i] = false;
            for (size_t k = i >= seen ? i - seen : 0; k < std::min(n, i + seen + 1) && !stale[i]; ++k)
                stale[i] = changed[k];
        }
        bool moved = false;
        for (size_t i = 0; i < n; ++i) {
            residual[i] = 0.0;
            const WindowResult& w = windows[i];
            if (!marked[i] || !stale[i] || curve[i].bypassed || !w.valid) continue;
            if (ctx.cancelled()) return;
            if (along.travel(w, delayAt) > walkable) continue;
            const DelayEstimator::Peak peak = along.residual(w, delayAt);
            blind[i] = !takes(peak, expectedSign(curve[i], w));
            if (blind[i] || std::abs(peak.measuredDelaySamples) < kSettledSamples) continue;
            residual[i] = peak.measuredDelaySamples;
            moved = true;
        }
        if (!moved) return;
        for (size_t i = 0; i < n; ++i) d[i] = curve[i].delaySamples + residual[i];
        const auto joined = [&](size_t a, size_t b) {
            return !curve[a].bypassed && !curve[b].bypassed && std::abs(d[a] - d[b]) <= hopLimit;
        };
        // Nodes whose windows see nothing (a pause) take at once the cubic through the two
        // seen nodes each side, which the evening-out below would reach only over many passes;
        // on a straight walk three-node evening-out already holds them on the line.
        for (size_t a = 2; a + 2 < n; ++a) {
            if (!marked[a] || !blind[a] || curve[a].bypassed || blind[a - 1] || blind[a - 2]) continue;
            size_t b = a;
            while (b < n && marked[b] && blind[b] && !curve[b].bypassed && b - a < kBlindNodes) ++b;
            if (b + 1 >= n || blind[b] || blind[b + 1] || !joined(a - 2, a - 1) || !joined(b, b + 1) ||
                std::abs(d[b + 1] - d[b] - d[a - 1] + d[a - 2]) <= kCurvedSamples)
                continue;
            const size_t at[4] = {a - 2, a - 1, b, b + 1};
            if (!(curve[at[0]].pos < curve[at[1]].pos && curve[at[1]].pos < curve[at[2]].pos &&
                  curve[at[2]].pos < curve[at[3]].pos))
                continue;
            const double lo = std::min(d[a - 1], d[b]), hi = std::max(d[a - 1], d[b]);
            for (size_t i = a; i < b; ++i) {
                const auto x = static_cast<double>(curve[i].pos);
                double y = 0.0;
                for (size_t j = 0; j < 4; ++j) {
                    double l = d[at[j]];
                    for (size_t k = 0; k < 4; ++k)
                        if (k != j)
                            l *= (x - static_cast<double>(curve[at[k]].pos)) /
                                 static_cast<double>(curve[at[j]].pos - curve[at[k]].pos);
                    y += l;
                }
                d[i] = std::clamp(y, lo, hi);
            }
            a = b;
        }
        for (size_t i = 0; i < n; ++i) {
            const double before = curve[i].delaySamples;
            curve[i].delaySamples = d[i];
            // Five nodes even out alternation and keep a walk's curvature (the weights fit a
            // cubic exactly); three would pull every pass towards the chord of an easing move.
            if (i > 1 && i + 2 < n && marked[i] && joined(i - 2, i - 1) && joined(i - 1, i) && joined(i + 1, i) &&
                joined(i + 2, i + 1) && std::abs(d[i - 2] - 2.0 * d[i] + d[i + 2]) > kCurvedSamples)
                curve[i].delaySamples = (-d[i - 2] + 4.0 * d[i - 1] + 10.0 * d[i] + 4.0 * d[i + 1] - d[i + 2]) / 16.0;
            else if (i > 0 && i + 1 < n && marked[i] && !curve[i - 1].bypassed && !curve[i + 1].bypassed &&
                     std::abs(d[i - 1] - d[i]) <= hopLimit && std::abs(d[i + 1] - d[i]) <= hopLimit)
                curve[i].delaySamples = 0.25 * d[i - 1] + 0.5 * d[i] + 0.25 * d[i + 1];
            changed[i] = std::abs(curve[i].delaySamples - before) > kSettledSamples;
        }
    }
}

// How well the windows of nodes [a, b) correlate with the target read along `curve`.
double agreement(const Ctx& ctx, AlongTarget& along, const std::vector<WindowResult>& windows,
                 const std::vector<DelayPoint>& curve, size_t a, size_t b) {
    const PiecewiseLinear delayAt(curve);
    double sum = 0.0;
    for (size_t i = a; i < b; ++i) {
        if (!windows[i].valid || curve[i].bypassed || ctx.cancelled()) continue;
        const DelayEstimator::Peak peak = along.residual(windows[i], delayAt);
        if (peak.sign == expectedSign(curve[i], windows[i])) sum += std::abs(peak.rho);
    }
    return sum;
}

// Stretches [a, b) entered by a jump and left by the opposite jump, not longer than
// `maxNodes`, between kept nodes.
std::vector<std::pair<size_t, size_t>> excursions(const std::vector<DelayPoint>& curve, double jump, size_t maxNodes) {
    std::vector<std::pair<size_t, size_t>> found;
    for (size_t a = 1; a < curve.size(); ++a) {
        if (curve[a].bypassed || curve[a - 1].bypassed) continue;
        const double in = curve[a].delaySamples - curve[a - 1].delaySamples;
        if (std::abs(in) <= jump) continue;
        for (size_t b = a + 1; b < curve.size() && b - a <= maxNodes; ++b) {
            if (curve[b].bypassed) break;
            const double out = curve[b].delaySamples - curve[b - 1].delaySamples;
            if (std::abs(out) > jump && out * in < 0.0) {
                found.emplace_back(a, b);
                a = b - 1;
                break;
            }
        }
    }
    return found;
}

}  // namespace

void placeMovingMeasurements(const Ctx& ctx, const TargetSignals& target, const std::vector<WindowResult>& windows,
                             std::vector<DelayPoint>& curve) {
    const size_t n = curve.size();
    if (windows.size() != n || n < 2 || windows.front().length <= 0) return;
    // Which nodes lie on a move; nothing to do for a still curve.
    std::vector<bool> moving(n, false);
    bool any = false;
    for (size_t j = 0; j < n; ++j) {
        if (curve[j].bypassed) continue;
        double lo = curve[j].delaySamples, hi = curve[j].delaySamples;
        const size_t a = j >= kMovingReach ? j - kMovingReach : 0;
        const size_t b = std::min(n - 1, j + kMovingReach);
        for (size_t k = a; k <= b; ++k) {
            if (curve[k].bypassed) continue;
            lo = std::min(lo, curve[k].delaySamples);
            hi = std::max(hi, curve[k].delaySamples);
        }
        moving[j] = hi - lo > kMovingSpanSamples;
        any = any || moving[j];
    }
    if (!any) return;

    const WindowCorrelator correlator = windowCorrelator(ctx, target.conditioned, target.plain);
    const auto block = std::max<long long>(1, std::llround(kBlockSeconds * ctx.sampleRate));
    std::vector<Placed> placed;
    for (size_t i = 0; i < n; ++i) {
        const WindowResult& w = windows[i];
        if (!w.valid || !w.trusted || w.held || w.bypassed || curve[i].bypassed || !curve[i].valid) continue;
        if (ctx.cancelled()) return;
        placed.push_back({measuredAt(ctx, *correlator.ref, *correlator.tgt, w, block), w.measuredDelaySamples});
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) { return x.at < y.at; });
    // Runs of placed measurements that one walk can join: faster than the speed limit
    // allows (with some slack) is a jump, across which nothing is read.
    const double limit = kSpeedSlack * ctx.options->maxSpeedMsPerSec / 1000.0;
    std::vector<size_t> runStart{0};
    for (size_t k = 1; k < placed.size(); ++k)
        if (std::abs(placed[k].delay - placed[k - 1].delay) >
            kJumpSlackSamples + limit * (placed[k].at - placed[k - 1].at))
            runStart.push_back(k);
    runStart.push_back(placed.size());
    for (size_t r = 0; r + 1 < runStart.size(); ++r) {
        const MonotoneCurve walk(placed, runStart[r], runStart[r + 1]);
        if (walk.empty()) continue;
        for (size_t j = 0; j < n; ++j) {
            const double p = static_cast<double>(curve[j].pos);
            if (moving[j] && walk.covers(p)) curve[j].delaySamples = walk(p);
        }
    }

    AlongTarget along(ctx, target, windows.front().length);

    // A jump inside a move, or a short excursion, is kept only when it correlates better
    // than a walk across it; a true jump (a cut, a change of microphone) does.
    const double jump = hopLimitOf(ctx, windows);
    const double hop = static_cast<double>(windows[1].start - windows[0].start) / ctx.sampleRate;
    const auto maxNodes = static_cast<size_t>(hop > 0.0 ? kExcursionSeconds / hop : 0.0);
    std::vector<std::pair<size_t, size_t>> doubtful = excursions(curve, jump, maxNodes);
    for (size_t i = 1; i < n; ++i) {
        if (curve[i].bypassed || curve[i - 1].bypassed ||
            std::abs(curve[i].delaySamples - curve[i - 1].delaySamples) <= jump)
            continue;
        const bool inExcursion =
            std::any_of(doubtful.begin(), doubtful.end(), [i](const auto& e) { return i == e.first || i == e.second; });
        if (!inExcursion && i >= kStepReach + 1 && i + kStepReach < n)
            doubtful.emplace_back(i - kStepReach, i + kStepReach);
    }
    for (const auto& [a, b] : doubtful) {
        if (ctx.cancelled()) return;
        if (a < 2 || b + 1 >= n || curve[a - 1].bypassed || curve[b].bypassed || curve[a - 2].bypassed ||
            curve[b + 1].bypassed)
            continue;
        // The walk across starts and ends on steady ground.
        if (std::abs(curve[a - 1].delaySamples - curve[a - 2].delaySamples) > jump ||
            std::abs(curve[b + 1].delaySamples - curve[b].delaySamples) > jump)
            continue;
        std::vector<DelayPoint> across = curve;
        // Hermite across [a - 1, b] with the slopes of the curve just outside.
        const DelayPoint& p0 = curve[a - 1];
        const DelayPoint& p1 = curve[b];
        const double s0 =
            (p0.delaySamples - curve[a - 2].delaySamples) / static_cast<double>(p0.pos - curve[a - 2].pos);
        const double s1 =
            (curve[b + 1].delaySamples - p1.delaySamples) / static_cast<double>(curve[b + 1].pos - p1.pos);
        const double h = static_cast<double>(p1.pos - p0.pos);
        if (!(h > 0.0)) continue;
        for (size_t i = a; i < b; ++i) {
            const double t = static_cast<double>(curve[i].pos - p0.pos) / h;
            const double t2 = t * t, t3 = t2 * t;
            across[i].delaySamples = (2 * t3 - 3 * t2 + 1) * p0.delaySamples + (t3 - 2 * t2 + t) * h * s0 +
                                     (-2 * t3 + 3 * t2) * p1.delaySamples + (t3 - t2) * h * s1;
        }
        std::vector<bool> inside(n, false);
        for (size_t i = a; i < b; ++i) inside[i] = true;
        refineAlongTarget(ctx, along, windows, inside, across);
        if (agreement(ctx, along, windows, across, a, b) > kClearlyBetter * agreement(ctx, along, windows, curve, a, b))
            for (size_t i = a; i < b; ++i) curve[i].delaySamples = across[i].delaySamples;
    }
    refineAlongTarget(ctx, along, windows, moving, curve);
}

}  // namespace vt::analysis
