#!/usr/bin/env bash
# The kernels' committed PTX text: regenerated from kernels/*.cu where the
# CUDA compiler exists and compared byte for byte; assembled with ptxas for
# sm_86; and read for its header, entry points, parameter widths and numeric
# mode (kernels/check_ptx.py, which needs no toolkit). Extra arguments
# (meant for pytest) are ignored.
set -euo pipefail
cd "$(dirname "$0")/../.."
toolkit=${CUDA_HOME:-/usr/local/cuda-13.0}
nvcc=$(command -v nvcc || true)
[ -n "$nvcc" ] || [ ! -x "$toolkit/bin/nvcc" ] || nvcc="$toolkit/bin/nvcc"
ptxas=$(command -v ptxas || true)
[ -n "$ptxas" ] || [ ! -x "$toolkit/bin/ptxas" ] || ptxas="$toolkit/bin/ptxas"
out=build/ptx
mkdir -p "$out"
failed=0

if [ -n "$nvcc" ]; then
    NVCC="$nvcc" bash kernels/build_ptx.sh "$out/tln_kernels.ptx"
    if cmp -s "$out/tln_kernels.ptx" kernels/tln_kernels.ptx; then
        echo "25-ptx: $nvcc regenerates kernels/tln_kernels.ptx exactly"
    else
        diff -u kernels/tln_kernels.ptx "$out/tln_kernels.ptx" | head -n 40 || true
        echo "25-ptx: kernels/tln_kernels.ptx differs from what kernels/*.cu compile to;" \
            "run kernels/build_ptx.sh and commit the result"
        failed=1
    fi
else
    echo "25-ptx: no nvcc here; the committed text is not regenerated"
fi

if [ -n "$ptxas" ]; then
    if "$ptxas" -arch=sm_86 kernels/tln_kernels.ptx -o "$out/tln_kernels.sm_86.cubin"; then
        echo "25-ptx: ptxas assembles it for sm_86"
    else
        echo "25-ptx: ptxas refuses kernels/tln_kernels.ptx for sm_86"
        failed=1
    fi
else
    echo "25-ptx: no ptxas here; the text is not assembled"
fi

python=$(command -v python3)
"$python" kernels/check_ptx.py kernels/tln_kernels.ptx || failed=1
exit "$failed"
