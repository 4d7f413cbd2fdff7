/*
 * Hands out the normalised correlation curve of a window on request, either from records the
 * caller holds or from curves collected one by one through a sink. When collecting, take() notes
 * the facts and peaks of each curve, then keeps its values in memory while the budget lasts, else
 * in a spill file if that is enabled, else nowhere. rho() looks in the same order and measures the
 * window again as the last resort. Curves not kept in memory pass through a small cache that gives
 * up its least recently used slot. A window's index is its position in the records or in the order
 * of take() calls.
 */
#include "analysis/trajectory/window_curves.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dsp/cpu_features.h"

namespace vt {
namespace {

// The smallest and largest value, eight lanes at a time; the same values as a
// sequential scan (only which of equal values is taken can differ, which for +0 and -0
// no use of the peaks can tell).
using FloatLanes = float __attribute__((vector_size(32)));
using FloatMask = int __attribute__((vector_size(32)));

// Needs n >= 1, since x[0] is read unconditionally. For n = 19 the vectors cover 0 to 15 and the
// scalar loop at the end takes 16 to 18.
[[gnu::always_inline]] inline void extremes(const float* x, std::size_t n, float& lo, float& hi) {
    lo = x[0];
    hi = x[0];
    std::size_t i = 0;
    if (n >= 8) {
        FloatLanes vlo, vhi;
        // Copied with memcpy because the float data need not be aligned to 32 bytes.
        std::memcpy(&vlo, x, sizeof vlo);
        vhi = vlo;
        for (i = 8; i + 8 <= n; i += 8) {
            FloatLanes v;
            std::memcpy(&v, x + i, sizeof v);
            const FloatMask below = v < vlo;
            const FloatMask above = vhi < v;
            vlo = below ? v : vlo;
            vhi = above ? v : vhi;
        }
        for (int k = 0; k < 8; ++k) {
            lo = vlo[k] < lo ? vlo[k] : lo;
            hi = hi < vhi[k] ? vhi[k] : hi;
        }
    }
    for (; i < n; ++i) {
        lo = x[i] < lo ? x[i] : lo;
        hi = hi < x[i] ? x[i] : hi;
    }
}

void extremesBaseline(const float* x, std::size_t n, float& lo, float& hi) { extremes(x, n, lo, hi); }
#ifdef VT_X86_DISPATCH
// The forced inlining compiles the shared body for AVX2 here, so this may run only after hasAvx2()
// has said yes.
__attribute__((target("avx2"))) void extremesAvx2(const float* x, std::size_t n, float& lo, float& hi) {
    extremes(x, n, lo, hi);
}
#endif

WindowCurves::Peaks peaksOf(const std::vector<float>& rho) {
    WindowCurves::Peaks p;
    if (rho.empty()) return p;
    float lo = 0.0f, hi = 0.0f;
#ifdef VT_X86_DISPATCH
    if (hasAvx2()) extremesAvx2(rho.data(), rho.size(), lo, hi);
    else extremesBaseline(rho.data(), rho.size(), lo, hi);
#else
    extremesBaseline(rho.data(), rho.size(), lo, hi);
#endif
    p.pos = hi;
    // Stored as a magnitude: a lowest value of -0.8 gives 0.8, while a curve that stays above zero
    // gives a negative number.
    p.neg = -static_cast<double>(lo);
    return p;
}

// Lags run from -maxLag to maxLag, so 480 gives 961. A negative maxLag counts as 0, which keeps
// rhoBytes() above zero for the division in the constructor.
std::size_t lagsOf(int maxLag) { return 2 * static_cast<std::size_t>(std::max(maxLag, 0)) + 1; }

}  // namespace

std::size_t WindowCurves::rhoBytes(int maxLag) { return lagsOf(maxLag) * sizeof(float); }

WindowCurves::WindowCurves(const std::vector<TrajectoryWindowInput>& records) : records_(&records) {}

// The cache gets as many slots as whole curves fit into cacheBytes, but at least one: 10000 bytes
// at maxLag 480 (3844 bytes each) make 2.
WindowCurves::WindowCurves(const analysis::WindowCorrelator& correlator, int windowLength, int maxLag,
                           std::size_t budgetBytes, std::size_t cacheBytes, const std::atomic<bool>* cancel,
                           Overflow overflow, std::string spillFolder)
    : correlator_(correlator),
      windowLength_(windowLength),
      estimatorMaxLag_(maxLag),
      budget_(budgetBytes),
      cancel_(cancel),
      spill_(overflow == Overflow::Spill),
      file_(std::move(spillFolder)),
      capacity_(std::max<std::size_t>(1, cacheBytes / rhoBytes(maxLag))) {}

WindowCurves::~WindowCurves() = default;
WindowCurves::WindowCurves(WindowCurves&&) noexcept = default;
WindowCurves& WindowCurves::operator=(WindowCurves&&) noexcept = default;

// The sink holds a pointer to this object, which must stay in place while windows are delivered.
// With caller records there is nothing to collect, so the sink is empty.
analysis::WindowSink WindowCurves::sink() {
    if (records_ != nullptr) return {};
    return [this](TrajectoryWindowInput& record) { take(record); };
}

// An entry is added even for a window without a curve, so that indices stay in step with the
// windows. The record's own curve is dropped at the end.
void WindowCurves::take(TrajectoryWindowInput& record) {
    Info info;
    info.start = record.window.start;
    const CorrelationCurve& curve = record.curve;
    if (!curve.sums.empty()) {
        info.maxLag = curve.maxLag;
        info.complete = curve.sums.size() == lagsOf(curve.maxLag);
        curve.rho(taken_);
        info.peaks = peaksOf(taken_);
        const std::size_t bytes = taken_.size() * sizeof(float);
        // The inner min keeps the unsigned subtraction from wrapping. With a budget of 10000 and
        // 7688 bytes kept, 2312 remain and a curve of 3844 goes elsewhere.
        if (bytes <= budget_ - std::min(budget_, keptBytes_)) {
            keptBytes_ += bytes;
            info.rho = std::move(taken_);
            taken_ = {};
            ++kept_;
        } else if (spill_ && (info.spilledAt = file_.append(taken_.data(), bytes)) >= 0) {
            ++spilled_;
        } else {
            ++dropped_;  // no file, or it is full: measured again when asked for
        }
    }
    info_.push_back(std::move(info));
    analysis::dropCurve(record.curve);
}

const CorrelationCurve* WindowCurves::recordCurve(std::size_t i) const {
    if (records_ == nullptr || i >= records_->size()) return nullptr;
    const CorrelationCurve& c = (*records_)[i].curve;
    return c.sums.empty() ? nullptr : &c;
}

bool WindowCurves::hasCurve(std::size_t i) const {
    if (records_ == nullptr) return i < info_.size() && info_[i].maxLag >= 0;
    return recordCurve(i) != nullptr;
}

int WindowCurves::maxLag(std::size_t i) const {
    if (records_ == nullptr) return i < info_.size() ? info_[i].maxLag : -1;
    const CorrelationCurve* c = recordCurve(i);
    return c != nullptr ? c->maxLag : -1;
}

bool WindowCurves::complete(std::size_t i) const {
    if (records_ == nullptr) return i < info_.size() && info_[i].complete;
    const CorrelationCurve* c = recordCurve(i);
    return c != nullptr && c->sums.size() == lagsOf(c->maxLag);
}

// Collected windows answer from the stored peaks, without file access or measuring. Caller records
// go through rho() and take up a cache slot.
WindowCurves::Peaks WindowCurves::peaks(std::size_t i) {
    if (records_ == nullptr) return i < info_.size() ? info_[i].peaks : Peaks{};
    return peaksOf(rho(i));
}

void WindowCurves::reserveCache(std::size_t entries) { capacity_ = std::max(capacity_, entries); }

WindowCurves::Slot& WindowCurves::freeSlot(std::size_t i) {
    if (slotOf_.size() <= i) slotOf_.resize(i + 1, -1);
    std::size_t s;
    if (slots_.size() < capacity_) {
        s = slots_.size();
        slots_.emplace_back();
    } else {
        s = 0;
        for (std::size_t k = 1; k < slots_.size(); ++k)
            if (slots_[k].lastUse < slots_[s].lastUse) s = k;
        // The evicted window must lose its mapping, or a later request would find another window's
        // values under its index.
        slotOf_[slots_[s].window] = -1;
    }
    Slot& slot = slots_[s];
    slot.window = i;
    slotOf_[i] = static_cast<std::int32_t>(s);
    return slot;
}

// A reference into a cache slot shows this window's values only until the slot is reused for
// another one.
const std::vector<float>& WindowCurves::rho(std::size_t i) {
    if (!hasCurve(i)) return empty_;
    if (records_ == nullptr && !info_[i].rho.empty()) return info_[i].rho;
    if (i < slotOf_.size() && slotOf_[i] >= 0) {
        Slot& hit = slots_[static_cast<std::size_t>(slotOf_[i])];
        hit.lastUse = ++clock_;
        return hit.rho;
    }
    const auto cancelled = [&] { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); };
    const bool spilled = records_ == nullptr && info_[i].spilledAt >= 0;
    // Checked before a slot is claimed, so the zero curve never enters the cache. It has the full
    // length, so callers can index it as usual.
    if (records_ == nullptr && !spilled && cancelled()) {
        cancelled_.assign(lagsOf(info_[i].maxLag), 0.0f);
        return cancelled_;
    }
    Slot& slot = freeSlot(i);
    slot.lastUse = ++clock_;
    if (spilled) {
        slot.rho.resize(lagsOf(info_[i].maxLag));
        if (file_.read(info_[i].spilledAt, slot.rho.data(), slot.rho.size() * sizeof(float))) {
            ++readBack_;
            return slot.rho;
        }
        // Unreadable after all: from now on measured again like any other.
        info_[i].spilledAt = -1;
        --spilled_;
        ++dropped_;
        if (cancelled()) {
            // The slot holds no valid curve after the failed read, so it must not be found as a
            // hit.
            slotOf_[i] = -1;
            cancelled_.assign(slot.rho.size(), 0.0f);
            return cancelled_;
        }
    }
    if (records_ == nullptr) {
        // Built on the first repeat measurement and reused for later ones.
        if (!estimator_) estimator_ = std::make_unique<DelayEstimator>(windowLength_, estimatorMaxLag_);
        correlator_(*estimator_, info_[i].start).rho(slot.rho);
        ++remeasured_;
    } else {
        recordCurve(i)->rho(slot.rho);
    }
    return slot.rho;
}

}  // namespace vt
