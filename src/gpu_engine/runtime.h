// The GPU runtime: device 0's primary context, its default stream, the
// kernel module, device buffers and kernel launches over the CUDA driver API,
// and the per-thread TinyLocateRuntime that inference runs in.
//
// Every fallible operation returns a Result/Status whose failure is an
// OSError carrying the driver failure message (driver_error_message). A
// missing driver library or entry point is an internal fault instead.
//
// Launching a kernel with arguments:
//
//   return with_runtime([&](TinyLocateRuntime& rt) -> Result<DeviceTensor> {
//       auto output = alloc_zeroed_buffer(rt.stream, count);
//       if (!output) return std::move(output).failure();
//       auto kernel = get_kernel(rt.module, "tln_add");
//       if (!kernel) return std::move(kernel).failure();
//       // Pointers are buffer addresses (KernelArg::null() for an absent one),
//       // integers are 32-bit (KernelArg::int32 keeps the low 32 bits).
//       auto launched = launch_kernel(rt.stream, *kernel, count,
//                                     {a.buffer, b.buffer, *output, KernelArg::int32(count)});
//       if (!launched) return std::move(launched).failure();
//       return DeviceTensor{std::move(*output), c, h, w};
//   });
//
// launch_kernel uses blocks of 1024 threads and ceil(n / 1024) blocks; the
// kernel runs after the work already enqueued. download_buffer's values are
// there once synchronize_stream has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "gpu_engine/driver_api.h"

namespace rc::gpu {

struct DriverApi;

// The driver failure message for a result code: the code's symbolic name and
// the driver's description of it.
std::string driver_error_message(CUresult code);

// Device 0's primary context, shared by reference count; the last holder makes
// it current and releases it. Failing releases land in the pending error.
class GpuContext {
  public:
    uint64_t ordinal() const;
    CUdevice device() const;
    CUcontext handle() const;
    bool supports_async_alloc() const;

    // Atomically takes the pending error (0 when clear) and clears it.
    CUresult take_pending_error() const;
    // Reads it without clearing.
    CUresult pending_error() const;
    // Stores a failure of a release for the next operation to report.
    void set_pending_error(CUresult code) const;

    // Makes the context current on the calling thread unless it already is.
    CUresult make_current() const;

    // Without memory pools a dropped buffer is not freed at once (a
    // synchronous free would wait for the stream each time): its address is
    // kept here, and release_dropped_buffers frees everything kept, after one
    // wait for the stream unless `stream_idle` says that the caller has just
    // waited for every operation that used the buffers (a read-back). What is
    // left when the context goes is freed then.
    void keep_dropped(CUdeviceptr address) const;
    void release_dropped_buffers(bool stream_idle) const;
    // The driver library the context was opened with.
    const DriverApi& driver_api() const;

