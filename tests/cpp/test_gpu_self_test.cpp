// The self-test and the device report on the CPU device, and every way the
// driver can fail them.
#include <string>
#include <vector>

#include "cuda_fixture.h"
#include "gpu_engine/device_report.h"
#include "gpu_engine/self_test.h"

using rc::gpu::read_device_report;
using rc::gpu::run_gpu_self_test;

namespace {

constexpr int32_t kUnknownError = 999;  // CUDA_ERROR_UNKNOWN

struct ArmedFailure {
    const char* function;
    uint32_t skip;
};

void PrintTo(const ArmedFailure& failure, std::ostream* out) {
    *out << failure.function << " after " << failure.skip << " good calls";
}

}  // namespace

using GpuSelfTest = CpuDevice;

TEST_F(GpuSelfTest, PassesOnTheCpuDeviceAndLeavesNothing) {
    EXPECT_TRUE(run_gpu_self_test());
    expect_nothing_alive();
    EXPECT_EQ(count("launch:tln_conv2d"), 1u);
    EXPECT_EQ(count("blocks:tln_conv2d"), 1u);
    EXPECT_EQ(count("bytes_to_device"), 24u);  // input, weight, bias
    EXPECT_EQ(count("bytes_to_host"), 16u);
    EXPECT_EQ(count("host_waits"), 1u);  // the read-back; the wait after it finds nothing left
    EXPECT_EQ(count("cuStreamSynchronize"), 1u);
    EXPECT_EQ(count("cuMemAllocAsync"), 4u);
    EXPECT_EQ(count("cuMemFreeAsync"), 4u);
    EXPECT_TRUE(run_gpu_self_test());  // the same answer again
    expect_nothing_alive();
}

TEST_F(GpuSelfTest, PassesWithoutMemoryPoolsFreeingEverythingAfterOneWait) {
    cudasim_set_device(1, 8, 6, 0, uint64_t{8} << 30, "CPU device");
    EXPECT_TRUE(run_gpu_self_test());
    expect_nothing_alive();
    EXPECT_EQ(count("cuMemAllocAsync"), 0u);
    EXPECT_EQ(count("cuMemAlloc_v2"), 4u);
    EXPECT_EQ(count("cuStreamSynchronize"), 1u);
    EXPECT_EQ(count("cuMemFree_v2"), 4u);
    EXPECT_EQ(count("host_waits"), 1u);
}

TEST_F(GpuSelfTest, FailsWithoutADeviceOrOnAnOlderOne) {
    cudasim_set_device(0, 8, 6, 1, uint64_t{8} << 30, "CPU device");
    EXPECT_FALSE(run_gpu_self_test());
    expect_nothing_alive();

    // Compute capability 3.7: the driver refuses the sm_50 text.
    cudasim_set_device(1, 3, 7, 1, uint64_t{8} << 30, "CPU device");
    EXPECT_FALSE(run_gpu_self_test());
    EXPECT_EQ(count("cuModuleLoadData"), 1u);
    EXPECT_EQ(count("cuModuleGetFunction"), 0u);
    expect_nothing_alive();

    // A driver older than PTX ISA 7.8 (CUDA 11.7 level).
    cudasim_set_device(1, 8, 6, 1, uint64_t{8} << 30, "CPU device");
    cudasim_set_driver_ptx_version(7, 7);
    EXPECT_FALSE(run_gpu_self_test());
    expect_nothing_alive();
}

TEST_F(GpuSelfTest, AWrongKernelResultFails) {
    cudasim_fail("kernel:tln_conv2d", 1, 0, 1);  // the launch succeeds, the kernel does not run
    EXPECT_FALSE(run_gpu_self_test());
    expect_nothing_alive();
    EXPECT_TRUE(run_gpu_self_test());
}

class GpuSelfTestFailure : public CpuDevice, public ::testing::WithParamInterface<ArmedFailure> {};

TEST_P(GpuSelfTestFailure, EveryDriverCallFailingGivesFalseAndLeavesNothing) {
    const ArmedFailure& failure = GetParam();
    const uint64_t before = cudasim_count(failure.function);
    cudasim_fail(failure.function, kUnknownError, failure.skip, 1);
    EXPECT_FALSE(run_gpu_self_test());
    EXPECT_GT(cudasim_count(failure.function), before + failure.skip) << "the failing call was never made";
    expect_nothing_alive();
    EXPECT_TRUE(run_gpu_self_test());  // nothing sticks
    expect_nothing_alive();
}

