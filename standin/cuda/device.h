// State of the CPU device: one simulated GPU with its primary context,
// device memory, loaded modules, the default stream's work queue, armed
// failures and counters. Everything is guarded by one mutex except the
// work queue's own synchronisation and kernel execution on the device thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_kernels.h"
#include "ptx_text.h"

namespace cudasim {

using Result = int32_t;

// Result codes the CPU device returns (values of the driver's CUresult).
enum : Result {
    kSuccess = 0,
    kInvalidValue = 1,
    kOutOfMemory = 2,
    kNotInitialized = 3,
    kNoDevice = 100,
    kInvalidDevice = 101,
    kInvalidImage = 200,
    kInvalidContext = 201,
    kInvalidPtx = 218,
    kUnsupportedPtxVersion = 222,
    kInvalidHandle = 400,
    kNotFound = 500,
    kIllegalAddress = 700,
    kLaunchOutOfResources = 701,
    kNotSupported = 801,
};

struct Allocation {
    uint64_t size = 0;
    std::shared_ptr<uint8_t[]> bytes;
    uint64_t context = 0;        // owning primary context generation
    bool free_requested = false;  // cuMemFreeAsync enqueued; gone for the host
};

struct Module {
    uint64_t context = 0;
    PtxText ptx;
    // One handle per entry, made on its first lookup and reused after, so
    // that looking a kernel up before every launch costs nothing lasting.
    std::map<size_t, uint64_t> functions;
};

struct Function {
    uint64_t module = 0;
    size_t entry = 0;
};

// The one legacy stream, run by a device thread. Operations run in enqueue
// order; the host can wait for everything enqueued up to a point.
class WorkQueue {
  public:
    WorkQueue();
    // Returns the operation's sequence number.
    uint64_t enqueue(std::function<void()> work);
    // Blocks until operation `sequence` (drain: the last one enqueued) is
    // done. Returns whether the host had not yet waited for it: a wait that
    // finds nothing new since the host's last wait costs nothing.
    bool wait_for(uint64_t sequence);
    bool drain();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> pending_;
    uint64_t enqueued_ = 0;
    uint64_t completed_ = 0;
    uint64_t host_waited_ = 0;  // the last operation the host has waited for
};

struct Device {
    std::mutex mutex;

    // Configuration (cudasim_set_device).
    int32_t count = 1;
    int32_t major = 8;
    int32_t minor = 6;
    int32_t memory_pools = 1;
    uint64_t total_bytes = uint64_t{8} << 30;
    std::string name = "CPU device";
    int32_t ptx_major = 9;
    int32_t ptx_minor = 0;
    bool pageable_copies_async = false;  // cudasim_set_pageable_copies_async

    bool initialized = false;
    // Primary context: retain count and the generation of the live one
    // (0 when none); a context's handle encodes its generation.
    uint64_t primary_retains = 0;
    uint64_t primary_generation = 0;
    uint64_t generations = 0;
    Result sticky_error = kSuccess;

    std::map<uint64_t, Allocation> allocations;  // by device address
    uint64_t next_address;
    uint64_t bytes_alive = 0;
    std::map<uint64_t, Module> modules;  // by handle
    std::map<uint64_t, Function> functions;
    uint64_t next_handle = 1;

    struct Armed {
        Result result = 0;
        uint32_t skip = 0;
        uint32_t times = 0;
    };
    std::map<std::string, Armed> failures;
    std::map<std::string, uint64_t> counters;

    WorkQueue* queue = nullptr;

    // Told that the process is exiting (cudasim_process_exiting).
    bool process_exiting = false;

    // Contexts of other libraries (cudasim_create_foreign_context).
    uint64_t foreign_contexts = 0;

    Device();
};

// The process's device; never destroyed, so that a module releasing its
// resources at thread or process exit still finds it.
Device& device();

// Counts a call of `function` (and where it was made from: a thread's exit
// destructors, or after the process began to exit) and returns the armed
// failure, or 0.
Result enter(Device& d, const char* function);
void count(Device& d, const std::string& what, uint64_t amount = 1);

// Handles: non-dereferenceable values that encode an id.
uint64_t context_handle(uint64_t generation);
uint64_t context_generation(const void* handle);
// Whether a handle is one of cudasim_create_foreign_context's.
bool is_foreign_context(const Device& d, const void* handle);

// The calling thread's current context handle (0 for none).
uint64_t& current_context();

// The live context current on this thread, or the failure: not initialised,
// no current context, a destroyed or foreign one, or the context's sticky
// error. Every call that acts on the current context (allocations, frees,
// copies, launches, module loads and unloads) starts here.
Result require_context(Device& d, uint64_t& generation);

// Releases the primary context's memory and modules; called when its last
// retain goes (the lock is held, the queue drained).
void destroy_context(Device& d);

// Removes a module and its function handles.
void erase_module(Device& d, std::map<uint64_t, Module>::iterator module);

// The live allocation holding [address, address + size), or null.
Allocation* find_range(Device& d, uint64_t address, uint64_t size, uint64_t& base);

}  // namespace cudasim
