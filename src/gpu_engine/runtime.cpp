// The runtime operations, each with its driver calls in a fixed order.
#include "gpu_engine/runtime.h"

#include <limits>
#include <mutex>

#include "common/fault.h"
#include "gpu_engine/driver.h"

namespace rc::gpu {

namespace {

// The innermost CallerContextScope of the calling thread, or null.
thread_local CallerContextScope* innermost_scope = nullptr;

// A caller's context that could not be put back: the thread's next scope
// tries again.
thread_local const DriverApi* unrestored_api = nullptr;
thread_local CUcontext unrestored_context = nullptr;

}  // namespace

CallerContextScope::CallerContextScope() : outer_(innermost_scope) {
    innermost_scope = this;
    if (outer_ == nullptr && unrestored_api != nullptr) {
        api_ = std::exchange(unrestored_api, nullptr);
        saved_ = unrestored_context;
    }
}

CallerContextScope::~CallerContextScope() {
    innermost_scope = outer_;
    if (api_ == nullptr) return;
    const CUresult code = api_->cuCtxSetCurrent(saved_);
    if (code == kCudaSuccess) return;
    if (report_to_) report_to_->set_pending_error(code);
    if (outer_ == nullptr) {
        unrestored_api = api_;
        unrestored_context = saved_;
    }
}

void CallerContextScope::report_failure_to(GpuContext context) { report_to_.emplace(std::move(context)); }

void CallerContextScope::note_displaced(const DriverApi& api, CUcontext previous) {
    CallerContextScope* scope = innermost_scope;
    if (scope == nullptr || scope->api_ != nullptr) return;
    scope->api_ = &api;
    scope->saved_ = previous;
}

struct GpuContext::State {
    // The driver this context came from (DriverApi objects are never freed),
    // so that releases never load the library again.
    const DriverApi* api = nullptr;
    uint64_t ordinal = 0;
    CUdevice device = 0;
    CUcontext context = nullptr;
    bool supports_async_alloc = false;
    mutable std::atomic<CUresult> pending_error{kCudaSuccess};

    // Without memory pools: addresses of dropped buffers, not yet freed.
    mutable std::mutex dropped_mutex;
    mutable std::vector<CUdeviceptr> dropped;

    // The last holder makes the context current, frees what was dropped
    // (after the stream's work, which may still read it) and releases it.
    // The release is attempted even when making it current fails, so that
    // the retain is never kept; a failure goes to the pending error of this
    // (departing) object and has no further effect.
    ~State() {
        CUresult code = make_current_on_this_thread();
        if (code == kCudaSuccess && !dropped.empty()) code = free_dropped(std::move(dropped), false);
        if (code != kCudaSuccess) pending_error.store(code);
        if (CUresult released = api->cuDevicePrimaryCtxRelease_v2(device)) pending_error.store(released);
    }

    // With the context current: cuMemFree_v2 of each address, after waiting
    // for the stream unless it is known idle. A failing free goes to the
    // pending error; a failing wait is returned, nothing freed.
    CUresult free_dropped(std::vector<CUdeviceptr> addresses, bool stream_idle) const {
        if (!stream_idle) {
            if (CUresult code = api->cuStreamSynchronize(nullptr)) return code;
        }
        for (CUdeviceptr address : addresses) {
            if (CUresult code = api->cuMemFree_v2(address)) pending_error.store(code);
        }
        return kCudaSuccess;
    }

    // The context it replaces is kept for the caller's scope to put back.
    CUresult make_current_on_this_thread() const {
        CUcontext current = nullptr;
        if (CUresult code = api->cuCtxGetCurrent(&current)) return code;
        if (current != nullptr && current == context) return kCudaSuccess;
        if (CUresult code = api->cuCtxSetCurrent(context)) return code;
        CallerContextScope::note_displaced(*api, current);
        return kCudaSuccess;
    }
};

uint64_t GpuContext::ordinal() const { return state_->ordinal; }
CUdevice GpuContext::device() const { return state_->device; }
CUcontext GpuContext::handle() const { return state_->context; }
bool GpuContext::supports_async_alloc() const { return state_->supports_async_alloc; }
CUresult GpuContext::take_pending_error() const { return state_->pending_error.exchange(kCudaSuccess); }
CUresult GpuContext::pending_error() const { return state_->pending_error.load(); }
void GpuContext::set_pending_error(CUresult code) const { state_->pending_error.store(code); }
CUresult GpuContext::make_current() const { return state_->make_current_on_this_thread(); }

void GpuContext::keep_dropped(CUdeviceptr address) const {
    std::lock_guard lock(state_->dropped_mutex);
    state_->dropped.push_back(address);
}

void GpuContext::release_dropped_buffers(bool stream_idle) const {
    std::vector<CUdeviceptr> addresses;
    {
        std::lock_guard lock(state_->dropped_mutex);
        addresses.swap(state_->dropped);
    }
    if (addresses.empty()) return;
    CUresult code = make_current();
    if (code == kCudaSuccess) code = state_->free_dropped(addresses, stream_idle);
    if (code == kCudaSuccess) return;
    // Kept for a later call, or for the context's own release.
    set_pending_error(code);
    std::lock_guard lock(state_->dropped_mutex);
    state_->dropped.insert(state_->dropped.end(), addresses.begin(), addresses.end());
}
const DriverApi& GpuContext::driver_api() const { return *state_->api; }

struct GpuModule::State {
    State(CUmodule loaded, GpuContext owner) : module(loaded), context(std::move(owner)) {}
    CUmodule module = nullptr;
    GpuContext context;

