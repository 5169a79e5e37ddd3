#!/usr/bin/env bash
# The kernels' committed PTX text: regenerated from kernels/*.cu with CUDA
# 11.8's NVRTC from PyPI (kernels/build_ptx.py) and compared byte for byte;
# assembled with ptxas from PyPI, CUDA 11.8's for the oldest architectures
# and a current one for the newest; and read for its header, entry points,
# parameter widths and numeric mode (kernels/check_ptx.py). The wheels, pinned
# in kernels/requirements-cuda11.txt and kernels/requirements-cuda13.txt, go
# into .venv/ptx-tools/, one folder each, since both ship the same file
# names. Extra arguments (meant for pytest) are ignored.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x .venv/bin/python ] || python3 -m venv .venv
python=.venv/bin/python
tools=.venv/ptx-tools
out=build/ptx
mkdir -p "$out" "$tools"
failed=0

# Installs kernels/requirements-$1.txt into $tools/$1, unless it is there
# already from the same pins.
install_tools() {
    local requirements=kernels/requirements-$1.txt target=$tools/$1
    if ! cmp -s "$requirements" "$target/requirements.txt"; then
        rm -rf "$target"
        "$python" -m pip install -q --no-deps --target "$target" -r "$requirements"
        cp "$requirements" "$target/requirements.txt"
    fi
}
install_tools cuda11
install_tools cuda13
nvrtc=$(find "$tools/cuda11" -name 'libnvrtc.so.*' ! -name '*builtins*' | head -n 1)
ptxas11=$(find "$tools/cuda11" -path '*/bin/ptxas' | head -n 1)
ptxas13=$(find "$tools/cuda13" -path '*/bin/ptxas' | head -n 1)
for tool in "$nvrtc" "$ptxas11" "$ptxas13"; do
    [ -n "$tool" ] || { echo "25-ptx: the PyPI wheels lack NVRTC or ptxas"; exit 1; }
done

"$python" kernels/build_ptx.py "$out/tln_kernels.ptx" --nvrtc "$nvrtc"
if cmp -s "$out/tln_kernels.ptx" kernels/tln_kernels.ptx; then
    echo "25-ptx: NVRTC regenerates kernels/tln_kernels.ptx exactly"
else
    diff -u kernels/tln_kernels.ptx "$out/tln_kernels.ptx" | head -n 40 || true
    echo "25-ptx: kernels/tln_kernels.ptx differs from what kernels/*.cu compile to;" \
        "run python3 kernels/build_ptx.py (NVRTC from this check's install) and commit the result"
    failed=1
fi

assemble() {
    local ptxas=$1 version
    version=$("$ptxas" --version | sed -n 's/.*release \([0-9.]*\).*/\1/p')
    shift
    for arch in "$@"; do
        if "$ptxas" -arch="$arch" kernels/tln_kernels.ptx -o "$out/tln_kernels.$arch.cubin"; then
            echo "25-ptx: ptxas $version assembles it for $arch"
        else
            echo "25-ptx: ptxas $version refuses kernels/tln_kernels.ptx for $arch"
            failed=1
        fi
    done
}
assemble "$ptxas11" sm_50 sm_61 sm_75 sm_80 sm_86
assemble "$ptxas13" sm_86 sm_89 sm_120

"$python" kernels/check_ptx.py kernels/tln_kernels.ptx || failed=1
exit "$failed"
