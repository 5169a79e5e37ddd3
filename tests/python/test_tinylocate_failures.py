"""A driver failure injected at the driver calls of an inference, in turn.

Each case runs on a fresh thread, so that the failing call is the thread's
first: it creates the runtime, uploads every weight and runs the network.
The call must fail with the driver's message as an OSError, leave nothing
on the device but the weight pairs already cached, and the next call on the
same runtime must succeed.

A first inference of the small model makes about 1,300 driver calls. Every
call of a function called up to 90 times fails in turn (runtime creation,
the 84 uploads, the read-backs); of the per-layer functions, the first 12
and last 12 calls (image upload and stem; correlation, heads and read-backs)
and every fifth call between them, which walks through every layer kind of
the repeating blocks.
"""

import time

import pytest

import _rust_core as rc

from cudasim import CUDASIM, NOTHING_ALIVE
from tinylocate_models import images, on_new_thread, small_tensors, write_model

OUT_OF_MEMORY = 2
MESSAGE = 'CUDA driver error CUDA_ERROR_OUT_OF_MEMORY: "out of memory"'
WEIGHT_BUFFERS = 2 * 41

# Every driver function a first inference calls. Frees are reported late:
# a failing release is stored and surfaces at the next operation.
FUNCTIONS = [
    "cuInit",
    "cuDeviceGet",
    "cuDevicePrimaryCtxRetain",
    "cuDeviceGetAttribute",
    "cuCtxGetCurrent",
    "cuCtxSetCurrent",
    "cuModuleLoadData",
    "cuModuleGetFunction",
    "cuMemAllocAsync",
    "cuMemsetD8Async",
    "cuMemcpyHtoDAsync_v2",
    "cuLaunchKernel",
    "cuMemcpyDtoHAsync_v2",
    "cuMemFreeAsync",
]


def settled(device, timeout=5.0):
    deadline = time.monotonic() + timeout
    while device.alive() != NOTHING_ALIVE and time.monotonic() < deadline:
        time.sleep(0.01)
    return device.alive()


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return write_model(tmp_path_factory.mktemp("model") / "small.tln", small_tensors())


@pytest.fixture(scope="module")
def first_call_counts(model):
    settled(CUDASIM)
    CUDASIM.reset()
    expected = on_new_thread(rc.tinylocate_infer_all, model, *images(), 0.0, 1024)
    counts = {name: CUDASIM.count(name) for name in FUNCTIONS}
    settled(CUDASIM)
    return counts, expected


def indices(calls):
    if calls <= 90:
        return range(calls)
    return sorted(set(range(12)) | set(range(12, calls - 12, 5)) | set(range(calls - 12, calls)))


def failing_session(model, function, index):
    """The failing call and the calls after it on the same thread."""
    CUDASIM.fail(function, OUT_OF_MEMORY, skip=index, times=1)
    outcomes = []
    for _ in range(3 if function == "cuMemFreeAsync" else 2):
        try:
            outcomes.append(("ok", rc.tinylocate_infer_all(model, *images(), 0.0, 1024)))
        except OSError as error:
            outcomes.append(("error", error.args))
        outcomes.append(("alive", CUDASIM.count("buffers_alive")))
    return outcomes


@pytest.mark.parametrize("function", FUNCTIONS)
def test_each_call_failing_is_reported_and_leaves_nothing_behind(model, first_call_counts, function):
    counts, expected = first_call_counts
    assert counts[function] > 0
    for index in indices(counts[function]):
        settled(CUDASIM)
        CUDASIM.reset()
        outcomes = on_new_thread(failing_session, model, function, index)
        where = f"{function} call {index} of {counts[function]}"
        if function != "cuMemFreeAsync":
            assert outcomes[0] == ("error", (MESSAGE,)), where
            assert outcomes[1][1] % 2 == 0 and outcomes[1][1] <= WEIGHT_BUFFERS, where  # weight pairs only
            assert outcomes[2:] == [("ok", expected), ("alive", WEIGHT_BUFFERS)], where
            assert settled(CUDASIM) == NOTHING_ALIVE, where
        else:
            # The buffer whose release failed stays on the device until the
            # context goes; the stored failure fails the next operation,
            # in this call or, after the last release, in the next one.
            failed = [o for o in outcomes if o[0] == "error"]
            assert failed == [("error", (MESSAGE,))], where
            assert outcomes[-2:] == [("ok", expected), ("alive", WEIGHT_BUFFERS + 1)], where
            assert settled(CUDASIM) == dict(NOTHING_ALIVE, buffers_reclaimed=1), where