    // The driver unloads from the current context.
    ~State() {
        CUresult code = context.make_current();
        if (code == kCudaSuccess) code = context.driver_api().cuModuleUnload(module);
        if (code != kCudaSuccess) context.set_pending_error(code);
    }
};

CUmodule GpuModule::handle() const { return state_->module; }
const GpuContext& GpuModule::context() const { return state_->context; }

DeviceBuffer::~DeviceBuffer() { release(); }

DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept
    : stream_(std::move(other.stream_)), address_(other.address_), length_(other.length_) {
    other.stream_.reset();
}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
        release();
        stream_ = std::move(other.stream_);
        other.stream_.reset();
        address_ = other.address_;
        length_ = other.length_;
    }
    return *this;
}

void DeviceBuffer::release() noexcept {
    if (!stream_) return;
    const GpuContext& context = stream_->context;
    const DriverApi& api = context.driver_api();
    if (context.supports_async_alloc()) {
        // Stream-ordered: the free waits for the work already enqueued. It
        // acts on the current context.
        CUresult code = context.make_current();
        if (code == kCudaSuccess) code = api.cuMemFreeAsync(address_, stream_->handle);
        if (code != kCudaSuccess) context.set_pending_error(code);
    } else {
        // cuMemFree_v2 would have to wait for the stream first: the address
        // is kept until a wait has happened anyway (release_dropped_buffers).
        context.keep_dropped(address_);
    }
    stream_.reset();
}

void* KernelArg::pointer() const {
    return size_ == 8 ? static_cast<void*>(const_cast<uint64_t*>(&value_))
                      : static_cast<void*>(const_cast<uint32_t*>(&value32_));
}

namespace {

Failure driver_failure(CUresult code) { return os_error(driver_error_message(code)); }

// Bytes of `length` binary32 values, or empty when that overflows.
std::optional<size_t> byte_size(uint64_t length) {
    if (length > std::numeric_limits<size_t>::max() / sizeof(float)) return std::nullopt;
    return static_cast<size_t>(length * sizeof(float));
}

// The pending error, then making the context current: the start of every
// operation that allocates, copies or launches.
CUresult prepare(const GpuContext& context) {
    if (CUresult code = context.take_pending_error()) return code;
    return context.make_current();
}

}  // namespace

Result<GpuContext> open_gpu_context(uint64_t ordinal) {
    const DriverApi& api = driver();
    if (CUresult code = api.cuInit(0)) return driver_failure(code);
    CUdevice device = 0;
    if (CUresult code = api.cuDeviceGet(&device, static_cast<int>(ordinal))) return driver_failure(code);
    CUcontext handle = nullptr;
    if (CUresult code = api.cuDevicePrimaryCtxRetain(&handle, device)) return driver_failure(code);
    // From here the retain is owned: a failure below releases it.
    auto state = std::make_shared<GpuContext::State>();
    GpuContext::State& fields = *state;
    state->api = &api;
    state->ordinal = ordinal;
    state->device = device;
    state->context = handle;
    GpuContext context(std::move(state));
    int pools = 0;
    if (CUresult code = api.cuDeviceGetAttribute(&pools, kAttributeMemoryPoolsSupported, device))
        return driver_failure(code);
    if (CUresult code = context.make_current()) return driver_failure(code);
    fields.supports_async_alloc = pools > 0;  // before the context is shared with anything
    return context;
}

GpuStream default_stream(const GpuContext& context) { return GpuStream{context, nullptr}; }

