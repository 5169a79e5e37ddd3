// The CPU device itself, through the raw driver entry points: what it reads
// from PTX, how device memory is guarded, and copy ordering.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cuda_fixture.h"
#include "gpu_engine/driver.h"
#include "gpu_engine/runtime.h"

using namespace rc::gpu;

namespace {

constexpr CUresult kInvalidValue = 1, kInvalidImage = 200, kInvalidPtx = 218, kUnsupportedPtx = 222, kNotFound = 500,
                   kIllegalAddress = 700, kNotSupported = 801;

const char* const kHeader = ".version 9.0\n.target sm_86\n.address_size 64\n";

}  // namespace

class CudaSimDriver : public CpuDevice {
  protected:
    void SetUp() override {
        CpuDevice::SetUp();
        ASSERT_EQ(api.cuInit(0), 0);
        ASSERT_EQ(api.cuDevicePrimaryCtxRetain(&context, 0), 0);
        ASSERT_EQ(api.cuCtxSetCurrent(context), 0);
    }
    void TearDown() override {
        for (CUmodule module : modules) api.cuModuleUnload(module);
        api.cuDevicePrimaryCtxRelease_v2(0);
        CpuDevice::TearDown();
    }

    CUresult load(const std::string& text, CUmodule* module) {
        const CUresult result = api.cuModuleLoadData(module, text.c_str());
        if (result == 0) modules.push_back(*module);
        return result;
    }

    const DriverApi& api = driver();
    CUcontext context = nullptr;
    std::vector<CUmodule> modules;
};

TEST_F(CudaSimDriver, ReadsTheTargetVersionAndEntriesOfPtx) {
    CUmodule module = nullptr;
    EXPECT_EQ(load("not ptx at all", &module), kInvalidImage);
    EXPECT_EQ(load(".version 9.1\n.target sm_86\n.address_size 64\n", &module), kUnsupportedPtx);
    EXPECT_EQ(load(".version 9.0\n.target sm_87\n.address_size 64\n", &module), kInvalidPtx);
    EXPECT_EQ(load(".version 9.0\n.target sm_86\n.address_size 32\n", &module), kInvalidPtx);
    ASSERT_EQ(load(std::string(kHeader) + ".visible .entry tln_add(\n.param .u64 a\n)\n{\nret;\n}\n"
                                          ".visible .entry other(\n)\n{\nret;\n}\n",
                   &module),
              0);
    CUfunction function = nullptr;
    EXPECT_EQ(api.cuModuleGetFunction(&function, module, "tln_conv2d"), kNotFound);
    ASSERT_EQ(api.cuModuleGetFunction(&function, module, "other"), 0);
    CUfunction again = nullptr;
    ASSERT_EQ(api.cuModuleGetFunction(&again, module, "other"), 0);
    EXPECT_EQ(again, function);  // one handle per entry, however often it is looked up
    // A kernel the CPU device has no build of cannot run.
    EXPECT_EQ(api.cuLaunchKernel(function, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, nullptr), kNotSupported);
    // A declaration that disagrees with the CPU build's parameters is refused.
    ASSERT_EQ(api.cuModuleGetFunction(&function, module, "tln_add"), 0);
    uint64_t address = 0;
    void* arguments[] = {&address};
    EXPECT_EQ(api.cuLaunchKernel(function, 1, 1, 1, 32, 1, 1, 0, nullptr, arguments, nullptr), kInvalidImage);
    EXPECT_EQ(count("launch:tln_add"), 0u);
}

TEST_F(CudaSimDriver, DeviceMemoryIsOutOfTheHostsReachAndBoundsChecked) {
    CUdeviceptr address = 0;
    ASSERT_EQ(api.cuMemAlloc_v2(&address, 16), 0);
    // Not a canonical x86-64 address: dereferencing it on the host faults.
    EXPECT_NE(address >> 47, 0u);
    EXPECT_NE(address >> 47, (uint64_t{1} << 17) - 1);
    const float four[4] = {1, 2, 3, 4};
    float back[5] = {};
    EXPECT_EQ(api.cuMemcpyHtoDAsync_v2(address, four, 20, nullptr), kInvalidValue);  // one past the end
    EXPECT_EQ(api.cuMemcpyHtoDAsync_v2(address + 4, four, 16, nullptr), kInvalidValue);
    EXPECT_EQ(api.cuMemcpyDtoHAsync_v2(back, address - 4, 8, nullptr), kInvalidValue);
    EXPECT_EQ(api.cuMemsetD8Async(address + 8, 0, 9, nullptr), kInvalidValue);
    EXPECT_EQ(api.cuMemFree_v2(address + 4), kInvalidValue);  // not the start of an allocation
    EXPECT_EQ(api.cuMemAlloc_v2(&address, 0), kInvalidValue);
    CUdeviceptr freed = 0;
    ASSERT_EQ(api.cuMemAlloc_v2(&freed, 4), 0);
    ASSERT_EQ(api.cuMemFree_v2(freed), 0);
    EXPECT_EQ(api.cuMemFree_v2(freed), kInvalidValue);  // twice
    EXPECT_EQ(api.cuMemcpyHtoDAsync_v2(freed, four, 4, nullptr), kInvalidValue);  // after free
    EXPECT_EQ(count("kernel_faults"), 0u);
}

