// Our own declarations of the CUDA driver API types and entry points the
// module calls. The driver library is loaded at run time (driver.h), so
// nothing here is linked against; the types only have to match the driver's
// calling conventions: 32-bit results and device handles, opaque pointers for
// contexts, modules, functions and streams, 64-bit device addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define RC_CUDA_API __stdcall
#else
#define RC_CUDA_API
#endif

namespace rc::gpu {

using CUresult = int32_t;
using CUdevice = int32_t;
using CUdeviceptr = uint64_t;
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;

inline constexpr CUresult kCudaSuccess = 0;
inline constexpr CUresult kCudaErrorInvalidValue = 1;

// Device attributes the module reads.
inline constexpr int32_t kAttributeComputeCapabilityMajor = 75;
inline constexpr int32_t kAttributeComputeCapabilityMinor = 76;
inline constexpr int32_t kAttributeMemoryPoolsSupported = 115;

// Entry-point signatures, named after the driver functions.
using cuInit_t = CUresult(RC_CUDA_API*)(unsigned int flags);
using cuDeviceGet_t = CUresult(RC_CUDA_API*)(CUdevice* device, int ordinal);
using cuDeviceGetAttribute_t = CUresult(RC_CUDA_API*)(int* value, int attribute, CUdevice device);
using cuDeviceGetName_t = CUresult(RC_CUDA_API*)(char* name, int length, CUdevice device);
using cuDeviceTotalMem_v2_t = CUresult(RC_CUDA_API*)(size_t* bytes, CUdevice device);
using cuDevicePrimaryCtxRetain_t = CUresult(RC_CUDA_API*)(CUcontext* context, CUdevice device);
using cuDevicePrimaryCtxRelease_v2_t = CUresult(RC_CUDA_API*)(CUdevice device);
using cuCtxGetCurrent_t = CUresult(RC_CUDA_API*)(CUcontext* context);
using cuCtxSetCurrent_t = CUresult(RC_CUDA_API*)(CUcontext context);
using cuModuleLoadData_t = CUresult(RC_CUDA_API*)(CUmodule* module, const void* image);
using cuModuleUnload_t = CUresult(RC_CUDA_API*)(CUmodule module);
using cuModuleGetFunction_t = CUresult(RC_CUDA_API*)(CUfunction* function, CUmodule module, const char* name);
using cuMemAlloc_v2_t = CUresult(RC_CUDA_API*)(CUdeviceptr* address, size_t bytes);
using cuMemAllocAsync_t = CUresult(RC_CUDA_API*)(CUdeviceptr* address, size_t bytes, CUstream stream);
using cuMemFree_v2_t = CUresult(RC_CUDA_API*)(CUdeviceptr address);
using cuMemFreeAsync_t = CUresult(RC_CUDA_API*)(CUdeviceptr address, CUstream stream);
using cuMemsetD8Async_t = CUresult(RC_CUDA_API*)(CUdeviceptr address, unsigned char value, size_t count,
                                                 CUstream stream);
using cuMemcpyHtoDAsync_v2_t = CUresult(RC_CUDA_API*)(CUdeviceptr destination, const void* source, size_t bytes,
                                                      CUstream stream);
using cuMemcpyDtoHAsync_v2_t = CUresult(RC_CUDA_API*)(void* destination, CUdeviceptr source, size_t bytes,
                                                      CUstream stream);
using cuStreamSynchronize_t = CUresult(RC_CUDA_API*)(CUstream stream);
using cuLaunchKernel_t = CUresult(RC_CUDA_API*)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                                unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                                unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                                void** parameters, void** extra);
using cuGetErrorString_t = CUresult(RC_CUDA_API*)(CUresult code, const char** text);

}  // namespace rc::gpu
