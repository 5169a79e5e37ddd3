// The per-thread TinyLocateRuntime: created on a thread's first inference,
// reused until the thread exits, never shared between threads.
#include <optional>

#include "common/fault.h"
#include "gpu_engine/runtime.h"

namespace rc::gpu {

namespace {

// Set when the slot is destroyed at thread exit. Trivially destructible, so
// it stays readable for the rest of the thread's teardown.
thread_local bool slot_destroyed = false;

struct Slot {
    bool busy = false;
    std::optional<TinyLocateRuntime> runtime;

    // Frees the weight cache's buffers, unloads the module and drops the
    // context reference, in that order (the runtime's fields in reverse).
    ~Slot() {
        slot_destroyed = true;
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

namespace detail {

RuntimeEntry::~RuntimeEntry() {
    if (runtime_ != nullptr) thread_slot().busy = false;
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
