// The one translation unit the PTX text is compiled from: all six kernels.
#include "tln_add.cu"
#include "tln_channel_mean.cu"
#include "tln_channel_multiply.cu"
#include "tln_conv2d.cu"
#include "tln_fuse_correlation.cu"
#include "tln_l2_normalize.cu"
