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


import pytest

import _rust_core as rc

from cudasim import CUDASIM, NOTHING_ALIVE
from tinylocate_models import settled, images, on_new_thread, small_tensors, write_model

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
    "cuStreamSynchronize",
    "cuMemFreeAsync",
]




@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return write_model(tmp_path_factory.mktemp("model") / "small.tln", small_tensors())


@pytest.fixture(scope="module")
def first_call_counts(model):
    settled(CUDASIM)
    CUDASIM.reset()

    def first_call():
        # Counted before the thread exits and releases its runtime.
        return rc.tinylocate_infer_all(model, *images(), 0.0, 1024), {name: CUDASIM.count(name) for name in FUNCTIONS}

    expected, counts = on_new_thread(first_call)
    settled(CUDASIM)
    return counts, expected


def indices(calls):
    if calls <= 90:
        return range(calls)
    return sorted(set(range(12)) | set(range(12, calls - 12, 5)) | set(range(calls - 12, calls)))


def failing_session(model, function, index):
    """The failing call and the calls after it on the same thread, which has
    another library's context current; and whether each call left that
    context current."""
    foreign = CUDASIM.create_foreign_context()
    CUDASIM.set_current_context(foreign)
    CUDASIM.fail(function, OUT_OF_MEMORY, skip=index, times=1)
    outcomes, kept = [], []
    for _ in range(3):
        try:
            outcomes.append(("ok", rc.tinylocate_infer_all(model, *images(), 0.0, 1024)))
        except OSError as error:
            outcomes.append(("error", error.args))
        outcomes.append(("alive", CUDASIM.count("buffers_alive")))
        kept.append(CUDASIM.current_context() == foreign)
    return outcomes, kept


@pytest.mark.parametrize("function", FUNCTIONS)
def test_each_call_failing_is_reported_and_leaves_nothing_behind(model, first_call_counts, function):
    counts, expected = first_call_counts
    assert counts[function] > 0
    for index in indices(counts[function]):
        settled(CUDASIM)
        CUDASIM.reset()
        outcomes, kept = on_new_thread(failing_session, model, function, index)
        where = f"{function} call {index} of {counts[function]}"
        # Only a failure of the call that puts the caller's context back
        # leaves the engine's current; it is reported by the next call, which
        # puts it back.
        assert kept == [True] * 3 or (function == "cuCtxSetCurrent" and kept == [False, True, True]), where
        # A failing release (the free itself, or making the context current
        # for it) loses that one buffer until the context goes, and its
        # stored failure is reported once, by the next operation: in this
        # call, or in the next one after the call's last operation.
        leaked = outcomes[-1][1] - WEIGHT_BUFFERS
        assert leaked == 0 or (leaked == 1 and function in ("cuMemFreeAsync", "cuCtxGetCurrent")), where
        errors = [o for o in outcomes if o[0] == "error"]
        assert errors == [("error", (MESSAGE,))], where
        if outcomes[0][0] == "error":
            # Only whole weight pairs are left, and the next call on the same
            # runtime succeeds with nothing more left.
            assert (outcomes[1][1] - leaked) % 2 == 0 and outcomes[1][1] <= WEIGHT_BUFFERS + leaked, where
            assert outcomes[2:] == [("ok", expected), ("alive", WEIGHT_BUFFERS + leaked)] * 2, where
        else:
            # Reported late: a failing release, or a failure to put the
            # caller's context back after the call's last operation.
            assert function in ("cuMemFreeAsync", "cuCtxGetCurrent", "cuCtxSetCurrent"), where
            assert outcomes[:2] == [("ok", expected), ("alive", WEIGHT_BUFFERS + leaked)], where
            assert outcomes[-2:] == [("ok", expected), ("alive", WEIGHT_BUFFERS + leaked)], where
        assert settled(CUDASIM) == dict(NOTHING_ALIVE, buffers_reclaimed=leaked), where
