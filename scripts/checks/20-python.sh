#!/usr/bin/env bash
# pytest tests of the Python surface, against the module installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Run from outside the source tree so that the installed module is imported.
cd tests/python
../../.venv/bin/python -m pytest -q -p no:cacheprovider "$@" .
# PyTorch picks its kernels by the CPU's instruction set and splits work by
# its thread count, so the comparison with it runs again the way an AVX2-only
# machine with one thread computes it.
ATEN_CPU_CAPABILITY=avx2 OMP_NUM_THREADS=1 ../../.venv/bin/python -m pytest -q -p no:cacheprovider \
    "$@" test_tinylocate_oracle.py
