#!/usr/bin/env bash
# The whole pytest suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the module, installed into a venv of its own (.venv-asan). The
# interpreter is not instrumented, so the ASan runtime is preloaded, and
# PYTHONMALLOC=malloc sends every Python object through it: a reference the
# module uses after the object died is then a use-after-free report, not a
# silent read from a recycled pool. Leak detection is on; the interpreter's own
# allocations that live until exit are named in
# scripts/sanitizers/lsan-python.supp. Any report, in the test process or in
# a process a test starts, fails the check. Extra arguments go to pytest.
# The module's template matching is capped at AVX2 (below).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
venv=.venv-asan
reports="$root/build/python-asan/reports"

export CXX=g++
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q -r requirements-dev.txt
# Template matching is capped at AVX2 here: on a host with AVX-512, the
# suite in 20-python.sh runs the AVX-512 paths and this one the AVX2 paths
# that an AVX2-only machine takes.
"$venv/bin/python" -m pip install -q --no-build-isolation -Cbuild-dir=build/module-asan \
    -Ccmake.build-type=RelWithDebInfo -Ccmake.define.RC_SANITIZE=ON -Ccmake.define.RC_WERROR=ON \
    -Ccmake.define.RC_SIMD_CAP=avx2 .

# The ASan runtime must come first in the process. libstdc++ is preloaded
# too: the interpreter does not link it, and ASan's __cxa_throw interceptor
# finds the real function only if the library is there when ASan starts.
preload="$($CXX -print-file-name=libasan.so) $($CXX -print-file-name=libstdc++.so)"
rm -rf "$reports"
mkdir -p "$reports"
# fast_unwind_on_malloc=0: the interpreter has no frame pointers, and the
# suppressions need the frames of the interpreter functions that allocated.
# Ten frames reach them and keep the unwinding affordable.
# allocator_may_return_null: malloc fails the way the system's does.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=10:allocator_may_return_null=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan-python.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
# Three test files are left out here, all run by 20-python.sh. The PyTorch
# comparisons (the oracle, and the training program's network against the
# module) check the network's numbers; loading
# PyTorch's own libraries under the preloaded runtime would test them, not the
# module (the engine's memory handling runs here through the other inference
# tests). The typing test runs mypy and pyright (Node.js) as processes of
# their own, which only read the stub; under the runtime they report their
# own leaks at exit.
status=0
(cd tests/python && LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=test_tinylocate_oracle.py \
    --ignore=test_tinylocate_training.py --ignore=test_typing.py "$@" .) || status=$?
if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "--- $report"
        head -n 80 "$report"
    done
    echo "52-python-asan: sanitizer reports (above, and in $reports)"
    exit 1
fi
exit "$status"