TEST_F(CudaSimDriver, CopiesToTheDeviceTakeTheHostDataAtOnceAndLandInStreamOrder) {
    CUdeviceptr address = 0;
    ASSERT_EQ(api.cuMemAllocAsync(&address, 8, nullptr), 0);
    float values[2] = {1, 2};
    ASSERT_EQ(api.cuMemsetD8Async(address, 0, 8, nullptr), 0);
    ASSERT_EQ(api.cuMemcpyHtoDAsync_v2(address, values, 8, nullptr), 0);
    values[0] = values[1] = -1;  // the pageable source may be reused at once
    float back[2] = {};
    EXPECT_EQ(count("host_waits"), 0u);
    ASSERT_EQ(api.cuMemcpyDtoHAsync_v2(back, address, 8, nullptr), 0);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 2.0f);
    EXPECT_EQ(count("host_waits"), 1u);
    ASSERT_EQ(api.cuMemFreeAsync(address, nullptr), 0);
    EXPECT_EQ(api.cuMemFreeAsync(address, nullptr), kInvalidValue);
    EXPECT_EQ(count("buffers_alive"), 0u);
}

TEST_F(CudaSimDriver, AKernelReadingAFreedBufferFaultsTheContext) {
    CUmodule module = nullptr;
    ASSERT_EQ(load(std::string(kernel_ptx_text()), &module), 0);
    CUfunction add = nullptr;
    ASSERT_EQ(api.cuModuleGetFunction(&add, module, "tln_add"), 0);
    CUdeviceptr live = 0, gone = 0;
    ASSERT_EQ(api.cuMemAlloc_v2(&live, 16), 0);
    ASSERT_EQ(api.cuMemAlloc_v2(&gone, 16), 0);
    ASSERT_EQ(api.cuMemFree_v2(gone), 0);
    int n = 4;
    void* arguments[] = {&live, &gone, &live, &n};
    ASSERT_EQ(api.cuLaunchKernel(add, 1, 1, 1, 1024, 1, 1, 0, nullptr, arguments, nullptr), 0);
    EXPECT_EQ(api.cuStreamSynchronize(nullptr), kIllegalAddress);
    EXPECT_EQ(api.cuMemAlloc_v2(&gone, 4), kIllegalAddress);  // sticky
    EXPECT_EQ(count("kernel_faults"), 1u);
    EXPECT_EQ(api.cuLaunchKernel(add, 0, 1, 1, 1024, 1, 1, 0, nullptr, arguments, nullptr), kIllegalAddress);
}

TEST_F(CudaSimDriver, AStreamOrderedFreeAfterALaunchLeavesTheBufferToTheLaunch) {
    CUmodule module = nullptr;
    ASSERT_EQ(load(std::string(kernel_ptx_text()), &module), 0);
    CUfunction add = nullptr;
    ASSERT_EQ(api.cuModuleGetFunction(&add, module, "tln_add"), 0);
    CUdeviceptr input = 0, output = 0;
    ASSERT_EQ(api.cuMemAllocAsync(&input, 4096, nullptr), 0);
    ASSERT_EQ(api.cuMemAllocAsync(&output, 4096, nullptr), 0);
    ASSERT_EQ(api.cuMemsetD8Async(input, 0, 4096, nullptr), 0);
    int n = 1024;
    void* arguments[] = {&input, &input, &output, &n};
    ASSERT_EQ(api.cuLaunchKernel(add, 1, 1, 1, 1024, 1, 1, 0, nullptr, arguments, nullptr), 0);
    ASSERT_EQ(api.cuMemFreeAsync(input, nullptr), 0);  // enqueued after the launch
    EXPECT_EQ(api.cuStreamSynchronize(nullptr), 0);
    EXPECT_EQ(count("kernel_faults"), 0u);
    ASSERT_EQ(api.cuMemFreeAsync(output, nullptr), 0);
}

TEST_F(CudaSimDriver, LaunchShapesAreCheckedAsTheDriverDoes) {
    CUmodule module = nullptr;
    ASSERT_EQ(load(std::string(kernel_ptx_text()), &module), 0);
    CUfunction add = nullptr;
    ASSERT_EQ(api.cuModuleGetFunction(&add, module, "tln_add"), 0);
    CUdeviceptr buffer = 0;
    ASSERT_EQ(api.cuMemAlloc_v2(&buffer, 4), 0);
    int n = 1;
    void* arguments[] = {&buffer, &buffer, &buffer, &n};
    EXPECT_EQ(api.cuLaunchKernel(add, 0, 1, 1, 1024, 1, 1, 0, nullptr, arguments, nullptr), kInvalidValue);
    EXPECT_EQ(api.cuLaunchKernel(add, 1, 1, 1, 1025, 1, 1, 0, nullptr, arguments, nullptr), kInvalidValue);
    EXPECT_EQ(api.cuLaunchKernel(add, 1, 1, 1, 0, 1, 1, 0, nullptr, arguments, nullptr), kInvalidValue);
    EXPECT_EQ(api.cuLaunchKernel(add, 1, 1, 1, 1024, 1, 1, 0, nullptr, nullptr, nullptr), kInvalidValue);
    EXPECT_EQ(api.cuLaunchKernel(add, 3, 1, 1, 1024, 1, 1, 0, nullptr, arguments, nullptr), 0);
    EXPECT_EQ(api.cuStreamSynchronize(nullptr), 0);
    EXPECT_EQ(count("blocks:tln_add"), 3u);
    api.cuMemFree_v2(buffer);
}

