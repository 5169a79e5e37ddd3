#include <cstdint>

#include "device.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace cudasim {

WorkQueue::WorkQueue() {
    // Detached: the device lives until the process ends.
    std::thread([this] { run(); }).detach();
}

uint64_t WorkQueue::enqueue(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(work));
    changed_.notify_all();
    return ++enqueued_;
}

bool WorkQueue::wait_for(uint64_t sequence) {
    std::unique_lock lock(mutex_);
    const bool fresh = sequence > host_waited_;
    changed_.wait(lock, [&] { return completed_ >= sequence; });
    if (fresh) host_waited_ = sequence;
    return fresh;
}

bool WorkQueue::drain() {
    uint64_t last;
    {
        std::lock_guard lock(mutex_);
        last = enqueued_;
    }
    return wait_for(last);
}

void WorkQueue::run() {
#if defined(__x86_64__) || defined(_M_X64)
    // Flush-to-zero and denormals-are-zero, as the kernels' GPU build runs:
    // plain additions and products of the CPU kernels then flush subnormals.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !pending_.empty(); });
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        work();
        {
            std::lock_guard lock(mutex_);
            ++completed_;
        }
        changed_.notify_all();
    }
}

}  // namespace cudasim
