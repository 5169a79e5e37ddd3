"""Small TinyLocate models and images for the inference tests.

Models come from tools/tln_writer.py with seeded random weights; they are
cheap enough for the CPU device to run hundreds of inferences.
"""

import importlib.util
import pathlib
import threading
import time

import numpy as np

_WRITER = pathlib.Path(__file__).resolve().parents[2] / "tools" / "tln_writer.py"
_spec = importlib.util.spec_from_file_location("tln_writer", _WRITER)
tln_writer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tln_writer)

DATA = pathlib.Path(__file__).resolve().parents[2] / "data"
TRAINED_MODEL = DATA / "models" / "tinylocate_ui.tln"
SCREENS = DATA / "screens"

# Stages of 32, 64 and 96 channels, the nominal widths: the stride-1 blocks
# after the first of each stage add their input back.
SMALL = dict(stem_channels=4, stage_channels=(32, 64, 96), expand_ratio=1, feature_channels=16, head_channels=8)

# 16 x 16 reference (a 2 x 2 feature grid), 40 x 24 search image (5 x 3).
REFERENCE_SIZE = (16, 16)
SEARCH_SIZE = (40, 24)


def small_tensors(seed=3, **changes):
    return tln_writer.tinylocate_tensors(seed=seed, **{**SMALL, **changes})


def write_model(path, tensors):
    tln_writer.write_tln(path, tensors)
    return str(path)


def random_rgb(width, height, seed):
    return np.random.default_rng(seed).integers(0, 256, 3 * width * height, dtype=np.uint8).tobytes()


def images(seed=0):
    """(reference, width, height, search, width, height) for the small models."""
    (rw, rh), (sw, sh) = REFERENCE_SIZE, SEARCH_SIZE
    return random_rgb(rw, rh, seed), rw, rh, random_rgb(sw, sh, seed + 100), sw, sh


def on_new_thread(function, *args, **kwargs):
    """Runs function on a thread of its own, so that it gets a runtime of its
    own that is gone when the thread has exited. Returns its result or
    raises its exception."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function(*args, **kwargs)
        except BaseException as error:  # handed to the caller
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def settled(device, timeout=5.0):
    """What is left on the device once the runtimes of threads that have
    exited are freed. A thread's exit lists its runtime, and the next GPU
    call (here the device report) frees what is listed; Python's join
    returns before the operating-system thread has run its exit
    destructors, so this calls again until they have."""
    import _rust_core

    deadline = time.monotonic() + timeout
    live = ("buffers_alive", "modules_alive", "contexts_retained")
    while True:
        _rust_core.tinylocate_gpu_info()
        if not any(device.count(name) for name in live) or time.monotonic() >= deadline:
            return device.alive()
        time.sleep(0.01)
