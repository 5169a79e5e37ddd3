// The whole network checked on the host before an inference allocates
// anything: every tensor it reads is there, every layer's weights fit the
// channels its input will have (the previous layer's output, the heads the
// fused map), and no value would turn the features into NaN.
#pragma once

#include "common/result.h"
#include "tln/tln_model.h"

namespace rc::gpu {

// Walks the layers in the engine's order and returns the first refusal, an
// OSError-kind message: a missing tensor, a weight of the wrong rank or size
// for its input ("TinyLocate layer {name}: ..."), norm vectors of the wrong
// length, a residual of another width, a head of the wrong width, a tensor
// with an infinity or NaN, or a batch-normalisation variance below zero.
// Spatial sizes depend on the images and are checked as the layers run.
Status check_network(const tln::TlnModel& model);

}  // namespace rc::gpu
