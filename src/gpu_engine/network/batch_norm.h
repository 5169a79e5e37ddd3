// Folding of an evaluation-mode batch normalisation into the convolution
// before it, on the host, in binary32.
#pragma once

#include <span>
#include <vector>

namespace rc::gpu {

struct NormParameters {
    std::span<const float> gamma, beta, mean, variance;  // one value per output channel each
};

// Scales the weights of output channel i (weights.size() / channels values
// each, in order) by s = gamma / sqrt(variance + 1e-5) and returns the biases
// beta - s * mean. Every operation is rounded to binary32 on its own: a
// correctly rounded square root and division, and a product then a
// difference, never one fused multiply-add, so the folded values are the
// same with every compiler and processor. The caller has checked that each
// parameter holds `channels` values.
std::vector<float> fold_batch_norm(std::vector<float>& weights, const NormParameters& norm, size_t channels);

}  // namespace rc::gpu
