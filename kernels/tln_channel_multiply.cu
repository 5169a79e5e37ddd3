// tln_channel_multiply: every element of channel c times scale[c].
#include "tln_kernel.h"

TLN_KERNEL tln_channel_multiply(TLN_IN input, TLN_IN scale, TLN_OUT output, int channels, int plane) {
    const int i = tln_work_item();
    if (i >= channels * plane) return;
    output[i] = input[i] * scale[i / plane];
}
