#!/usr/bin/env bash
# GoogleTest unit tests of the internals, and the Windows checks
# (tests/windows/) built against the simulated desktop, through ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/unit -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRC_BUILD_TESTS=ON -DRC_BUILD_MODULE=OFF \
    -DRC_WERROR=ON >/dev/null
cmake --build build/unit
ctest --test-dir build/unit --output-on-failure -j2
