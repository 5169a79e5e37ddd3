#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/thread_pool.h"

using rc::ThreadPool;

TEST(ThreadPool, EveryIndexRunsOnceInContiguousRuns) {
    for (size_t grain : {1, 3, 64, 1000}) {
        std::vector<std::atomic<int>> seen(997);
        ThreadPool::instance().parallel_for(0, seen.size(), grain, [&](size_t b, size_t e) {
            EXPECT_LE(e - b, grain);
            for (size_t i = b; i < e; ++i) seen[i].fetch_add(1);
        });
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " grain " << grain;
    }
    ThreadPool::instance().parallel_for(5, 5, 1, [](size_t, size_t) { FAIL() << "empty range ran"; });
}

TEST(ThreadPool, ConcurrentAndNestedLoopsAllComplete) {
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                ThreadPool::instance().parallel_for(0, 16, 1, [&](size_t b, size_t e) {
                    for (size_t i = b; i < e; ++i)
                        ThreadPool::instance().parallel_for(0, 10, 2, [&](size_t bb, size_t ee) { total += ee - bb; });
                });
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 4u * 50 * 16 * 10);
}

TEST(ThreadPool, AnExceptionReachesTheCallerAfterAllRunsFinish) {
    std::atomic<int> runs{0};
    EXPECT_THROW(ThreadPool::instance().parallel_for(0, 100, 1,
                                                     [&](size_t b, size_t) {
                                                         ++runs;
                                                         if (b == 37) throw std::runtime_error("fault");
                                                     }),
                 std::runtime_error);
    EXPECT_EQ(runs.load(), 100);
}

TEST(ThreadPool, LoopsUnderOnThisThreadStayOnTheirThreadAndStillRunEveryIndex) {
    // Taken in a worker's run too, as the waits take it for each needle.
    ThreadPool& pool = ThreadPool::instance();
    std::vector<std::atomic<int>> seen(8 * 64), elsewhere(8);
    pool.parallel_for(0, 8, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const ThreadPool::OnThisThread here;
            const std::thread::id mine = std::this_thread::get_id();
            pool.parallel_for(0, 64, 1, [&](size_t bb, size_t ee) {
                if (std::this_thread::get_id() != mine) elsewhere[i].fetch_add(1);
                for (size_t k = bb; k < ee; ++k) seen[i * 64 + k].fetch_add(1);
            });
        }
    });
    for (const auto& v : elsewhere) EXPECT_EQ(v.load(), 0);
    for (const auto& v : seen) ASSERT_EQ(v.load(), 1);
    EXPECT_FALSE(ThreadPool::OnThisThread::active());
}
