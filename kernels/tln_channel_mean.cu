// tln_channel_mean: one work item per channel; the mean of its H x W plane,
// summed in index order with plain additions. Callers pass H and W >= 1.
#include "tln_kernel.h"

TLN_KERNEL tln_channel_mean(TLN_IN input, TLN_OUT output, int channels, int height, int width) {
    const int c = tln_work_item();
    if (c >= channels) return;
    const int n = height * width;
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) sum = sum + input[c * n + j];
    output[c] = tln_div(sum, static_cast<float>(n));
}
