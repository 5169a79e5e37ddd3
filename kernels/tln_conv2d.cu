// tln_conv2d: one work item per output element of a grouped 2-D convolution
// with zero padding, optional bias and activation (1 hard-swish, 2 sigmoid,
// anything else none). Taps are accumulated with fused multiply-adds, input
// channel first, then kernel row, then kernel column.
#include "tln_kernel.h"

TLN_DEVICE float tln_activate(float acc, int activation) {
    if (activation == 1) {
        const float t = tln_min(tln_max(acc + 3.0f, 0.0f), 6.0f);
        return acc * tln_div(t, 6.0f);
    }
    if (activation == 2) {
        // -log2(e) as binary32 0xBFB8AA3B: e^-x = 2^(x * -log2 e).
        return tln_rcp(tln_ex2(acc * -1.44269502f) + 1.0f);
    }
    return acc;
}

TLN_KERNEL tln_conv2d(TLN_IN input, TLN_IN weights, TLN_IN bias, TLN_OUT output, int in_channels, int in_height,
                      int in_width, int out_channels, int out_height, int out_width, int kernel_size, int stride,
                      int padding, int groups, int activation) {
    const int i = tln_work_item();
    if (i >= out_channels * out_height * out_width) return;
    const int oc = i / (out_height * out_width);
    const int oy = (i / out_width) % out_height;
    const int ox = i - (i / out_width) * out_width;
    // A group count below 1, or above the output channels, leaves no taps
    // to visit instead of dividing by zero.
    const int cin_per_group = groups > 0 ? in_channels / groups : 0;
    const int cout_per_group = groups > 0 ? out_channels / groups : 0;
    const int g = cout_per_group > 0 ? oc / cout_per_group : 0;
    const int k = kernel_size;

    float acc = bias ? bias[oc] : 0.0f;
    for (int c = 0; c < cin_per_group; ++c) {
        const int channel = g * cin_per_group + c;
        for (int ky = 0; ky < k; ++ky) {
            const int iy = oy * stride - padding + ky;
            if (iy < 0 || iy >= in_height) continue;
            for (int kx = 0; kx < k; ++kx) {
                const int ix = ox * stride - padding + kx;
                if (ix < 0 || ix >= in_width) continue;
                acc = tln_fma(input[(channel * in_height + iy) * in_width + ix],
                              weights[((oc * cin_per_group + c) * k + ky) * k + kx], acc);
            }
        }
    }
    output[i] = tln_activate(acc, activation);
}