Result<GpuModule> load_ptx_module(const GpuContext& context, std::string_view text) {
    const DriverApi& api = driver();
    if (CUresult code = context.make_current()) return driver_failure(code);
    const std::string terminated(text);  // c_str() supplies the NUL the driver reads up to
    CUmodule module = nullptr;
    if (CUresult code = api.cuModuleLoadData(&module, terminated.c_str())) return driver_failure(code);
    return GpuModule(std::make_shared<GpuModule::State>(module, context));
}

Result<CUfunction> get_kernel(const GpuModule& module, const char* name) {
    CUfunction function = nullptr;
    if (CUresult code = driver().cuModuleGetFunction(&function, module.handle(), name)) return driver_failure(code);
    return function;
}

Result<DeviceBuffer> alloc_buffer(const GpuStream& stream, uint64_t length) {
    const DriverApi& api = driver();
    if (CUresult code = prepare(stream.context)) return driver_failure(code);
    // A count whose byte size does not fit cannot be allocated; asking the
    // driver for the wrapped-around size would give a buffer too small.
    auto bytes = byte_size(length);
    if (!bytes) return driver_failure(2);  // CUDA_ERROR_OUT_OF_MEMORY
    CUdeviceptr address = 0;
    const CUresult code = stream.context.supports_async_alloc() ? api.cuMemAllocAsync(&address, *bytes, stream.handle)
                                                                : api.cuMemAlloc_v2(&address, *bytes);
    if (code != kCudaSuccess) return driver_failure(code);
    return DeviceBuffer(stream, address, length);
}

Result<DeviceBuffer> alloc_zeroed_buffer(const GpuStream& stream, uint64_t length) {
    auto buffer = alloc_buffer(stream, length);
    if (!buffer) return buffer;
    if (CUresult code = prepare(stream.context)) return driver_failure(code);
    if (CUresult code = driver().cuMemsetD8Async(buffer->address(), 0, length * sizeof(float), stream.handle))
        return driver_failure(code);
    return buffer;
}

Status copy_to_device(const GpuStream& stream, std::span<const float> host, const DeviceBuffer& buffer) {
    if (buffer.length() < host.size()) internal_fault("copy_to_device: the buffer is shorter than the host data");
    if (CUresult code = prepare(stream.context)) return driver_failure(code);
    if (CUresult code = driver().cuMemcpyHtoDAsync_v2(buffer.address(), host.data(), host.size_bytes(), stream.handle))
        return driver_failure(code);
    return {};
}

Result<DeviceBuffer> upload_buffer(const GpuStream& stream, std::span<const float> host) {
    auto buffer = alloc_buffer(stream, host.size());
    if (!buffer) return buffer;
    if (auto copied = copy_to_device(stream, host, *buffer); !copied) return std::move(copied).failure();
    return buffer;
}

Result<std::vector<float>> download_buffer(const GpuStream& stream, const DeviceBuffer& buffer) {
    std::vector<float> host(buffer.length());
    if (CUresult code = prepare(stream.context)) return driver_failure(code);
    if (CUresult code =
            driver().cuMemcpyDtoHAsync_v2(host.data(), buffer.address(), host.size() * sizeof(float), stream.handle))
        return driver_failure(code);
    return host;
}

Status synchronize_stream(const GpuStream& stream) {
    if (CUresult code = prepare(stream.context)) return driver_failure(code);
    if (CUresult code = driver().cuStreamSynchronize(stream.handle)) return driver_failure(code);
    return {};
}

void keep_unwaited_read_back(std::vector<float> host) {
    static std::mutex mutex;
    static auto* const kept = new std::vector<std::vector<float>>;  // reachable: no leak report
    std::lock_guard lock(mutex);
    kept->push_back(std::move(host));
}

Status launch_kernel(const GpuStream& stream, CUfunction function, uint64_t n, std::initializer_list<KernelArg> args) {
    std::vector<void*> pointers;
    pointers.reserve(args.size());
    for (const KernelArg& arg : args) pointers.push_back(arg.pointer());
    // The grid is computed from the low 32 bits of n, in 32-bit arithmetic.
    const auto low = static_cast<uint32_t>(n);
    const uint32_t grid = (low >> 10) + ((low & 1023u) != 0 ? 1u : 0u);
    if (CUresult code = prepare(stream.context)) return driver_failure(code);
    if (CUresult code = driver().cuLaunchKernel(function, grid, 1, 1, 1024, 1, 1, 0, stream.handle,
                                                pointers.empty() ? nullptr : pointers.data(), nullptr))
        return driver_failure(code);
    return {};
}

}  // namespace rc::gpu
