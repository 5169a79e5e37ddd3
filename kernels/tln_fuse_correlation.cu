// tln_fuse_correlation: one work item per position; copies the C search
// features and appends their dot product with the reference vector as
// channel C.
#include "tln_kernel.h"

TLN_KERNEL tln_fuse_correlation(TLN_IN search, TLN_IN reference, TLN_OUT output, int channels, int plane) {
    const int p = tln_work_item();
    if (p >= plane) return;
    float acc = 0.0f;
    for (int c = 0; c < channels; ++c) {
        const float s = search[c * plane + p];
        output[c * plane + p] = s;
        acc = tln_fma(s, reference[c], acc);
    }
    output[channels * plane + p] = acc;
}
