#include "common/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/thread_name.h"

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace rc {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    _mm_pause();
#endif
}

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

// A lock held for a few instructions at a time (the queue of loops): taken
// by spinning, never by sleeping. Many workers ask for it at once when a
// loop is posted, and a sleeping lock then costs each of them a system call.
class SpinLock {
  public:
    void lock() {
        for (;;) {
            if (!locked_.exchange(true, std::memory_order_acquire)) return;
            while (locked_.load(std::memory_order_relaxed)) cpu_relax();
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> locked_{false};
};

struct Shared {
    SpinLock queue_lock;
    std::deque<Loop*> loops;  // loops with runs left to claim, oldest first, under queue_lock
    // Loops posted so far: a worker that has just run out of work watches it
    // for a while before it sleeps on `work`.
    std::atomic<uint64_t> posted{0};
    std::mutex sleep_mutex;
    std::condition_variable work;
    std::atomic<size_t> sleepers{0};
};

// How long a worker that ran out of work, and a caller whose last runs are
// still executing, wait busily before they block. A search is a chain of
// parallel loops a few hundred microseconds apart; putting the workers to
// sleep between them and waking them with a system call each time costs
// more than the loops' own work when they are short.
constexpr auto kSpin = std::chrono::microseconds(50);

// Busy-waits until `ready()` or kSpin has passed; whether it became ready.
template <class Ready>
bool spin_until(Ready&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
    }
}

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

// The oldest loop with runs left to claim, counted as visited, or null.
Loop* visit_next(Shared& s) {
    std::lock_guard<SpinLock> guard(s.queue_lock);
    // Loops whose runs are all claimed need no more helpers.
    while (!s.loops.empty() && s.loops.front()->next.load(std::memory_order_relaxed) >= s.loops.front()->runs)
        s.loops.pop_front();
    if (s.loops.empty()) return nullptr;
    Loop* loop = s.loops.front();
    loop->visitors.fetch_add(1, std::memory_order_relaxed);  // under the lock: retire() sees it
    return loop;
}

void worker_main(size_t index) {
    set_current_thread_name(("rc-pool-" + std::to_string(index)).c_str());
    Shared& s = shared();
    for (;;) {
        // Read before the queue: a loop posted after the queue was found
        // empty changes it.
        const uint64_t seen = s.posted.load(std::memory_order_seq_cst);
        if (Loop* loop = visit_next(s)) {
            work_on(*loop);
            loop->visitors.fetch_sub(1, std::memory_order_release);  // the last touch of the loop
            continue;
        }
        // Nothing to claim: watch for the next loop a little while, then
        // sleep until one is posted.
        if (spin_until([&] { return s.posted.load(std::memory_order_acquire) != seen; })) continue;
        std::unique_lock<std::mutex> guard(s.sleep_mutex);
        s.sleepers.fetch_add(1, std::memory_order_seq_cst);
        s.work.wait(guard, [&] { return s.posted.load(std::memory_order_seq_cst) != seen; });
        s.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

void retire(Shared& s, Loop* loop) {
    std::lock_guard<SpinLock> guard(s.queue_lock);
    auto it = std::find(s.loops.begin(), s.loops.end(), loop);
    if (it != s.loops.end()) s.loops.erase(it);
}

// The processors this process may run on: a process started under an
// affinity mask (taskset, a container's cpuset) gets a worker per processor
// of its mask, not one per processor of the machine, whose extra workers
// would only take turns.
size_t usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<size_t>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

ThreadPool::ThreadPool(size_t workers) : workers_(workers) {
    for (size_t i = 0; i < workers; ++i) std::thread(worker_main, i).detach();
}

ThreadPool& ThreadPool::instance() {
    // Leaked on purpose: workers run until the process ends.
    // The calling thread works on its own loops: one worker fewer than
    // processors keeps every runner on a processor of its own.
    static ThreadPool* pool = new ThreadPool(usable_processors() - 1);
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
    if (workers_ == 0 || OnThisThread::active()) {
        // A single processor, or a caller that asked for it: the caller runs
        // every run itself, and the first fault reaches it after the last
        // run, as from the workers.
        std::exception_ptr error;
        for (size_t b = begin; b < end; b += grain) {
            try {
                function(context, b, std::min(end, b + grain));
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        }
        if (error) std::rethrow_exception(error);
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
        std::lock_guard<SpinLock> guard(s.queue_lock);
        s.loops.push_back(&loop);
    }
    s.posted.fetch_add(1, std::memory_order_seq_cst);
    // Workers still watching for work see `posted` change; only sleeping
    // ones need the system call. A worker about to sleep counts itself
    // before it looks at `posted` a last time, and this reads the count
    // after changing it, so one of the two sees the other.
    if (s.sleepers.load(std::memory_order_seq_cst) > 0) {
        {
            std::lock_guard<std::mutex> guard(s.sleep_mutex);
        }
        s.work.notify_all();
    }
    work_on(loop);
    // Every run is claimed; make sure no worker picks the loop up any more
    // (it lives on this stack frame), then wait for runs still executing.
    retire(s, &loop);
    if (!spin_until([&] { return loop.unfinished.load(std::memory_order_acquire) == 0; })) {
        std::unique_lock<std::mutex> guard(loop.done_mutex);
        loop.done.wait(guard, [&] { return loop.unfinished.load(std::memory_order_acquire) == 0; });
    }
    // A worker that found the loop just before it was retired may still be
    // leaving work_on; it claims nothing, so this wait is short.
    while (loop.visitors.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    if (loop.error) std::rethrow_exception(loop.error);
}

}  // namespace rc