    struct State;
    explicit GpuContext(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

// Puts back, when it goes, the context that was current on the calling thread
// before a GPU operation made another one current: another library's,
// another device's, or none. Every GPU function (inference, device report,
// self-test) holds one for its whole run, so that the thread's current
// context is the same after the call, on success and on every failure. Only
// the innermost scope of a thread keeps what it displaced.
class CallerContextScope {
  public:
    CallerContextScope();
    ~CallerContextScope();
    CallerContextScope(const CallerContextScope&) = delete;
    CallerContextScope& operator=(const CallerContextScope&) = delete;

    // A failure to put the caller's context back becomes that context's
    // pending error, for its next operation to report; the thread's next
    // scope puts the caller's context back instead.
    void report_failure_to(GpuContext context);

    // Making a context current calls this with the one it replaced.
    static void note_displaced(const DriverApi& api, CUcontext previous);

  private:
    CallerContextScope* outer_;
    const DriverApi* api_ = nullptr;  // set once something was displaced
    CUcontext saved_ = nullptr;
    std::optional<GpuContext> report_to_;
};

// The context's default (legacy, null) stream: no stream is ever created.
struct GpuStream {
    GpuContext context;
    CUstream handle = nullptr;
};

// A loaded PTX module, shared by reference count; unloaded by the last holder.
class GpuModule {
  public:
    CUmodule handle() const;
    const GpuContext& context() const;

    struct State;
    explicit GpuModule(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

// Owner of one device allocation of `length` binary32 values; freed on the
// stream it was allocated on when dropped (stream-ordered with memory pools;
// without them, later: GpuContext::keep_dropped).
class DeviceBuffer {
  public:
    DeviceBuffer(GpuStream stream, CUdeviceptr address, uint64_t length)
        : stream_(std::move(stream)), address_(address), length_(length) {}
    ~DeviceBuffer();
    DeviceBuffer(DeviceBuffer&& other) noexcept;
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    CUdeviceptr address() const { return address_; }
    uint64_t length() const { return length_; }
    const GpuStream& stream() const { return *stream_; }

  private:
    void release() noexcept;

    std::optional<GpuStream> stream_;  // empty once moved from
    CUdeviceptr address_ = 0;
    uint64_t length_ = 0;
};

// One image-shaped array on the device, channel-major (CHW); for every tensor
// the engine makes, buffer.length() == channels * height * width.
struct DeviceTensor {
    DeviceBuffer buffer;
    uint64_t channels = 0;
    uint64_t height = 0;
    uint64_t width = 0;
};

// One convolution layer's parameters on the device, as tln_conv2d takes them.
struct WeightEntry {
    DeviceBuffer weights;
    DeviceBuffer bias;
};

// Layer parameters already uploaded, by key; entries are only added. Reached
// through borrows (readers or one writer): a conflicting borrow is an
// internal fault.
class WeightCache {
  public:
    WeightCache() = default;
    WeightCache(WeightCache&&) noexcept = default;
    WeightCache& operator=(WeightCache&&) noexcept = default;

    // The entry for `key`, or null. The pointer stays valid for the cache's
    // lifetime (entries are never removed or replaced).
    const WeightEntry* find(const std::string& key) const;
    // Adds an entry and returns it; a key already present is an internal fault.
    const WeightEntry& insert(std::string key, DeviceBuffer weights, DeviceBuffer bias);
    size_t size() const;

  private:
    std::unordered_map<std::string, std::unique_ptr<WeightEntry>> entries_;
    mutable int borrows_ = 0;  // > 0 readers, -1 one writer
};

// What one operating-system thread runs inference with.
struct TinyLocateRuntime {
    GpuStream stream;
    GpuModule module;
    WeightCache weights;
};

// One kernel argument: a device address (8 bytes) or a 32-bit integer.
class KernelArg {
  public:
    KernelArg(const DeviceBuffer& buffer) : value_(buffer.address()), size_(8) {}
    KernelArg(const DeviceTensor& tensor) : KernelArg(tensor.buffer) {}
    static KernelArg address(CUdeviceptr address) { return KernelArg(address, 8); }
    static KernelArg null() { return KernelArg(0, 8); }
    // The low 32 bits of `value` (sizes are truncated; -1 stays -1).
    static KernelArg int32(uint64_t value) { return KernelArg(value & 0xFFFFFFFFu, 4); }

    // Address of the host variable holding the value, as cuLaunchKernel reads it.
    void* pointer() const;
    uint32_t size() const { return size_; }

  private:
    KernelArg(uint64_t value, uint32_t size) : value_(value), size_(size) {}
    uint64_t value_;
    uint32_t value32_ = static_cast<uint32_t>(value_);
    uint32_t size_;
};

// ---- Operations (driver calls in the documented order) ---------------------

Result<GpuContext> open_gpu_context(uint64_t ordinal = 0);
GpuStream default_stream(const GpuContext& context);
// Loads `text` (a NUL is appended for the driver).
Result<GpuModule> load_ptx_module(const GpuContext& context, std::string_view text);
// Looked up anew for each launch, never cached.
Result<CUfunction> get_kernel(const GpuModule& module, const char* name);
Result<DeviceBuffer> alloc_buffer(const GpuStream& stream, uint64_t length);
Result<DeviceBuffer> alloc_zeroed_buffer(const GpuStream& stream, uint64_t length);
// The buffer must hold at least host.size() values (an internal fault
// otherwise). Returns once the driver has taken the host data.
Status copy_to_device(const GpuStream& stream, std::span<const float> host, const DeviceBuffer& buffer);
Result<DeviceBuffer> upload_buffer(const GpuStream& stream, std::span<const float> host);
// Enqueues the copy into a new host vector. Its values may land only later:
// synchronize_stream before reading them (or before dropping the vector).
Result<std::vector<float>> download_buffer(const GpuStream& stream, const DeviceBuffer& buffer);
// Waits for every operation enqueued on the stream (cuStreamSynchronize).
Status synchronize_stream(const GpuStream& stream);
// For read-back vectors whose wait failed: a copy into one may still land,
// so it is kept (unused) for the rest of the process instead of being freed.
void keep_unwaited_read_back(std::vector<float> host);
// Grid of ceil(n / 1024) blocks of 1024 threads (low 32 bits of n), no
// dynamic shared memory. Asynchronous.
Status launch_kernel(const GpuStream& stream, CUfunction function, uint64_t n, std::initializer_list<KernelArg> args);

// The embedded PTX text of the six kernels.
std::string_view kernel_ptx_text();

// ---- The calling thread's runtime ---------------------------------------------

namespace detail {
// Marks the thread's slot busy for its lifetime (cleared on every path).
class RuntimeEntry {
  public:
    explicit RuntimeEntry(TinyLocateRuntime* runtime) : runtime_(runtime) {}
    ~RuntimeEntry();
    RuntimeEntry(RuntimeEntry&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
    RuntimeEntry& operator=(RuntimeEntry&&) = delete;
    TinyLocateRuntime& runtime() const { return *runtime_; }

  private:
    TinyLocateRuntime* runtime_;
};
// Sets the busy flag and creates the runtime if the slot has none; fails
// with "TinyLocate CUDA runtime was re-entered" when already busy.
Result<RuntimeEntry> enter_thread_runtime();
}  // namespace detail

// Runs `work(TinyLocateRuntime&)`, which returns a Result or a Status, in
// the calling thread's runtime (created on first use, kept until the thread
// exits, then freed by a later GPU call: release_retired_runtimes). Returns
// the work's result, or the failure to create the runtime or of re-entry on
// the same thread. The thread's current context is put back afterwards
// (CallerContextScope).
template <class Work>
auto with_runtime(Work&& work) -> decltype(work(std::declval<TinyLocateRuntime&>())) {
    CallerContextScope caller;
    auto entry = detail::enter_thread_runtime();
    if (!entry) return std::move(entry).failure();
    caller.report_failure_to(entry->runtime().stream.context);
    return std::forward<Work>(work)(entry->runtime());
}

// Whether the calling thread's slot holds a runtime (for tests).
bool thread_has_runtime();

// A thread's runtime outlives the thread: its exit destructor makes no driver
// call but lists the runtime, and this frees every listed runtime, each with
// its context current. Every GPU function (inference, device report,
// self-test) calls it first. After abandon_runtimes_at_exit it does nothing.
void release_retired_runtimes();
// Runtimes of exited threads not yet freed (for tests).
size_t retired_runtime_count();
// Called once the interpreter is finalizing: from then on retired runtimes
// are left to the operating system, never freed through the driver, which
// may be gone by the time the process's exit destructors run.
void abandon_runtimes_at_exit();

}  // namespace rc::gpu
