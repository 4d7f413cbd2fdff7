// Where the trajectory optimiser gets each window's normalised correlation rho
// (2M + 1 floats, index k is lag k - M).
//
// Two ways. Read from the records: the curves stay in the window records as the
// evaluation made them. Or taken by the provider's sink during the evaluation: it
// turns each window's curve into rho and frees the curve; rho is kept while the kept
// curves fit the budget (the first windows of the material). Every later window's rho
// is either written once to an unlinked temporary file and read back on demand, or
// (without that file, or once it cannot be written) measured again on demand with the
// evaluation's own correlator, which gives the same curve bit for bit. A
// least-recently-used cache holds the last curves read back or measured; its capacity
// can be raised to keep one block of the search at hand. Once the optional
// cancellation flag is set, a curve that would have to be measured comes back as zeros
// at once, so that a cancelled analysis leaves the optimiser quickly (its result is
// then discarded).
//
// Memory: read from the records, their curves and one rho; taken by the sink, at most
// the budget of kept rho, the cache (capacity x (2M + 1) floats), one estimator and a
// few scalars per window; the file's pages are the system's file cache, not the
// process's. Runs on the analysis worker; not thread-safe. A reference returned by
// rho() is valid until the next call of rho().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/trajectory/spill_file.h"
#include "analysis/windows/window_planning.h"
#include "dsp/delay_estimator.h"

namespace vt {

class WindowCurves {
public:
    // Kept rho a dynamic analysis may hold per target before it measures windows again.
    static constexpr std::size_t kDefaultBudgetBytes = std::size_t{256} << 20;
    // Cache of measured rho curves (raised to a search block when needed).
    static constexpr std::size_t kDefaultCacheBytes = std::size_t{32} << 20;

    // Bytes one window's rho takes for a search range of maxLag.
    static std::size_t rhoBytes(int maxLag);

    // Where rho beyond the budget goes: measured again whenever it is asked for, or
    // written to a temporary file and read back (measured again where it cannot be).
    enum class Overflow { Remeasure, Spill };

    // The curves stay in `records` (which must outlive the provider and keep its windows in order).
    explicit WindowCurves(const std::vector<TrajectoryWindowInput>& records);
    // Curves taken by sink(); those beyond `budgetBytes` of kept rho are measured again with
    // `correlator` by an estimator of (windowLength, maxLag), the evaluation's own, or with
    // Overflow::Spill first written to a file in `spillFolder` (empty: $TMPDIR, else /tmp).
    WindowCurves(const analysis::WindowCorrelator& correlator, int windowLength, int maxLag,
                 std::size_t budgetBytes = kDefaultBudgetBytes, std::size_t cacheBytes = kDefaultCacheBytes,
                 const std::atomic<bool>* cancel = nullptr, Overflow overflow = Overflow::Remeasure,
                 std::string spillFolder = {});
    ~WindowCurves();
    WindowCurves(WindowCurves&&) noexcept;
    WindowCurves& operator=(WindowCurves&&) noexcept;

    // For evalWindows: takes each record's curve (records must arrive in window order,
    // starting with window 0); empty when the curves stay in the records. The sink refers
    // to this object, which must not move while the sink is in use.
    analysis::WindowSink sink();

    // Window i has a correlation curve (valid windows do).
    bool hasCurve(std::size_t i) const;
    // M of window i's curve, and whether it holds all 2M + 1 lags.
    int maxLag(std::size_t i) const;
    bool complete(std::size_t i) const;

    // The largest value of rho and of -rho over window i's curve (0 without one).
    struct Peaks {
        double pos = 0.0;
        double neg = 0.0;
    };
    Peaks peaks(std::size_t i);

    // rho of window i (empty without a curve).
    const std::vector<float>& rho(std::size_t i);

    // Some window's rho is measured again whenever it is asked for.
    bool remeasures() const { return dropped_ > 0; }
    // Every window's rho is held in memory (none is read back or measured again).
    bool allInMemory() const { return dropped_ == 0 && spilled_ == 0; }
    // Windows whose rho the sink kept, and curves measured again so far.
    std::size_t keptWindows() const { return kept_; }
    std::size_t remeasured() const { return remeasured_; }
    // Windows whose rho went to the file, and curves read back from it so far.
    std::size_t spilledWindows() const { return spilled_; }
    std::size_t readBack() const { return readBack_; }

    // Cache entries; raising keeps more recently measured curves (never lowers).
    std::size_t cacheCapacity() const { return capacity_; }
    void reserveCache(std::size_t entries);

private:
    struct Info {
        long long start = 0;
        std::int32_t maxLag = -1;  // -1: no curve
        bool complete = false;
        Peaks peaks;
        std::vector<float> rho;       // kept rho; empty when read back or measured again
        std::int64_t spilledAt = -1;  // offset of its rho in the file, or -1
    };
    struct Slot {
        std::size_t window = 0;
        std::uint64_t lastUse = 0;
        std::vector<float> rho;
    };

    void take(TrajectoryWindowInput& record);
    const CorrelationCurve* recordCurve(std::size_t i) const;
    Slot& freeSlot(std::size_t i);

    const std::vector<TrajectoryWindowInput>* records_ = nullptr;  // curves read from the records
    analysis::WindowCorrelator correlator_;
    int windowLength_ = 0;
    int estimatorMaxLag_ = 0;
    std::size_t budget_ = 0;
    std::size_t keptBytes_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
    std::unique_ptr<DelayEstimator> estimator_;  // made at the first measurement
    std::vector<Info> info_;                     // per window, when taken by the sink
    std::size_t kept_ = 0;
    std::size_t dropped_ = 0;
    bool spill_ = false;
    SpillFile file_;
    std::size_t spilled_ = 0;
    std::size_t readBack_ = 0;
    std::vector<float> taken_;  // rho of the window being taken, reused while windows are dropped

    std::size_t capacity_ = 1;
    std::vector<Slot> slots_;
    std::vector<std::int32_t> slotOf_;  // per window: its slot, or -1
    std::uint64_t clock_ = 0;
    std::size_t remeasured_ = 0;
    std::vector<float> empty_;
    std::vector<float> cancelled_;  // zeros handed out once cancelled
};

}  // namespace vt
