#!/usr/bin/env bash
# The GoogleTest suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (GCC's runtimes, which build-essential brings). Any report fails the check:
# ASan stops at the first error, UBSan's checks do not recover, and a leak
# found at exit makes the test's process fail. Extra arguments (meant for
# pytest) are ignored.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/unit-asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRC_BUILD_TESTS=ON -DRC_BUILD_MODULE=OFF \
    -DRC_WERROR=ON -DRC_SANITIZE=ON >/dev/null
cmake --build "$build" -j2 >"$build.log" 2>&1 || { grep -Ev '^\[[0-9]+/[0-9]+\] ' "$build.log" | tail -n 60; exit 1; }
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j2
