/*
 * Shares the items of a loop between the calling thread and a fixed set of workers. forEach queues
 * a Loop record, wakes the workers and takes items itself; each thread claims the next index from
 * an atomic counter until none is left. The pool's mutex guards the queue and the stop flag, while
 * each Loop has its own mutex for its error and completion signal.
 */
#include "parallel/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace vt {

// Shared ownership lets a late worker still touch `next` after forEach has returned. `item` points
// to the caller's function and is used only for a claimed index, which forEach waits for.
struct WorkerPool::Loop {
    const std::function<void(std::size_t)>* item = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex mutex;
    std::condition_variable done;
    std::exception_ptr error;  // the first item's exception, rethrown to the caller
};

WorkerPool::WorkerPool(int threads) {
    // The caller is one of the threads: 4 starts three workers, and 1 or less starts none.
    const int extra = std::max(threads, 1) - 1;
    workers_.reserve(static_cast<std::size_t>(extra));
    for (int i = 0; i < extra; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a worker between its check and its sleep cannot miss it.
        // Loops still queued are run before the workers exit.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

int WorkerPool::hardwareThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

void WorkerPool::runItems(Loop& loop) {
    for (;;) {
        // Each index is handed out once. The counter runs past `count`, as every thread makes one
        // last claim that fails.
        const std::size_t i = loop.next.fetch_add(1);
        if (i >= loop.count) return;
        // An item that throws (std::bad_alloc on a huge input) must neither end a worker
        // thread, which would terminate the process, nor leave its loop unfinished.
        try {
            (*loop.item)(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(loop.mutex);
            if (!loop.error) loop.error = std::current_exception();
        }
        if (loop.finished.fetch_add(1) + 1 == loop.count) {
            // `finished` changes outside this mutex, so taking it here stops the signal from
            // falling between the caller's check and its sleep.
            std::lock_guard<std::mutex> lock(loop.mutex);
            loop.done.notify_all();
        }
    }
}

void WorkerPool::work() {
    for (;;) {
        std::shared_ptr<Loop> loop;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !loops_.empty(); });
            if (loops_.empty()) return;  // stopping with nothing left
            loop = loops_.front();
            // Every item is claimed by someone once `next` passes the count.
            if (loop->next.load() >= loop->count) {
                loops_.pop_front();
                continue;
            }
        }
        // Runs without the pool's mutex: an item may call forEach, which locks it again.
        runItems(*loop);
        std::lock_guard<std::mutex> lock(mutex_);
        // Another worker or the caller may have removed the loop already, hence the check that it
        // is still in front.
        if (!loops_.empty() && loops_.front() == loop) loops_.pop_front();
    }
}

void WorkerPool::forEach(std::size_t count, const std::function<void(std::size_t)>& item) {
    if (count == 0) return;
    if (workers_.empty() || count == 1) {
        std::exception_ptr error;
        for (std::size_t i = 0; i < count; ++i) {
            try {
                item(i);
            } catch (...) {
                // Keeps the pooled behaviour: later items still run and the first exception is
                // rethrown at the end.
                if (!error) error = std::current_exception();
            }
        }
        if (error) std::rethrow_exception(error);
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->item = &item;
    loop->count = count;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loops_.push_back(loop);
    }
    wake_.notify_all();
    runItems(*loop);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find(loops_.begin(), loops_.end(), loop);
        if (it != loops_.end()) loops_.erase(it);
    }
    std::unique_lock<std::mutex> lock(loop->mutex);
    // No item is unclaimed by now, but workers may still be running theirs.
    loop->done.wait(lock, [&] { return loop->finished.load() == loop->count; });
    if (loop->error) std::rethrow_exception(loop->error);
}

void forEachItem(WorkerPool* pool, std::size_t count, const std::function<void(std::size_t)>& item) {
    if (pool != nullptr) {
        pool->forEach(count, item);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) item(i);
}

}  // namespace vt
