// The CUDA driver library, loaded at run time: nvcuda.dll on Windows, the
// driver's usual library names elsewhere (found beside the module first, so
// the CPU device of standin/cuda serves there).
#pragma once

#include <string>
#include <vector>

#include "gpu_engine/driver_api.h"

namespace rc::gpu {

// Every driver entry point the module calls.
struct DriverApi {
    cuInit_t cuInit;
    cuDeviceGet_t cuDeviceGet;
    cuDeviceGetAttribute_t cuDeviceGetAttribute;
    cuDeviceGetName_t cuDeviceGetName;
    cuDeviceTotalMem_v2_t cuDeviceTotalMem_v2;
    cuDevicePrimaryCtxRetain_t cuDevicePrimaryCtxRetain;
    cuDevicePrimaryCtxRelease_v2_t cuDevicePrimaryCtxRelease_v2;
    cuCtxGetCurrent_t cuCtxGetCurrent;
    cuCtxSetCurrent_t cuCtxSetCurrent;
    cuModuleLoadData_t cuModuleLoadData;
    cuModuleUnload_t cuModuleUnload;
    cuModuleGetFunction_t cuModuleGetFunction;
    cuMemAlloc_v2_t cuMemAlloc_v2;
    cuMemAllocAsync_t cuMemAllocAsync;
    cuMemFree_v2_t cuMemFree_v2;
    cuMemFreeAsync_t cuMemFreeAsync;
    cuMemsetD8Async_t cuMemsetD8Async;
    cuMemcpyHtoDAsync_v2_t cuMemcpyHtoDAsync_v2;
    cuMemcpyDtoHAsync_v2_t cuMemcpyDtoHAsync_v2;
    cuStreamSynchronize_t cuStreamSynchronize;
    cuLaunchKernel_t cuLaunchKernel;
    cuGetErrorString_t cuGetErrorString;
};

// The loaded driver. The first call loads the library and resolves every
// entry point; a library that cannot be loaded, or lacks an entry point, is
// an internal fault naming the files tried or the missing function, and the
// next call tries again. Once loaded, the library stays loaded.
const DriverApi& driver();

// The file names tried, in order.
std::vector<std::string> driver_library_names();

// Tests: replace the names tried (empty restores the defaults) and forget a
// loaded driver, so that the next driver() loads again.
void set_driver_library_names_for_tests(std::vector<std::string> names);

}  // namespace rc::gpu
