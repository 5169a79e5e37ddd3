#include "common/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/thread_name.h"

namespace rc {

namespace {

// One parallel_for call. Runs are claimed by advancing `next`; `unfinished`
// counts runs not yet completed.
struct Loop {
    size_t begin, end, grain, runs;
    void (*function)(void*, size_t, size_t);
    void* context;
    std::atomic<size_t> next{0};
    std::atomic<size_t> unfinished{0};
    std::atomic<size_t> visitors{0};  // workers that may still touch the loop
    std::mutex done_mutex;
    std::condition_variable done;
    std::exception_ptr error;  // the first, under done_mutex
};

struct Shared {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<Loop*> loops;  // loops with runs left to claim, oldest first
};

Shared& shared() {
    // Never destroyed: detached workers may still wait on it at process exit.
    static Shared* state = new Shared;
    return *state;
}

// Claims and executes runs of `loop` until none is left to claim.
void work_on(Loop& loop) {
    for (;;) {
        size_t run = loop.next.fetch_add(1, std::memory_order_relaxed);
        if (run >= loop.runs) return;
        size_t b = loop.begin + run * loop.grain;
        size_t e = std::min(loop.end, b + loop.grain);
        try {
            loop.function(loop.context, b, e);
        } catch (...) {
            std::lock_guard<std::mutex> guard(loop.done_mutex);
            if (!loop.error) loop.error = std::current_exception();
        }
        if (loop.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> guard(loop.done_mutex);
            loop.done.notify_all();
        }
    }
}

void worker_main(size_t index) {
    set_current_thread_name(("rc-pool-" + std::to_string(index)).c_str());
    Shared& s = shared();
    for (;;) {
        Loop* loop = nullptr;
        {
            std::unique_lock<std::mutex> guard(s.mutex);
            for (;;) {
                // Loops whose runs are all claimed need no more helpers.
                while (!s.loops.empty() &&
                       s.loops.front()->next.load(std::memory_order_relaxed) >= s.loops.front()->runs)
                    s.loops.pop_front();
                if (!s.loops.empty()) break;
                s.work.wait(guard);
            }
            loop = s.loops.front();
            loop->visitors.fetch_add(1, std::memory_order_relaxed);  // under s.mutex: the caller sees it
        }
        work_on(*loop);
        loop->visitors.fetch_sub(1, std::memory_order_release);  // the last touch of the loop
    }
}

void retire(Shared& s, Loop* loop) {
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = std::find(s.loops.begin(), s.loops.end(), loop);
    if (it != s.loops.end()) s.loops.erase(it);
}

}  // namespace

ThreadPool::ThreadPool(size_t workers) : workers_(workers) {
    for (size_t i = 0; i < workers; ++i) std::thread(worker_main, i).detach();
}

ThreadPool& ThreadPool::instance() {
    // Leaked on purpose: workers run until the process ends.
    static ThreadPool* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

void ThreadPool::run(size_t begin, size_t end, size_t grain, RunFunction function, void* context) {
    if (begin >= end) return;
    grain = std::max<size_t>(grain, 1);
    const size_t runs = (end - begin - 1) / grain + 1;
    if (runs == 1) {
        function(context, begin, end);
        return;
    }
    Loop loop;
    loop.begin = begin;
    loop.end = end;
    loop.grain = grain;
    loop.runs = runs;
    loop.function = function;
    loop.context = context;
    loop.unfinished.store(runs, std::memory_order_relaxed);
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.loops.push_back(&loop);
    }
    s.work.notify_all();
    work_on(loop);
    // Every run is claimed; make sure no worker picks the loop up any more
    // (it lives on this stack frame), then wait for runs still executing.
    retire(s, &loop);
    {
        std::unique_lock<std::mutex> guard(loop.done_mutex);
        loop.done.wait(guard, [&] { return loop.unfinished.load(std::memory_order_acquire) == 0; });
    }
    // A worker that found the loop just before it was retired may still be
    // leaving work_on; it claims nothing, so this wait is short.
    while (loop.visitors.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    if (loop.error) std::rethrow_exception(loop.error);
}

}  // namespace rc