// Every driver call the self-test makes before its result is known, each
// occurrence of a repeated one in turn.
INSTANTIATE_TEST_SUITE_P(EachCall, GpuSelfTestFailure,
                         ::testing::Values(ArmedFailure{"cuInit", 0}, ArmedFailure{"cuDeviceGet", 0},
                                           ArmedFailure{"cuDevicePrimaryCtxRetain", 0},
                                           ArmedFailure{"cuDeviceGetAttribute", 0}, ArmedFailure{"cuCtxGetCurrent", 0},
                                           ArmedFailure{"cuCtxGetCurrent", 1}, ArmedFailure{"cuCtxGetCurrent", 4},
                                           ArmedFailure{"cuCtxSetCurrent", 0}, ArmedFailure{"cuModuleLoadData", 0},
                                           ArmedFailure{"cuModuleGetFunction", 0}, ArmedFailure{"cuMemAllocAsync", 0},
                                           ArmedFailure{"cuMemAllocAsync", 1}, ArmedFailure{"cuMemAllocAsync", 2},
                                           ArmedFailure{"cuMemAllocAsync", 3}, ArmedFailure{"cuMemcpyHtoDAsync_v2", 0},
                                           ArmedFailure{"cuMemcpyHtoDAsync_v2", 1},
                                           ArmedFailure{"cuMemcpyHtoDAsync_v2", 2}, ArmedFailure{"cuMemsetD8Async", 0},
                                           ArmedFailure{"cuLaunchKernel", 0}, ArmedFailure{"cuMemcpyDtoHAsync_v2", 0},
                                           ArmedFailure{"cuStreamSynchronize", 0}));

using GpuDeviceReport = CpuDevice;

TEST_F(GpuDeviceReport, DescribesTheCpuDevice) {
    auto report = read_device_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, "CPU device");
    EXPECT_EQ(report->major, 8);
    EXPECT_EQ(report->minor, 6);
    EXPECT_EQ(report->total_bytes, uint64_t{8} << 30);
    expect_nothing_alive();
}

TEST_F(GpuDeviceReport, KeepsTheNameBytesBeforeTheFirstNulWithin127) {
    const std::string odd = "GPU \xff\xfe name";
    cudasim_set_device(1, 9, 0, 0, 12345, odd.c_str());
    auto report = read_device_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, odd);
    EXPECT_EQ(report->major, 9);
    EXPECT_EQ(report->total_bytes, 12345u);

    const std::string long_name(200, 'x');
    cudasim_set_device(1, 8, 6, 1, 1, long_name.c_str());
    report = read_device_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->name, std::string(127, 'x'));  // 128 bytes with the NUL
    expect_nothing_alive();
}

class GpuDeviceReportFailure : public CpuDevice, public ::testing::WithParamInterface<ArmedFailure> {};

TEST_P(GpuDeviceReportFailure, EveryDriverCallFailingGivesNothingAndLeavesNothing) {
    const ArmedFailure& failure = GetParam();
    cudasim_fail(failure.function, kUnknownError, failure.skip, 1);
    EXPECT_FALSE(read_device_report().has_value());
    EXPECT_GT(cudasim_count(failure.function), failure.skip) << "the failing call was never made";
    expect_nothing_alive();
}

INSTANTIATE_TEST_SUITE_P(EachCall, GpuDeviceReportFailure,
                         ::testing::Values(ArmedFailure{"cuInit", 0}, ArmedFailure{"cuDeviceGet", 0},
                                           ArmedFailure{"cuDevicePrimaryCtxRetain", 0},
                                           ArmedFailure{"cuDeviceGetAttribute", 0},  // memory pools
                                           ArmedFailure{"cuCtxGetCurrent", 0}, ArmedFailure{"cuCtxSetCurrent", 0},
                                           ArmedFailure{"cuDeviceGetName", 0},
                                           ArmedFailure{"cuDeviceGetAttribute", 1},  // major
                                           ArmedFailure{"cuDeviceGetAttribute", 2},  // minor
                                           ArmedFailure{"cuDeviceTotalMem_v2", 0}));

TEST_F(GpuDeviceReport, NoDeviceGivesNothing) {
    cudasim_set_device(0, 8, 6, 1, 1, "none");
    EXPECT_FALSE(read_device_report().has_value());
    expect_nothing_alive();
}
