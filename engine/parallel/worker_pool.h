// A fixed set of worker threads that run the items of a loop alongside the thread
// that asks. The caller always takes part in its own loop, so a loop may be started
// from inside another loop's item (takes in parallel, each measuring its windows in
// parallel) without waiting on itself. Items must be independent; which thread runs
// an item is unspecified, so anything whose result must not depend on the thread
// count is computed per item and combined by the caller in item order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

class WorkerPool {
public:
    // `threads` counts the caller too: 1 starts no thread and runs every loop inline.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs item(i) for every i in [0, count) and returns when all have finished. If items
    // throw, the others still run and the first exception caught is rethrown here.
    void forEach(std::size_t count, const std::function<void(std::size_t)>& item);

    // The machine's hardware threads, at least 1.
    static int hardwareThreads();

private:
    struct Loop;
    void work();
    static void runItems(Loop& loop);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Loop>> loops_;  // loops with items not yet taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// forEach on `pool`, or inline in item order without one.
void forEachItem(WorkerPool* pool, std::size_t count, const std::function<void(std::size_t)>& item);

}  // namespace vt
