// The shared count of how far analyses have come. The analysing threads add to it
// with relaxed atomics; a display polls fraction() from any other thread. Lock-free,
// allocates nothing.
#pragma once

#include <algorithm>
#include <atomic>

namespace vt {

// How far analyses have come, for a display polled from another thread. Several
// analyses may share one: each adds its own units to the total as it starts.
class AnalysisProgress {
public:
    double fraction() const {
        const long long total = total_.load(std::memory_order_relaxed);
        const long long done = done_.load(std::memory_order_relaxed);
        return total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
    }
    void addTotal(long long units) { total_.fetch_add(units, std::memory_order_relaxed); }
    void addDone(long long units) { done_.fetch_add(units, std::memory_order_relaxed); }

private:
    std::atomic<long long> total_{0};
    std::atomic<long long> done_{0};
};

}  // namespace vt
