// The CUDA driver entry points the module calls, with the driver's calling
// conventions, over the CPU device.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu_kernels.h"
#include "device.h"

using namespace cudasim;

namespace {

constexpr uint64_t kModuleTag = 0xD0D0'0000'0000'0000ull;
constexpr uint64_t kFunctionTag = 0xF0F0'0000'0000'0000ull;
// Allocations are spaced so that the bytes just past one are in no other.
constexpr uint64_t kAllocationAlignment = 256;

#define ENTER(name)                 \
    Device& d = device();           \
    std::unique_lock lock(d.mutex); \
    if (Result armed = enter(d, name)) return armed

// Only the legacy default stream exists: the module never creates one.
bool is_default_stream(const void* stream) { return stream == nullptr; }

Result check_device(Device& d, int device_ordinal) {
    if (!d.initialized) return kNotInitialized;
    if (device_ordinal < 0 || device_ordinal >= d.count) return kInvalidDevice;
    return kSuccess;
}

Result allocate(Device& d, uint64_t generation, uint64_t bytes, uint64_t* address) {
    if (address == nullptr || bytes == 0) return kInvalidValue;
    if (bytes > d.total_bytes - d.bytes_alive || d.bytes_alive > d.total_bytes) return kOutOfMemory;
    Allocation allocation;
    allocation.size = bytes;
    allocation.bytes.reset(new (std::nothrow) uint8_t[bytes]);
    if (!allocation.bytes) return kOutOfMemory;
    // Fresh device memory holds garbage, not zeros.
    std::memset(allocation.bytes.get(), 0xA5, bytes);
    allocation.context = generation;
    const uint64_t at = d.next_address;
    d.next_address += (bytes + 2 * kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
    d.allocations.emplace(at, std::move(allocation));
    d.bytes_alive += bytes;
    *address = at;
    return kSuccess;
}

// Live allocation whose base is `address` (frees take nothing else).
Allocation* find_base(Device& d, uint64_t address) {
    auto found = d.allocations.find(address);
    if (found == d.allocations.end() || found->second.free_requested) return nullptr;
    return &found->second;
}

Result free_now(Device& d, uint64_t address) {
    Allocation* allocation = find_base(d, address);
    if (allocation == nullptr) return kInvalidValue;
    d.bytes_alive -= allocation->size;
    d.allocations.erase(address);
    return kSuccess;
}

// Resolves kernel pointer arguments against the allocations live when the
// launch starts on the device thread, keeping their memory alive for the
// launch; the work items then run without the device's lock.
class LaunchMemory : public AddressResolver {
  public:
    explicit LaunchMemory(Device& d) : d_(d) {}
    bool resolve(uint64_t address, size_t element_size, void*& host, int64_t& first, int64_t& last) override {
        std::lock_guard lock(d_.mutex);
        // Not find_range: a buffer freed with cuMemFreeAsync after this
        // launch was enqueued is still alive in stream order until the queued
        // free runs, so free_requested does not count here.
        auto it = d_.allocations.upper_bound(address);
        if (it == d_.allocations.begin()) return false;
        --it;
        Allocation* allocation = &it->second;
        const uint64_t base = it->first;
        if (allocation->context != d_.primary_generation || address - base > allocation->size) return false;
        const uint64_t offset = address - base;
        if (offset % element_size != 0) return false;
        keep_.push_back(allocation->bytes);
        host = allocation->bytes.get() + offset;
        first = -static_cast<int64_t>(offset / element_size);
        last = static_cast<int64_t>((allocation->size - offset) / element_size);
        return true;
    }

  private:
    Device& d_;
    std::vector<std::shared_ptr<uint8_t[]>> keep_;
};

}  // namespace

#define CUDASIM_EXPORT extern "C" __attribute__((visibility("default")))

CUDASIM_EXPORT Result cuInit(unsigned int flags) {
    ENTER("cuInit");
    if (flags != 0) return kInvalidValue;
    if (d.count <= 0) return kNoDevice;
    d.initialized = true;
    return kSuccess;
}

CUDASIM_EXPORT Result cuDeviceGet(int* device_out, int ordinal) {
    ENTER("cuDeviceGet");
    if (device_out == nullptr) return kInvalidValue;
    if (Result r = check_device(d, ordinal)) return r;
    *device_out = ordinal;
    return kSuccess;
}

CUDASIM_EXPORT Result cuDeviceGetAttribute(int* value, int attribute, int device_ordinal) {
    ENTER("cuDeviceGetAttribute");
    if (value == nullptr) return kInvalidValue;
    if (Result r = check_device(d, device_ordinal)) return r;
    switch (attribute) {
        case 1: *value = 1024; return kSuccess;   // max threads per block
        case 2: *value = 1024; return kSuccess;   // max block x
        case 5: *value = 2147483647; return kSuccess;  // max grid x
        case 75: *value = d.major; return kSuccess;
        case 76: *value = d.minor; return kSuccess;
        case 115: *value = d.memory_pools; return kSuccess;
        default: return kInvalidValue;
    }
}

CUDASIM_EXPORT Result cuDeviceGetName(char* name, int length, int device_ordinal) {
    ENTER("cuDeviceGetName");
    if (name == nullptr || length <= 0) return kInvalidValue;
    if (Result r = check_device(d, device_ordinal)) return r;
    const size_t n = std::min(d.name.size(), static_cast<size_t>(length - 1));
    std::memcpy(name, d.name.data(), n);
    name[n] = '\0';
    return kSuccess;
}

CUDASIM_EXPORT Result cuDeviceTotalMem_v2(size_t* bytes, int device_ordinal) {
    ENTER("cuDeviceTotalMem_v2");
    if (bytes == nullptr) return kInvalidValue;
    if (Result r = check_device(d, device_ordinal)) return r;
    *bytes = d.total_bytes;
    return kSuccess;
}

CUDASIM_EXPORT Result cuDevicePrimaryCtxRetain(void** context, int device_ordinal) {
    ENTER("cuDevicePrimaryCtxRetain");
    if (context == nullptr) return kInvalidValue;
    if (Result r = check_device(d, device_ordinal)) return r;
    if (d.primary_retains == 0) d.primary_generation = ++d.generations;
    ++d.primary_retains;
    *context = reinterpret_cast<void*>(context_handle(d.primary_generation));
    return kSuccess;
}

CUDASIM_EXPORT Result cuDevicePrimaryCtxRelease_v2(int device_ordinal) {
    ENTER("cuDevicePrimaryCtxRelease_v2");
    if (Result r = check_device(d, device_ordinal)) return r;
    if (d.primary_retains == 0) return kInvalidContext;
    if (--d.primary_retains > 0) return kSuccess;
    // The last retain: the context goes once its work is done.
    lock.unlock();
    d.queue->drain();
    lock.lock();
    if (d.primary_retains == 0 && d.primary_generation != 0) destroy_context(d);
    return kSuccess;
}

CUDASIM_EXPORT Result cuCtxGetCurrent(void** context) {
    ENTER("cuCtxGetCurrent");
    if (!d.initialized) return kNotInitialized;
    if (context == nullptr) return kInvalidValue;
    *context = reinterpret_cast<void*>(current_context());
    return kSuccess;
}

CUDASIM_EXPORT Result cuCtxSetCurrent(void* context) {
    ENTER("cuCtxSetCurrent");
    if (!d.initialized) return kNotInitialized;
    // Any context the device made may be made current, a destroyed one too
    // (as a released primary context stays current on the driver's threads);
    // calls that act on it then fail.
    if (context != nullptr && !is_foreign_context(d, context)) {
        const uint64_t generation = context_generation(context);
        if (generation == 0 || generation > d.generations) return kInvalidContext;
    }
    current_context() = reinterpret_cast<uintptr_t>(context);
    return kSuccess;
}

CUDASIM_EXPORT Result cuModuleLoadData(void** module, const void* image) {
    ENTER("cuModuleLoadData");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (module == nullptr || image == nullptr) return kInvalidValue;
    auto ptx = parse_ptx(static_cast<const char*>(image));
    if (!ptx) return kInvalidImage;
    if (ptx->version_major > d.ptx_major || (ptx->version_major == d.ptx_major && ptx->version_minor > d.ptx_minor))
        return kUnsupportedPtxVersion;
    // The JIT compiler refuses a target newer than the device.
    if (ptx->target_sm > d.major * 10 + d.minor || ptx->address_size != 64) return kInvalidPtx;
    const uint64_t handle = kModuleTag | d.next_handle++;
    d.modules.emplace(handle, Module{generation, std::move(*ptx), {}});
    *module = reinterpret_cast<void*>(handle);
    return kSuccess;
}

CUDASIM_EXPORT Result cuModuleUnload(void* module) {
    ENTER("cuModuleUnload");
    // The driver unloads from the current context, which must be the module's.
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    auto found = d.modules.find(reinterpret_cast<uintptr_t>(module));
    if (found == d.modules.end()) return kInvalidHandle;
    if (found->second.context != generation) return kInvalidContext;
    erase_module(d, found);
    return kSuccess;
}

CUDASIM_EXPORT Result cuModuleGetFunction(void** function, void* module, const char* name) {
    ENTER("cuModuleGetFunction");
    if (!d.initialized) return kNotInitialized;
    if (function == nullptr || name == nullptr) return kInvalidValue;
    const uint64_t module_handle = reinterpret_cast<uintptr_t>(module);
    auto found = d.modules.find(module_handle);
    if (found == d.modules.end()) return kInvalidHandle;
    const auto& entries = found->second.ptx.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name != name) continue;
        auto [known, added] = found->second.functions.emplace(i, 0);
        if (added) {
            known->second = kFunctionTag | d.next_handle++;
            d.functions.emplace(known->second, Function{module_handle, i});
        }
        *function = reinterpret_cast<void*>(known->second);
        return kSuccess;
    }
    return kNotFound;
}

