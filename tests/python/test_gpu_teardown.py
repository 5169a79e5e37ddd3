"""Where the GPU runtime's teardown happens: never in a thread's exit
destructors or after the process began to exit, always with the right
context current, and with the caller's current context left as it was."""

import os
import subprocess
import sys
import textwrap

import pytest

from cudasim import NOTHING_ALIVE
from tinylocate_models import images, on_new_thread, settled, small_tensors, write_model

WEIGHT_BUFFERS = 2 * 41

# Imports nothing but the module and ctypes, so that under the sanitizer
# stage the process's exit has no interpreter leaks of its own to report.
EXIT_SCRIPT = textwrap.dedent(
    """
    import atexit, ctypes, os, sys, threading
    import _rust_core as rc

    reference = bytes(i % 251 for i in range(3 * 16 * 16))
    search = bytes(i % 241 for i in range(3 * 40 * 24))
    arguments = (sys.argv[1], reference, 16, 16, search, 40, 24)
    workers = [threading.Thread(target=rc.tinylocate_infer, args=arguments) for _ in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(rc.tinylocate_infer(*arguments))
    # The first exit function registered runs last: the device counts every
    # driver call from the interpreter's finalization on.
    device = ctypes.CDLL(os.path.join(os.path.dirname(rc.__file__), "libcuda.so.1"))
    atexit.register(device.cudasim_process_exiting)
    """
)


def test_no_driver_call_at_thread_or_process_exit(tmp_path):
    model = write_model(tmp_path / "small.tln", small_tensors())
    report = tmp_path / "exit-report"
    completed = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT, model],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, CUDASIM_EXIT_REPORT=str(report)),
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.startswith("(")
    counts = {name: int(value) for name, value in (line.split() for line in report.read_text().splitlines())}
    assert counts["calls_after_exit"] == 0
    assert counts["calls_in_thread_exit"] == 0
    # What was left went whole to the operating system: the main thread's
    # runtime, and a worker's whose exit came after the main thread's call.
    assert 1 <= counts["modules_alive"] <= 3
    assert counts["contexts_retained"] == counts["modules_alive"]
    assert counts["buffers_alive"] == WEIGHT_BUFFERS * counts["modules_alive"]


@pytest.mark.parametrize("left_current", ["none", "foreign"])
def test_a_runtime_is_freed_with_its_own_context_whatever_its_thread_left_current(rc, device, tmp_path, left_current):
    model = write_model(tmp_path / "small.tln", small_tensors())
    foreign = device.create_foreign_context()

    def infer_and_leave_another_context():
        found = rc.tinylocate_infer_all(model, *images(), 0.0, 1024)
        device.set_current_context(0 if left_current == "none" else foreign)
        return found

    assert on_new_thread(infer_and_leave_another_context)
    assert settled(device) == NOTHING_ALIVE  # none reclaimed with the context either
    assert device.count("calls_in_thread_exit") == 0


@pytest.mark.parametrize("callers", ["none", "foreign"])
def test_inference_leaves_the_callers_context_current(rc, device, tmp_path, callers):
    model = write_model(tmp_path / "small.tln", small_tensors())
    context = 0 if callers == "none" else device.create_foreign_context()

    def session():
        device.set_current_context(context)
        kept = []
        for call in (
            lambda: rc.tinylocate_infer(model, *images()),
            lambda: rc.tinylocate_gpu_info(),
            lambda: rc.tinylocate_gpu_self_test(),
            lambda: rc.tinylocate_infer(model, *images()),
        ):
            call()
            kept.append(device.current_context() == context)
        return kept

    assert on_new_thread(session) == [True] * 4