// Destroyed at its thread's exit after the CPU device's record of the thread
// (made later, at the thread's first driver call), so its call comes from
// inside the thread's exit destructors.
struct DriverCallAtThreadExit {
    bool armed = false;
    ~DriverCallAtThreadExit() {
        CUcontext current = nullptr;
        if (armed) (void)driver().cuCtxGetCurrent(&current);
    }
};

TEST_F(CudaSimDriver, CountsCallsFromThreadExitDestructorsAndAfterTheProcessBeganToExit) {
    std::thread([this] {
        thread_local DriverCallAtThreadExit late;
        late.armed = true;
        CUcontext current = nullptr;
        EXPECT_EQ(api.cuCtxGetCurrent(&current), 0);
    }).join();
    EXPECT_EQ(count("calls_in_thread_exit"), 1u);
    EXPECT_EQ(count("calls_after_exit"), 0u);

    CUcontext current = nullptr;
    cudasim_process_exiting();
    EXPECT_EQ(api.cuCtxGetCurrent(&current), 0);
    EXPECT_EQ(api.cuCtxGetCurrent(&current), 0);
    EXPECT_EQ(count("calls_after_exit"), 2u);
    cudasim_reset();  // takes it back (for the tests that follow)
    EXPECT_EQ(api.cuCtxGetCurrent(&current), 0);
    EXPECT_EQ(count("calls_after_exit"), 0u);
}

TEST_F(CudaSimDriver, FreesAndUnloadsActOnTheCurrentContext) {
    constexpr CUresult kInvalidContext = 201;
    CUmodule module = nullptr;
    const std::string text(kernel_ptx_text());  // the driver reads up to a NUL
    ASSERT_EQ(api.cuModuleLoadData(&module, text.c_str()), 0);
    CUdeviceptr address = 0, pooled = 0;
    ASSERT_EQ(api.cuMemAlloc_v2(&address, 16), 0);
    ASSERT_EQ(api.cuMemAllocAsync(&pooled, 16, nullptr), 0);
    const uint64_t foreign = cudasim_create_foreign_context();
    for (const uint64_t current : {uint64_t{0}, foreign}) {
        cudasim_set_current_context(current);
        EXPECT_EQ(api.cuModuleUnload(module), kInvalidContext);
        EXPECT_EQ(api.cuMemFree_v2(address), kInvalidContext);
        EXPECT_EQ(api.cuMemFreeAsync(pooled, nullptr), kInvalidContext);
        EXPECT_EQ(api.cuMemAlloc_v2(&address, 16), kInvalidContext);
    }
    // Another library's context is current the driver's way too.
    ASSERT_EQ(api.cuCtxSetCurrent(reinterpret_cast<CUcontext>(foreign)), 0);
    CUcontext current = nullptr;
    ASSERT_EQ(api.cuCtxGetCurrent(&current), 0);
    EXPECT_EQ(reinterpret_cast<uint64_t>(current), foreign);
    EXPECT_EQ(cudasim_current_context(), foreign);

    ASSERT_EQ(api.cuCtxSetCurrent(context), 0);
    EXPECT_EQ(api.cuModuleUnload(module), 0);
    EXPECT_EQ(api.cuMemFree_v2(address), 0);
    EXPECT_EQ(api.cuMemFreeAsync(pooled, nullptr), 0);
    EXPECT_EQ(count("modules_alive"), 0u);
    EXPECT_EQ(count("buffers_alive"), 0u);
}

TEST_F(CudaSimDriver, LateCopiesToTheHostLandOnlyByTheNextSynchronisation) {
    cudasim_set_pageable_copies_async(1);
    CUdeviceptr address = 0;
    ASSERT_EQ(api.cuMemAllocAsync(&address, 8, nullptr), 0);
    const float values[2] = {1, 2};
    ASSERT_EQ(api.cuMemcpyHtoDAsync_v2(address, values, 8, nullptr), 0);
    float back[2] = {-1, -1};
    ASSERT_EQ(api.cuMemcpyDtoHAsync_v2(back, address, 8, nullptr), 0);
    EXPECT_EQ(count("host_waits"), 0u);
    ASSERT_EQ(api.cuStreamSynchronize(nullptr), 0);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 2.0f);
    EXPECT_EQ(count("host_waits"), 1u);
    ASSERT_EQ(api.cuStreamSynchronize(nullptr), 0);
    EXPECT_EQ(count("host_waits"), 1u) << "nothing enqueued since the last wait";
    ASSERT_EQ(api.cuMemFreeAsync(address, nullptr), 0);
}
