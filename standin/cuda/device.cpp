#include "device.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cudasim.h"

// glibc's registration of a thread's exit destructors (what thread_local
// objects with destructors use), and this library's handle.
extern "C" int __cxa_thread_atexit_impl(void (*function)(void*), void* object, void* dso_handle);
extern "C" void* __dso_handle;

namespace cudasim {

namespace {

// Device addresses lie in a range no x86-64 host address can have
// (non-canonical), so a host that dereferences one crashes instead of
// reading device memory.
constexpr uint64_t kFirstAddress = 0x0D00'0000'0000'0000ull;
constexpr uint64_t kContextTag = 0xC7C7'0000'0000'0000ull;
constexpr uint64_t kForeignContextTag = 0xC8C8'0000'0000'0000ull;

// The device's record of a thread, made at its first driver call: a thread
// exit destructor registered then, which runs among the thread's exit
// destructors before those of objects the thread made earlier (they go in the
// reverse order of their making), so a driver call from one of those finds
// the thread marked. The mark is thread-specific data, not a thread_local of
// this library: more thread-local data here upsets the leak checker's reading
// of the device thread's dynamic TLS at exit.
enum : uintptr_t { kThreadRecorded = 1, kThreadExiting = 2 };

pthread_key_t thread_mark_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, nullptr);
        return made;
    }();
    return key;
}

uintptr_t thread_mark() { return reinterpret_cast<uintptr_t>(pthread_getspecific(thread_mark_key())); }

void on_thread_exit(void*) { pthread_setspecific(thread_mark_key(), reinterpret_cast<void*>(kThreadExiting)); }

bool thread_exiting() { return thread_mark() == kThreadExiting; }

void note_thread() {
    if (thread_mark() != 0) return;
    pthread_setspecific(thread_mark_key(), reinterpret_cast<void*>(kThreadRecorded));
    __cxa_thread_atexit_impl(on_thread_exit, nullptr, &__dso_handle);
}

void mark_process_exiting() {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    d.process_exiting = true;
}

// At load: the process's exit handlers mark the device.
__attribute__((constructor)) void register_exit_handler() { std::atexit(mark_process_exiting); }

// The last thing the library does when the process ends (its destructor runs
// after every exit handler and every exit destructor of the main thread).
__attribute__((destructor)) void write_exit_report() {
    const char* path = std::getenv("CUDASIM_EXIT_REPORT");
    if (path == nullptr || *path == '\0') return;
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) return;
    for (const char* name :
         {"calls_after_exit", "calls_in_thread_exit", "buffers_alive", "modules_alive", "contexts_retained"})
        std::fprintf(file, "%s %llu\n", name, static_cast<unsigned long long>(cudasim_count(name)));
    std::fclose(file);
}

}  // namespace

Device::Device() : next_address(kFirstAddress), queue(new WorkQueue) {}

Device& device() {
    static Device* const instance = new Device;
    return *instance;
}

Result enter(Device& d, const char* function) {
    ++d.counters[function];
    if (thread_exiting()) ++d.counters["calls_in_thread_exit"];
    if (d.process_exiting) ++d.counters["calls_after_exit"];
    note_thread();
    auto armed = d.failures.find(function);
    if (armed == d.failures.end()) return kSuccess;
    if (armed->second.skip > 0) {
        --armed->second.skip;
        return kSuccess;
    }
    if (armed->second.times == 0) return kSuccess;
    --armed->second.times;
    return armed->second.result;
}

void count(Device& d, const std::string& what, uint64_t amount) { d.counters[what] += amount; }

uint64_t context_handle(uint64_t generation) { return kContextTag | generation; }

