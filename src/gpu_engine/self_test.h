// The GPU self-test: one known 1 x 1 convolution run end to end on device 0,
// on resources of its own.
#pragma once

namespace rc::gpu {

// True when the driver, the kernel module, allocation, both copies and a
// tln_conv2d launch all work and the result is exactly [3, 5, 7, 9]. A
// missing driver library is an internal fault, not false.
bool run_gpu_self_test();

}  // namespace rc::gpu
