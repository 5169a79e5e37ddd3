#!/usr/bin/env bash
# The GoogleTest suite's concurrency tests under ThreadSanitizer: the thread
# pool, the searches that run on it, capture from several threads, the
# fail-safe hook thread, and the model cache. Any data race, lock-order
# inversion or thread leak fails the check. Extra arguments (meant for pytest)
# are ignored.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/unit-tsan

# Which tests run here, as a GoogleTest filter: whole suites by name, and
# single tests of the simulated-desktop suite that start threads of their
# own, and the GPU runtime's per-thread runtimes and the CPU device's stream
# thread. A new suite of concurrent code joins by adding its name here.
tsan_tests=(
    'ThreadPool.*'
    'ScaledSearchThreads.*'
    'LocateEachThreads.*'
    'ChangeSearch.*'
    'ScaledSearchParts.EdgeStrengthKnowsItsAnswers'
    'TlnCache.*'
    'Levels.Pooled*'
    'Levels.ParallelAndSequentialConversionsAgree'
    'SimDesktop.AThreadReleasesItsSurfaceWhenItExits'
    'SimDesktop.InjectedMouseEventsReachHooksOnTheirThreadBeforeSendInputReturns'
    'SimDesktop.GlidesBatchesAndFlagReadersRunTogether'
    'SimDesktop.OnlyTheFourCornerPixelsTrigger'
    'SimDesktop.TheHookIgnoresWhatItMustNotReadAndTheFlagStaysSet'
    'SimDesktop.AFailedStartReportsWhy'
    'GpuRuntime.*'
    'GpuThreadRuntime.*'
    'CpuDevice.*'
    'CudaSimDriver.CountsCallsFromThreadExitDestructorsAndAfterTheProcessBeganToExit'
)
filter=$(IFS=:; echo "${tsan_tests[*]}")

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRC_BUILD_TESTS=ON -DRC_BUILD_MODULE=OFF \
    -DRC_WERROR=ON -DRC_SANITIZE_THREAD=ON >/dev/null
cmake --build "$build" -j2 >"$build.log" 2>&1 || { grep -Ev '^\[[0-9]+/[0-9]+\] ' "$build.log" | tail -n 60; exit 1; }
# halt_on_error: the first report ends the process with a failure, so that a
# race cannot scroll past in a passing run.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=1"
# One process for all of them: TSan's shadow memory makes starting a process
# costly, and ctest would start one per test.
"$build/rc_tests" --gtest_filter="$filter" --gtest_brief=1
