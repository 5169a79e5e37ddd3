// Built with floating-point contraction off (see build.cmake): a compiler
// free to contract would turn beta - s * mean into one fused multiply-add on
// processors that have it, and the folded bias would then depend on the
// target.
#include "gpu_engine/network/batch_norm.h"

#include <cmath>

// The build flag says the same; the pragmas keep it true for a build that
// misses the flag (clang and clang-cl read the standard pragma, MSVC its own).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

namespace rc::gpu {

std::vector<float> fold_batch_norm(std::vector<float>& weights, const NormParameters& norm, size_t channels) {
    constexpr float kEpsilon = 1e-5f;  // 0x3727C5AC
    std::vector<float> bias(channels);
    const size_t per = channels == 0 ? 0 : weights.size() / channels;
    for (size_t i = 0; i < channels; ++i) {
        const float s = norm.gamma[i] / std::sqrt(norm.variance[i] + kEpsilon);
        float* w = weights.data() + i * per;
        for (size_t j = 0; j < per; ++j) w[j] = w[j] * s;
        const float shift = s * norm.mean[i];
        bias[i] = norm.beta[i] - shift;
    }
    return bias;
}

}  // namespace rc::gpu