CUDASIM_EXPORT Result cuMemAlloc_v2(uint64_t* address, size_t bytes) {
    ENTER("cuMemAlloc_v2");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    return allocate(d, generation, bytes, address);
}

CUDASIM_EXPORT Result cuMemAllocAsync(uint64_t* address, size_t bytes, void* stream) {
    ENTER("cuMemAllocAsync");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (d.memory_pools <= 0) return kNotSupported;
    if (!is_default_stream(stream)) return kInvalidHandle;
    // Usable in stream order at once: nothing before it on the stream can
    // refer to the new range.
    return allocate(d, generation, bytes, address);
}

CUDASIM_EXPORT Result cuMemFree_v2(uint64_t address) {
    ENTER("cuMemFree_v2");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (find_base(d, address) == nullptr) return kInvalidValue;
    // Synchronous: the memory may still be in use by enqueued work.
    lock.unlock();
    const bool waited = d.queue->drain();
    lock.lock();
    if (waited) count(d, "host_waits");
    return free_now(d, address);
}

CUDASIM_EXPORT Result cuMemFreeAsync(uint64_t address, void* stream) {
    ENTER("cuMemFreeAsync");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (!is_default_stream(stream)) return kInvalidHandle;
    Allocation* allocation = find_base(d, address);
    if (allocation == nullptr) return kInvalidValue;
    allocation->free_requested = true;
    d.bytes_alive -= allocation->size;
    d.queue->enqueue([&d, address] {
        std::lock_guard inner(d.mutex);
        d.allocations.erase(address);
    });
    return kSuccess;
}

