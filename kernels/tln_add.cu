// tln_add: output[i] = a[i] + b[i] for i < count.
#include "tln_kernel.h"

TLN_KERNEL tln_add(TLN_IN a, TLN_IN b, TLN_OUT output, int count) {
    const int i = tln_work_item();
    if (i >= count) return;
    output[i] = a[i] + b[i];
}