uint64_t context_generation(const void* handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    return (value & 0xFFFF'0000'0000'0000ull) == kContextTag ? (value & 0xFFFF'FFFF'FFFFull) : 0;
}

bool is_foreign_context(const Device& d, const void* handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    const uint64_t id = value & 0xFFFF'FFFF'FFFFull;
    return (value & 0xFFFF'0000'0000'0000ull) == kForeignContextTag && id >= 1 && id <= d.foreign_contexts;
}

uint64_t& current_context() {
    thread_local uint64_t current = 0;
    return current;
}

Result require_context(Device& d, uint64_t& generation) {
    if (!d.initialized) return kNotInitialized;
    const uint64_t current = current_context();
    if (current == 0) return kInvalidContext;
    generation = context_generation(reinterpret_cast<void*>(current));
    if (generation == 0 || generation != d.primary_generation) return kInvalidContext;
    return d.sticky_error;
}

void destroy_context(Device& d) {
    const uint64_t generation = d.primary_generation;
    for (auto it = d.allocations.begin(); it != d.allocations.end();) {
        if (it->second.context != generation) {
            ++it;
            continue;
        }
        if (!it->second.free_requested) {
            count(d, "buffers_reclaimed");
            d.bytes_alive -= it->second.size;
        }
        it = d.allocations.erase(it);
    }
    for (auto it = d.modules.begin(); it != d.modules.end();) {
        auto next = std::next(it);
        if (it->second.context == generation) {
            count(d, "modules_reclaimed");
            erase_module(d, it);
        }
        it = next;
    }
    d.primary_generation = 0;
    d.sticky_error = kSuccess;
}

void erase_module(Device& d, std::map<uint64_t, Module>::iterator module) {
    for (const auto& [entry, handle] : module->second.functions) d.functions.erase(handle);
    d.modules.erase(module);
}

Allocation* find_range(Device& d, uint64_t address, uint64_t size, uint64_t& base) {
    auto it = d.allocations.upper_bound(address);
    if (it == d.allocations.begin()) return nullptr;
    --it;
    Allocation& allocation = it->second;
    if (allocation.free_requested || allocation.context != d.primary_generation) return nullptr;
    const uint64_t offset = address - it->first;
    if (offset > allocation.size || size > allocation.size - offset) return nullptr;
    base = it->first;
    return &allocation;
}

}  // namespace cudasim

using namespace cudasim;

extern "C" {

void cudasim_reset(void) {
    Device& d = device();
    d.queue->drain();
    std::lock_guard lock(d.mutex);
    d.count = 1;
    d.major = 8;
    d.minor = 6;
    d.memory_pools = 1;
    d.total_bytes = uint64_t{8} << 30;
    d.name = "CPU device";
    d.ptx_major = 9;
    d.ptx_minor = 0;
    d.pageable_copies_async = false;
    d.sticky_error = kSuccess;
    d.process_exiting = false;
    d.failures.clear();
    d.counters.clear();
}

void cudasim_process_exiting(void) { mark_process_exiting(); }

uint64_t cudasim_create_foreign_context(void) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    return kForeignContextTag | ++d.foreign_contexts;
}

uint64_t cudasim_current_context(void) { return current_context(); }

void cudasim_set_current_context(uint64_t context) { current_context() = context; }

void cudasim_set_device(int32_t count, int32_t major, int32_t minor, int32_t memory_pools, uint64_t total_bytes,
                        const char* name) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    d.count = count;
    d.major = major;
    d.minor = minor;
    d.memory_pools = memory_pools;
    d.total_bytes = total_bytes;
    d.name = name ? name : "";
}

void cudasim_set_driver_ptx_version(int32_t major, int32_t minor) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    d.ptx_major = major;
    d.ptx_minor = minor;
}

void cudasim_set_pageable_copies_async(int32_t on) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    d.pageable_copies_async = on != 0;
}

void cudasim_fail(const char* function, int32_t result, uint32_t skip, uint32_t times) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    d.failures[function] = {result, skip, times};
}

uint64_t cudasim_count(const char* what) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    const std::string name = what;
    if (name == "buffers_alive") {
        uint64_t alive = 0;
        for (const auto& [address, allocation] : d.allocations) alive += allocation.free_requested ? 0 : 1;
        return alive;
    }
    if (name == "bytes_alive") return d.bytes_alive;
    if (name == "modules_alive") return d.modules.size();
    if (name == "contexts_retained") return d.primary_retains;
    auto found = d.counters.find(name);
    return found == d.counters.end() ? 0 : found->second;
}

}  // extern "C"