CUDASIM_EXPORT Result cuMemsetD8Async(uint64_t address, unsigned char value, size_t count_bytes, void* stream) {
    ENTER("cuMemsetD8Async");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (!is_default_stream(stream)) return kInvalidHandle;
    uint64_t base = 0;
    Allocation* allocation = find_range(d, address, count_bytes, base);
    if (allocation == nullptr) return kInvalidValue;
    std::shared_ptr<uint8_t[]> bytes = allocation->bytes;
    const uint64_t offset = address - base;
    d.queue->enqueue([bytes, offset, value, count_bytes] { std::memset(bytes.get() + offset, value, count_bytes); });
    return kSuccess;
}

CUDASIM_EXPORT Result cuMemcpyHtoDAsync_v2(uint64_t destination, const void* source, size_t bytes, void* stream) {
    ENTER("cuMemcpyHtoDAsync_v2");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (!is_default_stream(stream)) return kInvalidHandle;
    if (bytes == 0) return kSuccess;
    if (source == nullptr) return kInvalidValue;
    uint64_t base = 0;
    Allocation* allocation = find_range(d, destination, bytes, base);
    if (allocation == nullptr) return kInvalidValue;
    // Pageable host memory: the data is taken now, so the host may reuse it
    // as soon as the call returns; it lands on the device in stream order.
    std::shared_ptr<uint8_t[]> staged(new uint8_t[bytes]);
    std::memcpy(staged.get(), source, bytes);
    std::shared_ptr<uint8_t[]> target = allocation->bytes;
    const uint64_t offset = destination - base;
    d.queue->enqueue([staged, target, offset, bytes] { std::memcpy(target.get() + offset, staged.get(), bytes); });
    count(d, "bytes_to_device", bytes);
    return kSuccess;
}

