// The per-thread TinyLocateRuntime: created on a thread's first inference,
// reused until the thread exits, never shared between threads.
//
// A thread's exit destructors never call the driver: the main thread's run
// during process exit, when the driver library may already be detached (and
// on Windows every thread's run under the loader lock). The slot hands its
// runtime to a process-wide list instead, and the next GPU call on any
// thread frees what is listed. Once the interpreter is finalizing, nothing
// listed is freed any more: the operating system reclaims it with the
// process.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fault.h"
#include "gpu_engine/runtime.h"

namespace rc::gpu {

namespace {

// Set when the slot is destroyed at thread exit. Trivially destructible, so
// it stays readable for the rest of the thread's teardown.
thread_local bool slot_destroyed = false;

std::atomic<bool> finalizing{false};

// Runtimes of exited threads. Never destroyed (what is left at exit stays
// reachable, so leak checkers do not report it).
struct RetiredRuntimes {
    std::mutex mutex;
    std::vector<TinyLocateRuntime> runtimes;
};

RetiredRuntimes& retired() {
    static auto* const list = new RetiredRuntimes;
    return *list;
}

struct Slot {
    bool busy = false;
    std::optional<TinyLocateRuntime> runtime;

    ~Slot() {
        slot_destroyed = true;
        if (!runtime) return;
        // A move, no driver call: the moved-from runtime holds nothing.
        RetiredRuntimes& list = retired();
        std::lock_guard lock(list.mutex);
        list.runtimes.push_back(std::move(*runtime));
        runtime.reset();
    }
};

Slot& thread_slot() {
    if (slot_destroyed) internal_fault("the TinyLocate CUDA runtime was used while its thread was exiting");
    thread_local Slot slot;
    return slot;
}

Result<TinyLocateRuntime> create_runtime() {
    auto context = open_gpu_context(0);
    if (!context) return std::move(context).failure();
    GpuStream stream = default_stream(*context);
    // A fresh copy of the text for the driver, which reads it up to a NUL.
    const std::string text(kernel_ptx_text());
    auto module = load_ptx_module(*context, text);
    if (!module) return std::move(module).failure();
    return TinyLocateRuntime{std::move(stream), std::move(*module), WeightCache{}};
}

}  // namespace

void release_retired_runtimes() {
    if (finalizing.load()) return;
    std::vector<TinyLocateRuntime> runtimes;
    {
        RetiredRuntimes& list = retired();
        std::lock_guard lock(list.mutex);
        runtimes.swap(list.runtimes);
    }
    // Each goes with its own context current: the weight cache's buffers are
    // freed, the module is unloaded and the context reference dropped, in
    // that order (the runtime's fields in reverse).
    while (!runtimes.empty()) {
        const GpuContext context = runtimes.back().stream.context;
        if (CUresult code = context.make_current()) context.set_pending_error(code);
        runtimes.pop_back();
    }
}

size_t retired_runtime_count() {
    RetiredRuntimes& list = retired();
    std::lock_guard lock(list.mutex);
    return list.runtimes.size();
}

void abandon_runtimes_at_exit() { finalizing.store(true); }

namespace detail {

// A call that ended early may have dropped buffers that its enqueued work
// still reads (without memory pools they wait to be freed): they are freed
// after one wait for the stream. A call that reached its read-back has freed
// them already.
RuntimeEntry::~RuntimeEntry() {
    if (runtime_ == nullptr) return;
    runtime_->stream.context.release_dropped_buffers(false);
    thread_slot().busy = false;
}

Result<RuntimeEntry> enter_thread_runtime() {
    Slot& slot = thread_slot();
    if (slot.busy) return os_error("TinyLocate CUDA runtime was re-entered");
    slot.busy = true;
    // Clears the flag on every path out of creation, an internal fault (a
    // missing driver library) included, unless the entry takes it over.
    struct BusyUntilEntered {
        Slot& slot;
        bool entered = false;
        ~BusyUntilEntered() {
            if (!entered) slot.busy = false;
        }
    } busy{slot};
    release_retired_runtimes();
    if (!slot.runtime) {
        auto created = create_runtime();
        if (!created) return std::move(created).failure();  // everything made so far is released
        slot.runtime.emplace(std::move(*created));
    }
    busy.entered = true;
    return RuntimeEntry(&*slot.runtime);
}

}  // namespace detail

bool thread_has_runtime() { return thread_slot().runtime.has_value(); }

}  // namespace rc::gpu
