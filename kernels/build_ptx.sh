#!/usr/bin/env bash
# Compiles the six kernels into the PTX text the module carries:
#   build_ptx.sh [output]   (default: kernels/tln_kernels.ptx)
# Virtual architecture compute_86, flush-to-zero, fused multiply-add and
# approximate division and square root. NVCC names the compiler (default:
# the CUDA 13.0 toolkit's nvcc).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/tln_kernels.ptx}
nvcc=${NVCC:-/usr/local/cuda-13.0/bin/nvcc}
"$nvcc" -ptx -arch=compute_86 -ftz=true -fmad=true -prec-div=false -prec-sqrt=false \
    -I"$here" -o "$out" "$here/tln_kernels.cu"
