// tln_conv2d: one work item per output element of a grouped 2-D convolution
// with zero padding, optional bias and activation (1 hard-swish, 2 sigmoid,
// anything else none). Taps are accumulated with fused multiply-adds, input
// channel first, then kernel row, then kernel column; 1 x 1 kernels of
// stride 1 without padding (the pointwise layers) take a path without the
// bounds tests and the per-tap index arithmetic, in the same order.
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

// The taps of output element (oc, oy, ox) of any convolution, added to acc:
// input channel first, then kernel row, then kernel column, skipping the
// taps that fall into the zero padding.
TLN_DEVICE float tln_conv2d_taps(TLN_IN input, TLN_IN weights, float acc, int oc, int oy, int ox, int first_channel,
                                 int cin_per_group, int in_height, int in_width, int k, int stride, int padding) {
    for (int c = 0; c < cin_per_group; ++c) {
        const int channel = first_channel + c;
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
    return acc;
}

// The same sum for a 1 x 1 kernel, stride 1, no padding and an output of the
// input's (non-empty) size: every tap lies inside, output position p reads
// input position p of each channel of its group, one plane apart, and the
// weights of output channel oc are consecutive. One tap per channel, in the
// same order, so the result is the same to the bit; the two pointers step
// through the taps with one addition each.
TLN_DEVICE float tln_conv2d_taps_1x1(TLN_IN input, TLN_IN weights, float acc, int oc, int position,
                                     int first_channel, int cin_per_group, int plane) {
    TLN_IN in = input + (first_channel * plane + position);
    TLN_IN w = weights + oc * cin_per_group;
    for (int c = 0; c < cin_per_group; ++c) {
        acc = tln_fma(*in, *w, acc);
        in += plane;
        w += 1;
    }
    return acc;
}

TLN_KERNEL tln_conv2d(TLN_IN input, TLN_IN weights, TLN_IN bias, TLN_OUT output, int in_channels, int in_height,
                      int in_width, int out_channels, int out_height, int out_width, int kernel_size, int stride,
                      int padding, int groups, int activation) {
    const int i = tln_work_item();
    const int plane = out_height * out_width;
    if (i >= out_channels * plane) return;
    const int oc = i / plane;
    // A group count below 1, or above the output channels, leaves no taps
    // to visit instead of dividing by zero.
    const int cin_per_group = groups > 0 ? in_channels / groups : 0;
    const int cout_per_group = groups > 0 ? out_channels / groups : 0;
    const int g = cout_per_group > 0 ? oc / cout_per_group : 0;

    float acc = bias ? bias[oc] : 0.0f;
    if (kernel_size == 1 && stride == 1 && padding == 0 && out_height == in_height && out_width == in_width &&
        in_height > 0 && in_width > 0) {
        acc = tln_conv2d_taps_1x1(input, weights, acc, oc, i - oc * plane, g * cin_per_group, cin_per_group, plane);
    } else {
        const int oy = (i / out_width) % out_height;
        const int ox = i - (i / out_width) * out_width;
        acc = tln_conv2d_taps(input, weights, acc, oc, oy, ox, g * cin_per_group, cin_per_group, in_height, in_width,
                              kernel_size, stride, padding);
    }
    output[i] = tln_activate(acc, activation);
}
