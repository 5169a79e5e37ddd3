// The process-wide fork-join pool: one worker per logical processor the
// process may run on, less the caller's own, created on first use and kept
// until the process ends.
//
// parallel_for splits [begin, end) into contiguous runs of `grain` items that
// the workers and the calling thread claim in turn; the call returns when
// every run is done. Calls may come from several threads at once and may nest
// (a caller always works on its own loop, so it never waits for a worker that
// is busy elsewhere).
#pragma once

#include <cstddef>
#include <utility>

namespace rc {

class ThreadPool {
  public:
    // The pool, started on first use.
    static ThreadPool& instance();

    size_t worker_count() const { return workers_; }

    // While one lives, parallel_for calls made on its thread (and those
    // nested in them) run every run on that thread: for work whose CPU time
    // matters more than its wall time. Answers do not change.
    class OnThisThread {
      public:
        OnThisThread() { ++depth(); }
        ~OnThisThread() { --depth(); }
        OnThisThread(const OnThisThread&) = delete;
        OnThisThread& operator=(const OnThisThread&) = delete;
        static bool active() { return depth() > 0; }

      private:
        static int& depth() {
            thread_local int d = 0;
            return d;
        }
    };

    // A grain for loops whose items cost unevenly (rows of a search, where
    // early rejection varies): about 16 runs per thread, so that threads done
    // early take over the rest; at least 1.
    size_t balanced_grain(size_t items) const {
        const size_t runs = 16 * (workers_ + 1);
        return items / runs > 0 ? items / runs : 1;
    }

    // body(run_begin, run_end) for contiguous runs covering [begin, end).
    // An exception thrown by body (an internal fault) is re-thrown here once
    // every run has finished.
    template <class Body>
    void parallel_for(size_t begin, size_t end, size_t grain, Body&& body) {
        auto trampoline = [](void* context, size_t b, size_t e) { (*static_cast<Body*>(context))(b, e); };
        run(begin, end, grain, trampoline, &body);
    }

  private:
    using RunFunction = void (*)(void*, size_t, size_t);
    explicit ThreadPool(size_t workers);
    void run(size_t begin, size_t end, size_t grain, RunFunction function, void* context);

    size_t workers_;
};

}  // namespace rc
