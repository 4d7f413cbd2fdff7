// Test-only interception of allocation and blocking locks. While a RealtimeGuard is
// alive on a thread, every global operator new, malloc/calloc/realloc/aligned
// allocation and every blocking pthread lock or wait made by that thread is counted.
// Under ThreadSanitizer (which owns malloc and the pthread entry points) only operator
// new is counted.
#pragma once

#include <cstdint>

namespace vt::plugintest {

struct RealtimeCounts {
    std::int64_t allocations = 0;
    std::int64_t blockingLocks = 0;
};

// Whether malloc and pthread locks are intercepted in this build.
bool lowLevelHooksActive();

class RealtimeGuard {
public:
    RealtimeGuard();
    ~RealtimeGuard();
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;
};

// Totals of this thread's guarded sections since the last reset.
RealtimeCounts threadCounts();
void resetThreadCounts();

}  // namespace vt::plugintest
