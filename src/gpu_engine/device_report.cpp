#include "gpu_engine/device_report.h"

#include <array>
#include <cstring>

#include "gpu_engine/driver.h"
#include "gpu_engine/runtime.h"

namespace rc::gpu {

std::optional<GpuDeviceReport> read_device_report() {
    // Declared first, so that it puts the caller's context back after
    // everything below is released.
    CallerContextScope caller;
    release_retired_runtimes();
    auto context = open_gpu_context(0);
    if (!context) return std::nullopt;
    const DriverApi& api = context->driver_api();
    const CUdevice device = context->device();
    if (context->take_pending_error()) return std::nullopt;

    GpuDeviceReport report;
    std::array<char, 128> name{};
    if (api.cuDeviceGetName(name.data(), static_cast<int>(name.size()), device)) return std::nullopt;
    report.name.assign(name.data(), strnlen(name.data(), name.size()));

    int value = 0;
    if (context->take_pending_error() || api.cuDeviceGetAttribute(&value, kAttributeComputeCapabilityMajor, device))
        return std::nullopt;
    report.major = value;
    if (context->take_pending_error() || api.cuDeviceGetAttribute(&value, kAttributeComputeCapabilityMinor, device))
        return std::nullopt;
    report.minor = value;
    size_t total = 0;
    if (context->take_pending_error() || api.cuDeviceTotalMem_v2(&total, device)) return std::nullopt;
    report.total_bytes = total;
    return report;  // the context is released on every path as it goes out of scope
}

}  // namespace rc::gpu
