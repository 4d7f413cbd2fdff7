// The worker pool: every item runs exactly once, loops nest without waiting on
// themselves, a pool of one runs inline in order, and an item that throws reaches the
// loop's caller once every other item has run, from a worker thread or a nested loop.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "parallel/worker_pool.h"

namespace vt {
namespace {

TEST(WorkerPool, NestedLoopsRunEveryItemOnce) {
    WorkerPool pool(4);
    std::vector<std::atomic<int>> hits(8 * 50);
    pool.forEach(8, [&](std::size_t outer) {
        pool.forEach(50, [&](std::size_t inner) { hits[outer * 50 + inner].fetch_add(1); });
    });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(WorkerPool, SpreadsItemsOverItsThreads) {
    WorkerPool pool(3);
    std::atomic<int> inside{0}, most{0};
    pool.forEach(12, [&](std::size_t) {
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inside.fetch_sub(1);
    });
    EXPECT_GT(most.load(), 1);
    EXPECT_LE(most.load(), 3);
}

TEST(WorkerPool, OneThreadRunsInlineInOrder) {
    WorkerPool pool(1);
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    pool.forEach(5, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, AThrowingItemReachesTheCallerAfterTheOthersRan) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        // Outer items throw from inner loops on whichever thread runs them; each outer
        // item catches its own, as a batch take does, and the pool carries on.
        std::vector<int> caught(6, 0);
        std::atomic<int> ran{0};
        pool.forEach(6, [&](std::size_t outer) {
            try {
                pool.forEach(40, [&](std::size_t inner) {
                    ran.fetch_add(1);
                    if (outer % 2 == 0 && inner == 17) throw std::bad_alloc();
                });
            } catch (const std::bad_alloc&) {
                caught[outer] = 1;
            }
        });
        EXPECT_EQ(ran.load(), 6 * 40);
        EXPECT_EQ(caught, (std::vector<int>{1, 0, 1, 0, 1, 0}));
        // Uncaught in the item, it reaches the outermost caller; the pool is still usable.
        EXPECT_THROW(pool.forEach(10,
                                  [](std::size_t i) {
                                      if (i == 3) throw std::bad_alloc();
                                  }),
                     std::bad_alloc);
        std::atomic<int> after{0};
        pool.forEach(10, [&](std::size_t) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), 10);
    }
}

}  // namespace
}  // namespace vt
