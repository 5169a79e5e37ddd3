// The self-test and the device report on the CPU device, and every way the
// driver can fail them.
#include <string>
#include <vector>

#include "cuda_fixture.h"
#include "gpu_engine/device_report.h"
#include "gpu_engine/self_test.h"

using rc::gpu::read_device_report;
using rc::gpu::run_gpu_self_test;

using GpuSelfTest = CpuDevice;

TEST_F(GpuSelfTest, PassesOnTheCpuDeviceAndLeavesNothing) {
    EXPECT_TRUE(run_gpu_self_test());
    expect_nothing_alive();
    EXPECT_EQ(count("launch:tln_conv2d"), 1u);
    EXPECT_EQ(count("bytes_to_device"), 24u);  // input, weight, bias
    EXPECT_EQ(count("bytes_to_host"), 16u);
    EXPECT_EQ(count("host_waits"), 1u);  // the read-back only
    EXPECT_TRUE(run_gpu_self_test());  // the same answer again
    expect_nothing_alive();
}