CUDASIM_EXPORT Result cuMemcpyDtoHAsync_v2(void* destination, uint64_t source, size_t bytes, void* stream) {
    ENTER("cuMemcpyDtoHAsync_v2");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (!is_default_stream(stream)) return kInvalidHandle;
    if (bytes == 0) return kSuccess;
    if (destination == nullptr) return kInvalidValue;
    uint64_t base = 0;
    Allocation* allocation = find_range(d, source, bytes, base);
    if (allocation == nullptr) return kInvalidValue;
    std::shared_ptr<uint8_t[]> origin = allocation->bytes;
    const uint64_t offset = source - base;
    const bool late = d.pageable_copies_async;
    const uint64_t sequence = d.queue->enqueue([origin, offset, bytes, destination, late] {
        if (late) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::memcpy(destination, origin.get() + offset, bytes);
    });
    count(d, "bytes_to_host", bytes);
    if (late) return kSuccess;  // lands later: the host must synchronise first
    // Pageable host memory: the call returns only when the copy, and so all
    // work before it, is done; an error of that work is reported now.
    lock.unlock();
    const bool waited = d.queue->wait_for(sequence);
    lock.lock();
    if (waited) count(d, "host_waits");
    return d.sticky_error;
}

CUDASIM_EXPORT Result cuStreamSynchronize(void* stream) {
    ENTER("cuStreamSynchronize");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (!is_default_stream(stream)) return kInvalidHandle;
    lock.unlock();
    const bool waited = d.queue->drain();
    lock.lock();
    if (waited) count(d, "host_waits");
    return d.sticky_error;
}

CUDASIM_EXPORT Result cuLaunchKernel(void* function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                     unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                     unsigned int shared_bytes, void* stream, void** parameters, void** extra) {
    ENTER("cuLaunchKernel");
    uint64_t generation = 0;
    if (Result r = require_context(d, generation)) return r;
    if (!is_default_stream(stream)) return kInvalidHandle;
    auto found = d.functions.find(reinterpret_cast<uintptr_t>(function));
    if (found == d.functions.end()) return kInvalidHandle;
    auto module = d.modules.find(found->second.module);
    if (module == d.modules.end() || module->second.context != generation) return kInvalidHandle;
    const PtxEntry& entry = module->second.ptx.entries[found->second.entry];
    if (grid_x == 0 || grid_y == 0 || grid_z == 0 || grid_y > 65535 || grid_z > 65535 || grid_x > 2147483647u)
        return kInvalidValue;
    if (block_x == 0 || block_y == 0 || block_z == 0 || block_z > 64 || uint64_t{block_x} * block_y * block_z > 1024)
        return kInvalidValue;
    if (shared_bytes > 48 * 1024) return kLaunchOutOfResources;
    if (extra != nullptr) return kNotSupported;
    if (!entry.parameter_bytes.empty() && parameters == nullptr) return kInvalidValue;
    const CpuKernel* kernel = find_cpu_kernel(entry.name);
    if (kernel == nullptr) return kNotSupported;
    // The text's declaration and the CPU build must agree on every
    // parameter, or the arguments would be read with the wrong widths.
    if (kernel->parameter_bytes != entry.parameter_bytes) return kInvalidImage;

    // Arguments are copied at launch, as the driver does.
    std::vector<uint64_t> arguments(entry.parameter_bytes.size(), 0);
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (parameters[i] == nullptr) return kInvalidValue;
        std::memcpy(&arguments[i], parameters[i], entry.parameter_bytes[i]);
    }
    const LaunchShape shape{{grid_x, grid_y, grid_z}, {block_x, block_y, block_z}};
    count(d, "launch:" + entry.name);
    count(d, "blocks:" + entry.name, uint64_t{grid_x} * grid_y * grid_z);
    // A failure armed for "kernel:{name}" makes the launch succeed without
    // running the kernel: a wrong result that no call reports.
    const bool skipped = enter(d, ("kernel:" + entry.name).c_str()) != kSuccess;
    d.queue->enqueue([&d, kernel, arguments = std::move(arguments), shape, skipped] {
        {
            // A context with a sticky error runs nothing more.
            std::lock_guard inner(d.mutex);
            if (d.sticky_error != kSuccess || skipped) return;
        }
        LaunchMemory memory(d);
        if (!kernel->run(arguments, memory, shape)) {
            std::lock_guard inner(d.mutex);
            d.sticky_error = kIllegalAddress;
            count(d, "kernel_faults");
        }
    });
    return kSuccess;
}
