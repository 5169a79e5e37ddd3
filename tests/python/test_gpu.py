"""tinylocate_gpu_info and tinylocate_gpu_self_test on the CPU device."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _rust_core
from cudasim import CUDASIM, LIBRARY_NAME, NOTHING_ALIVE, library_path
from tinylocate_models import images, on_new_thread, settled, small_tensors, write_model


def test_self_test_passes_on_the_cpu_device(rc, device):
    assert rc.tinylocate_gpu_self_test() is True
    assert rc.tinylocate_gpu_self_test() is True
    assert device.count("launch:tln_conv2d") == 2
    assert device.alive() == NOTHING_ALIVE


@pytest.mark.parametrize(
    "setting",
    [
        dict(count=0),  # the driver loads but sees no device
        dict(memory_pools=0, major=3, minor=7),  # the module load refuses the sm_50 text
    ],
)
def test_self_test_is_false_without_a_usable_device(rc, device, setting):
    device.set_device(**setting)
    assert rc.tinylocate_gpu_self_test() is False
    assert device.alive() == NOTHING_ALIVE


INVALID_PTX = 'CUDA driver error CUDA_ERROR_INVALID_PTX: "a PTX JIT compilation failed"'
OLD_DRIVER = (
    "CUDA driver error CUDA_ERROR_UNSUPPORTED_PTX_VERSION: "
    '"the provided PTX was compiled with an unsupported toolchain."'
)

# (compute capability, newest PTX ISA the driver accepts, the driver's
# refusal or None). The kernels' text is PTX ISA 7.8 for sm_50: every device
# from 5.0 up runs it under a CUDA 11.8-level driver or newer.
REACH = [
    ((5, 0), (7, 8), None),
    ((6, 1), (7, 8), None),
    ((7, 5), (7, 8), None),
    ((8, 0), (7, 8), None),
    ((8, 6), (7, 8), None),
    ((12, 0), (7, 8), None),
    ((12, 0), (9, 0), None),
    ((3, 7), (7, 8), INVALID_PTX),  # Kepler: older than the text's target
    ((3, 7), (9, 0), INVALID_PTX),
    ((5, 0), (7, 7), OLD_DRIVER),  # a CUDA 11.7-level driver
    ((8, 6), (7, 0), OLD_DRIVER),
    ((12, 0), (6, 4), OLD_DRIVER),
]


@pytest.fixture(scope="module")
def reach_model(tmp_path_factory):
    return write_model(tmp_path_factory.mktemp("reach") / "small.tln", small_tensors())


def infer_on_new_thread(model):
    return on_new_thread(_rust_core.tinylocate_infer_all, model, *images(), 0.0, 1024)


@pytest.fixture(scope="module")
def expected_detections(reach_model):
    """The detections on the default device (8.6, a CUDA 13-level driver)."""
    CUDASIM.reset()
    detections = infer_on_new_thread(reach_model)
    assert settled(CUDASIM) == NOTHING_ALIVE
    return detections


def reach_id(case):
    (major, minor), (ptx_major, ptx_minor), refusal = case
    return f"cc{major}.{minor}-ptx{ptx_major}.{ptx_minor}-" + ("runs" if refusal is None else "refused")


@pytest.mark.parametrize("capability,ptx_version,refusal", REACH, ids=[reach_id(case) for case in REACH])
def test_devices_and_drivers_the_kernels_reach(
    rc, device, reach_model, expected_detections, capability, ptx_version, refusal
):
    device.set_device(major=capability[0], minor=capability[1])
    device.set_driver_ptx_version(*ptx_version)
    assert rc.tinylocate_gpu_self_test() is (refusal is None)
    if refusal is None:
        assert infer_on_new_thread(reach_model) == expected_detections
    else:
        with pytest.raises(OSError) as caught:
            infer_on_new_thread(reach_model)
        assert caught.value.args == (refusal,)
        assert device.count("cuModuleGetFunction") == 0
    assert device.count("cuModuleLoadData") == 2
    assert settled(device) == NOTHING_ALIVE


def test_self_test_reads_its_result_after_waiting_for_the_stream(rc, device):
    device.set_pageable_copies_async(True)  # the read-back returns before its data lands
    assert rc.tinylocate_gpu_self_test() is True
    assert device.count("host_waits") == 1
    assert device.alive() == NOTHING_ALIVE
    # A failed wait leaves the copy in flight: its host memory must outlive it.
    device.fail("cuStreamSynchronize")
    assert rc.tinylocate_gpu_self_test() is False
    assert rc.tinylocate_gpu_self_test() is True
    assert device.alive() == NOTHING_ALIVE


def test_self_test_is_false_for_a_wrong_kernel_result(rc, device):
    device.fail("kernel:tln_conv2d")  # the launch succeeds without running
    assert rc.tinylocate_gpu_self_test() is False
    assert device.alive() == NOTHING_ALIVE


SELF_TEST_CALLS = [
    ("cuInit", 0),
    ("cuDeviceGet", 0),
    ("cuDevicePrimaryCtxRetain", 0),
    ("cuDeviceGetAttribute", 0),
    ("cuCtxGetCurrent", 0),
    ("cuCtxSetCurrent", 0),
    ("cuModuleLoadData", 0),
    ("cuModuleGetFunction", 0),
    ("cuMemAllocAsync", 0),
    ("cuMemAllocAsync", 1),
    ("cuMemAllocAsync", 2),
    ("cuMemAllocAsync", 3),
    ("cuMemcpyHtoDAsync_v2", 0),
    ("cuMemcpyHtoDAsync_v2", 1),
    ("cuMemcpyHtoDAsync_v2", 2),
    ("cuMemsetD8Async", 0),
    ("cuLaunchKernel", 0),
    ("cuMemcpyDtoHAsync_v2", 0),
    ("cuStreamSynchronize", 0),
]


@pytest.fixture
def foreign_context(device):
    """Another library's context, current on the calling thread: the GPU
    functions must leave it so, whatever happens inside them."""
    context = device.create_foreign_context()
    device.set_current_context(context)
    yield context
    device.set_current_context(0)


@pytest.mark.parametrize("function,skip", SELF_TEST_CALLS)
def test_self_test_is_false_when_a_driver_call_fails(rc, device, foreign_context, function, skip):
    device.fail(function, skip=skip)
    assert rc.tinylocate_gpu_self_test() is False
    assert device.count(function) > skip
    assert device.alive() == NOTHING_ALIVE
    assert device.current_context() == foreign_context
    assert rc.tinylocate_gpu_self_test() is True
    assert device.current_context() == foreign_context


def test_self_test_without_memory_pools_frees_after_one_wait(rc, device):
    device.set_device(memory_pools=0)
    assert rc.tinylocate_gpu_self_test() is True
    calls = ["cuMemAllocAsync", "cuMemAlloc_v2", "cuStreamSynchronize", "cuMemFree_v2", "host_waits"]
    assert {name: device.count(name) for name in calls} == dict(zip(calls, [0, 4, 1, 4, 1]))  # the read-back's wait
    assert device.alive() == NOTHING_ALIVE


def test_device_report_describes_the_cpu_device(rc, device):
    assert rc.tinylocate_gpu_info() == ("CPU device", 8, 6, 8 << 30)
    device.set_device(major=12, minor=1, total_bytes=(1 << 40) + 3, name=b"Simulated \xe2\x9c\x93")
    assert rc.tinylocate_gpu_info() == ("Simulated \u2713", 12, 1, (1 << 40) + 3)
    assert device.alive() == NOTHING_ALIVE


def test_device_report_replaces_each_invalid_sequence_with_one_replacement_character(rc, device):
    # \xff and \xfe are invalid alone; \xe2\x82 is a truncated sequence.
    device.set_device(name=b"GPU \xff\xfe x \xe2\x82")
    name, *_ = rc.tinylocate_gpu_info()
    assert name == b"GPU \xff\xfe x \xe2\x82".decode("utf-8", "replace")
    assert name == "GPU \ufffd\ufffd x \ufffd"
    assert device.alive() == NOTHING_ALIVE


@pytest.mark.parametrize(
    "function,skip",
    [
        ("cuInit", 0),
        ("cuDeviceGet", 0),
        ("cuDevicePrimaryCtxRetain", 0),
        ("cuDeviceGetAttribute", 0),
        ("cuCtxGetCurrent", 0),
        ("cuCtxSetCurrent", 0),
        ("cuDeviceGetName", 0),
        ("cuDeviceGetAttribute", 1),
        ("cuDeviceGetAttribute", 2),
        ("cuDeviceTotalMem_v2", 0),
    ],
)
def test_device_report_is_none_when_a_driver_call_fails(rc, device, foreign_context, function, skip):
    device.fail(function, skip=skip)
    assert rc.tinylocate_gpu_info() is None
    assert device.alive() == NOTHING_ALIVE
    assert device.current_context() == foreign_context
    assert rc.tinylocate_gpu_info() is not None
    assert device.current_context() == foreign_context


def test_device_report_is_none_without_a_device(rc, device):
    device.set_device(count=0)
    assert rc.tinylocate_gpu_info() is None


@pytest.mark.parametrize("name", ["tinylocate_gpu_info", "tinylocate_gpu_self_test"])
def test_the_gpu_functions_take_no_arguments(rc, name):
    with pytest.raises(TypeError):
        getattr(rc, name)(1)


# ---- A missing or incomplete driver library, in a process of its own ---------

PROBE = textwrap.dedent(
    """
    import shutil, sys
    sys.path.insert(0, sys.argv[1])
    import _rust_core as rc
    for step in sys.argv[2:]:
        if step.startswith("copy="):
            source, target = step[5:].split(",")
            shutil.copyfile(source, target)
            continue
        try:
            print(step, "->", repr(getattr(rc, step)()))
        except BaseException as error:
            print(step, "->", type(error).__name__, str(error))
    """
)


@pytest.fixture
def lone_module(tmp_path):
    """A copy of the installed module with its simulated desktop, and no driver library beside it."""
    import _rust_core

    folder = os.path.dirname(os.path.abspath(_rust_core.__file__))
    shutil.copy(_rust_core.__file__, tmp_path)
    shutil.copy(os.path.join(folder, "libwin32sim.so"), tmp_path)
    return tmp_path


def run_probe(folder, *steps):
    environment = dict(os.environ)
    environment.pop("LD_LIBRARY_PATH", None)
    completed = subprocess.run(
        [sys.executable, "-c", PROBE, str(folder), *steps],
        capture_output=True,
        text=True,
        timeout=60,
        env=environment,
        cwd=folder,
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines(), completed.stderr


def test_a_missing_driver_library_is_an_internal_fault_until_it_is_found(lone_module):
    driver = str(lone_module / LIBRARY_NAME)
    lines, errors = run_probe(
        lone_module,
        "tinylocate_gpu_self_test",
        "tinylocate_gpu_info",
        f"copy={library_path()},{driver}",
        "tinylocate_gpu_self_test",
        "tinylocate_gpu_info",
    )
    missing = "InternalFault loading the CUDA driver library failed (tried libcuda.so.1, libcuda.so)"
    assert lines[0] == "tinylocate_gpu_self_test -> " + missing
    assert lines[1] == "tinylocate_gpu_info -> " + missing
    # Tried again by the next call, which now finds it.
    assert lines[2] == "tinylocate_gpu_self_test -> True"
    assert lines[3] == "tinylocate_gpu_info -> ('CPU device', 8, 6, 8589934592)"
    assert errors.count("loading the CUDA driver library failed") == 2  # the fault reports


def test_a_driver_library_without_an_entry_point_is_an_internal_fault_naming_it(lone_module):
    # Any library without the driver's entry points under the driver's name.
    shutil.copy(lone_module / "libwin32sim.so", lone_module / LIBRARY_NAME)
    lines, _ = run_probe(lone_module, "tinylocate_gpu_self_test", "tinylocate_gpu_info")
    assert lines == [
        "tinylocate_gpu_self_test -> InternalFault the CUDA driver library has no entry point cuInit",
        "tinylocate_gpu_info -> InternalFault the CUDA driver library has no entry point cuInit",
    ]
