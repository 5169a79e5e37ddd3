// What tinylocate_gpu_info reports about device 0, through a context of its
// own (never the calling thread's runtime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rc::gpu {

struct GpuDeviceReport {
    std::string name;  // the driver's bytes before the first NUL, not necessarily UTF-8
    int32_t major = 0;
    int32_t minor = 0;
    uint64_t total_bytes = 0;
};

// Empty when any driver call fails (or a release left a pending error). A
// missing driver library is an internal fault.
std::optional<GpuDeviceReport> read_device_report();

}  // namespace rc::gpu
