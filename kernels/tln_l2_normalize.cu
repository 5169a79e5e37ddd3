// tln_l2_normalize: one work item per position; scales the column of C
// values at that position to unit length, in place. The sum starts at 1e-12
// (binary32 0x2B8CBCCC) so that an all-zero column stays zero.
#include "tln_kernel.h"

TLN_KERNEL tln_l2_normalize(TLN_INOUT data, int channels, int plane) {
    const int p = tln_work_item();
    if (p >= plane || channels < 1) return;
    float s = 1e-12f;
    for (int c = 0; c < channels; ++c) {
        const float x = data[c * plane + p];
        s = tln_fma(x, x, s);
    }
    const float r = tln_rsqrt(s);
    for (int c = 0; c < channels; ++c) data[c * plane + p] = r * data[c * plane + p];
}
