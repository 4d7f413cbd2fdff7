// The worker pool: every item runs exactly once, loops nest without waiting on
// themselves, and a pool of one runs inline in order.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace vt
