"""tinylocate_infer and tinylocate_infer_all on the CPU device: validation,
messages and their order, weight uploads, waits, leaks, failures of every
driver call, and two threads at once.

Every inference runs on a thread of its own (on_new_thread), whose runtime
and weight cache are released when it exits, so each test starts with an
empty device.
"""

import shutil
import threading

import numpy as np
import pytest

from cudasim import NOTHING_ALIVE
from tinylocate_models import settled, images, on_new_thread, small_tensors, write_model

WEIGHT_ENTRIES = 41  # 37 encoder layers and 4 head layers, two buffers each
INVALID = "invalid TinyLocate confidence or result limit"
OUT_OF_MEMORY = 2
DRIVER_OUT_OF_MEMORY = 'CUDA driver error CUDA_ERROR_OUT_OF_MEMORY: "out of memory"'




@pytest.fixture
def model(tmp_path):
    return write_model(tmp_path / "small.tln", small_tensors())


def infer_all(rc, model, confidence=0.0, limit=1024, image_seed=0):
    return rc.tinylocate_infer_all(model, *images(image_seed), confidence, limit)


# ---- validation ------------------------------------------------------------


@pytest.mark.parametrize(
    "confidence, limit, accepted",
    [
        (0.5, 1, True),
        (0.0, 1024, True),
        (1.0, 1, True),
        (-0.0, 1, True),
        (-1e-50, 1, True),  # rounds to -0.0
        (1 + 2**-24, 1, True),  # rounds to 1.0
        (1.0000001, 1, False),  # rounds above 1
        (-1.0, 1, False),
        (float("nan"), 1, False),
        (float("inf"), 1, False),
        (-float("inf"), 1, False),
        (1e300, 1, False),
        (0.5, 0, False),
        (0.5, 1025, False),
    ],
)
def test_confidence_and_limit_are_checked_before_the_model(rc, confidence, limit, accepted):
    with pytest.raises(ValueError) as caught:
        rc.tinylocate_infer_all("/nonexistent/model.tln", b"", 1, 1, b"", 1, 1, confidence, limit)
    # An accepted pair gets as far as the model file, which is missing.
    assert (caught.value.args[0] != INVALID) == accepted
    assert caught.value.args == ((caught.value.args[0]),)


def test_conversion_errors_come_before_validation(rc):
    with pytest.raises(OverflowError):
        rc.tinylocate_infer_all("m.tln", b"", 1, 1, b"", 1, 1, 0.5, -1)
    with pytest.raises(TypeError, match="^argument 'confidence': "):
        rc.tinylocate_infer_all("m.tln", b"", 1, 1, b"", 1, 1, "0.5")
    with pytest.raises(TypeError, match="^argument 'reference_rgb': 'bytearray' object cannot be converted to 'PyBytes'$"):
        rc.tinylocate_infer("m.tln", bytearray(3), 1, 1, b"", 1, 1)
    with pytest.raises(TypeError, match="^argument 'limit': "):
        rc.tinylocate_infer_all("m.tln", b"", 1, 1, b"", 1, 1, 0.5, None)


def test_default_limit_is_128(rc, device, tmp_path):
    # A 104 x 88 search image has a 13 x 11 grid of 143 cells; with
    # zero-sized boxes nothing is suppressed and every cell is a detection.
    tensors = small_tensors()
    tensors["box.1.bias"] = np.full(4, -100, np.float16)  # zero-sized boxes never overlap
    path = write_model(tmp_path / "points.tln", tensors)
    reference, rw, rh, _, _, _ = images()
    search = bytes(3 * 104 * 88)
    found = on_new_thread(rc.tinylocate_infer_all, path, reference, rw, rh, search, 104, 88, 0.0)
    assert len(found) == 128
    assert len(on_new_thread(rc.tinylocate_infer_all, path, reference, rw, rh, search, 104, 88, 0.0, 1024)) == 143


# ---- results ---------------------------------------------------------------


def test_infer_is_the_first_of_infer_all_with_confidence_zero_and_limit_one(rc, device, model):
    for seed in range(3):
        best = on_new_thread(rc.tinylocate_infer, model, *images(seed))
        assert on_new_thread(infer_all, rc, model, 0.0, 1, seed) == [best]
        assert isinstance(best, tuple) and len(best) == 5 and all(type(v) is float for v in best)
        x0, y0, x1, y1, score = best
        assert 0 <= x0 <= x1 <= 1 and 0 <= y0 <= y1 <= 1 and 0 <= score <= 1


def test_a_confidence_above_every_score_gives_nothing_but_infer_still_answers(rc, device, model):
    everything = on_new_thread(infer_all, rc, model)
    top = everything[0][4]
    assert top < 1.0
    assert on_new_thread(infer_all, rc, model, float(np.nextafter(np.float32(top), np.float32(2)))) == []
    assert on_new_thread(infer_all, rc, model, 1.0) == []
    assert on_new_thread(infer_all, rc, model, top)[0] == everything[0]  # a score equal to the confidence counts
    assert on_new_thread(rc.tinylocate_infer, model, *images()) == everything[0]


def test_results_are_ranked_limited_and_do_not_overlap(rc, device, model):
    everything = on_new_thread(infer_all, rc, model)
    scores = [d[4] for d in everything]
    assert scores == sorted(scores, reverse=True)
    for limit in (1, 2, len(everything), 1024):
        assert on_new_thread(infer_all, rc, model, 0.0, limit) == everything[:limit]


# ---- weight uploads, waits and leaks ------------------------------------------


def uploads_and_waits(device):
    return {
        "uploads": device.count("cuMemcpyHtoDAsync_v2"),
        "waits": device.count("host_waits"),
        "synchronisations": device.count("cuStreamSynchronize") + device.count("cuMemFree_v2"),
    }


def test_weights_are_uploaded_once_per_content_and_only_the_read_backs_wait(rc, device, model, tmp_path):
    other = write_model(tmp_path / "other.tln", small_tensors(seed=9))
    copy = str(tmp_path / "copy.tln")
    shutil.copyfile(model, copy)  # the same bytes: the same content hash

    def session():
        steps = []
        for path in (model, model, other, model, copy, other):
            device.reset()
            result = infer_all(rc, path)
            steps.append((uploads_and_waits(device), device.count("buffers_alive")))
            assert result
        return steps

    first = {"uploads": 2 * WEIGHT_ENTRIES + 2, "waits": 2, "synchronisations": 1}
    again = {"uploads": 2, "waits": 2, "synchronisations": 1}
    one, two = 2 * WEIGHT_ENTRIES, 4 * WEIGHT_ENTRIES  # buffers of one and of two models' weights
    assert on_new_thread(session) == [(first, one), (again, one), (first, two), (again, two), (again, two), (again, two)]
    assert settled(device) == NOTHING_ALIVE  # the thread's runtime went with it


# (memory pools, copies to the host return before their data lands, host waits)
WAIT_CASES = [
    (1, False, 2),  # the two read-backs; the explicit wait after them finds nothing left
    (0, False, 2),  # without stream-ordered frees too: dropped buffers go after the read-backs
    (1, True, 1),  # the read-backs return at once; the explicit wait is the one
    (0, True, 1),
]


@pytest.mark.parametrize("memory_pools, late_copies, waits", WAIT_CASES)
def test_an_inference_waits_as_often_without_memory_pools_as_with_them(
    rc, device, model, memory_pools, late_copies, waits
):
    def session():
        steps = []
        for _ in range(2):
            device.reset()
            device.set_device(memory_pools=memory_pools)
            device.set_pageable_copies_async(late_copies)
            result = infer_all(rc, model)
            counts = ("host_waits", "cuStreamSynchronize", "buffers_alive")
            steps.append((result, *(device.count(name) for name in counts)))
        return steps

    steps = on_new_thread(session)
    assert [step[1:] for step in steps] == [(waits, 1, 2 * WEIGHT_ENTRIES)] * 2
    # Exact results whichever way the read-backs complete.
    assert steps[0][0] == steps[1][0] == on_new_thread(infer_all, rc, model)
    assert device.count("kernel_faults") == 0
    assert settled(device) == NOTHING_ALIVE


# (memory pools, late copies, failing call, good calls before it): calls that
# end with work still enqueued that reads buffers they dropped, or with a
# read-back still to land in host memory.
EARLY_END_CASES = [
    (0, False, "cuLaunchKernel", 40),
    (0, True, "cuMemcpyDtoHAsync_v2", 1),
    (1, True, "cuMemcpyDtoHAsync_v2", 1),
    (1, True, "cuStreamSynchronize", 0),
]


@pytest.mark.parametrize("memory_pools, late_copies, function, skip", EARLY_END_CASES)
def test_a_call_that_ends_early_frees_what_it_dropped_once_the_stream_is_done(
    rc, device, model, memory_pools, late_copies, function, skip
):
    expected = on_new_thread(infer_all, rc, model)
    settled(device)
    device.reset()

    def session():
        device.set_device(memory_pools=memory_pools)
        device.set_pageable_copies_async(late_copies)
        assert infer_all(rc, model) == expected  # weights cached; the failing call uploads none
        device.fail(function, OUT_OF_MEMORY, skip=skip)
        with pytest.raises(OSError) as caught:
            infer_all(rc, model)
        left = device.count("buffers_alive")
        return caught.value.args, left, infer_all(rc, model)

    message, left, after = on_new_thread(session)
    assert message == (DRIVER_OUT_OF_MEMORY,)
    assert left == 2 * WEIGHT_ENTRIES
    assert after == expected
    assert device.count("kernel_faults") == 0
    assert settled(device) == NOTHING_ALIVE


def test_repeated_calls_give_identical_results(rc, device, model):
    def twice():
        return infer_all(rc, model), infer_all(rc, model)

    a, b = on_new_thread(twice)
    assert a == b


@pytest.mark.parametrize("stages, adds", [((32, 64, 96), 4), ((16, 64, 96), 3), ((32, 48, 96), 2)])
def test_residuals_follow_the_block_table(rc, device, tmp_path, stages, adds):
    # Blocks 2, 4, 5 and 7 keep the grid; each adds its input back only if
    # that input already has the block's nominal width (32, 64, 64, 96).
    path = write_model(tmp_path / "m.tln", small_tensors(stage_channels=stages))
    on_new_thread(infer_all, rc, path)
    assert device.count("launch:tln_add") == 2 * adds  # reference and search


# ---- messages and their order ----------------------------------------------------


def launches(device):
    names = ["tln_conv2d", "tln_add", "tln_channel_mean", "tln_channel_multiply", "tln_l2_normalize"]
    return {name: device.count("launch:" + name) for name in names + ["tln_fuse_correlation"]}


def raises_os_error(function, *args):
    with pytest.raises(OSError) as caught:
        on_new_thread(function, *args)
    assert type(caught.value) is OSError and len(caught.value.args) == 1
    assert caught.value.errno is None
    return caught.value.args[0]


def test_short_reference_is_refused_before_anything_runs(rc, device, model, tmp_path):
    reference, rw, rh, search, sw, sh = images()
    broken = small_tensors()
    del broken["encoder.stem.0.weight"]
    broken_path = write_model(tmp_path / "broken.tln", broken)
    for path in (model, broken_path):  # the image comes before the network
        for short_search in (search, search[:-1]):
            message = raises_os_error(rc.tinylocate_infer, path, reference[:-1], rw, rh, short_search, sw, sh)
            assert message == "short RGB input"
    assert sum(launches(device).values()) == 0
    assert device.count("cuMemAllocAsync") == 0


def test_short_search_is_refused_after_the_reference_is_encoded(rc, device, model, tmp_path):
    reference, rw, rh, search, sw, sh = images()
    message = raises_os_error(rc.tinylocate_infer, model, reference + b"extra", rw, rh, search[:-1], sw, sh)
    assert message == "short RGB input"
    encoded_once = launches(device)
    assert encoded_once["tln_l2_normalize"] == 1  # the reference's features, not yet its mean
    assert encoded_once["tln_fuse_correlation"] == 0
    assert encoded_once["tln_conv2d"] == 37

    # A tensor the reference needs is reported before the short search image.
    broken = small_tensors()
    del broken["encoder.stage3.1.attention.expand.bias"]
    path = write_model(tmp_path / "broken.tln", broken)
    message = raises_os_error(rc.tinylocate_infer, path, reference, rw, rh, search[:-1], sw, sh)
    assert message == "missing TLN tensor encoder.stage3.1.attention.expand.bias"
    assert settled(device) == NOTHING_ALIVE


def reshape(name, *dims):
    def change(tensors):
        tensors[name] = np.resize(tensors[name], dims).astype(np.float16)

    return change


def drop(name):
    def change(tensors):
        del tensors[name]

    return change


def replace_layer(prefix, norm, out_channels, in_channels, k=1):
    """Gives conv `prefix` (and its norm) another output width."""

    def change(tensors):
        tensors[prefix + ".weight"] = np.full((out_channels, in_channels, k, k), 0.1, np.float16)
        for field in ("weight", "bias", "running_mean", "running_var"):
            tensors[f"{norm}.{field}"] = np.ones(out_channels, np.float16)

    return change


# (what breaks, the message). Layer shapes of the small model: stem 4 x 3 x 3 x 3;
# encoder.stage1.0 expands 4 -> 4, projects to 32; stage1.1 works on 32.
BROKEN_MODELS = [
    (drop("encoder.stem.1.running_var"), "missing TLN tensor encoder.stem.1.running_var"),
    (drop("objectness.1.bias"), "missing TLN tensor objectness.1.bias"),
    (drop("encoder.project.weight"), "missing TLN tensor encoder.project.weight"),
    (reshape("encoder.stem.0.weight", 4, 3, 9), "convolution weight must be rank four"),
    (reshape("encoder.stem.0.weight", 4, 27), "convolution weight must be rank four"),
    (reshape("encoder.stem.0.weight", 4, 3, 3, 3, 1), "convolution weight must be rank four"),
    (reshape("encoder.stage1.1.project.1.running_var", 33), "batch-normalization tensor shape mismatch"),
    (reshape("encoder.stem.1.weight", 3), "batch-normalization tensor shape mismatch"),
    # stage1.1 keeps the grid and gets 32 channels, its nominal width: the
    # residual needs a 32-channel projection.
    (replace_layer("encoder.stage1.1.project.0", "encoder.stage1.1.project.1", 16, 32), "residual tensor shape mismatch"),
    (
        reshape("encoder.stage1.0.expand.0.weight", 4, 3, 1, 1),
        "TinyLocate layer encoder.stage1.0.expand.0: weight holds 12 values where 4 x 4 x 1 x 1 are needed",
    ),
    (
        replace_layer("encoder.stage1.0.depthwise.0", "encoder.stage1.0.depthwise.1", 2, 1, 3),
        "TinyLocate layer encoder.stage1.0.depthwise.0: 4 input and 2 output channels do not split into 4 groups",
    ),
    (
        reshape("encoder.stage1.0.attention.reduce.bias", 2),
        "TinyLocate layer encoder.stage1.0.attention.reduce: bias holds 2 values where 1 are needed",
    ),
    (
        reshape("encoder.stage1.0.attention.expand.weight", 4, 2, 1, 1),
        "TinyLocate layer encoder.stage1.0.attention.expand: weight holds 8 values where 4 x 1 x 1 x 1 are needed",
    ),
    (
        reshape("encoder.stage1.0.attention.reduce.weight", 1, 4, 2, 2),
        "TinyLocate layer encoder.stage1.0.attention: attention of 4 x 2 x 2 values cannot scale 4 channels",
    ),
    (
        reshape("objectness.1.weight", 2, 8, 1, 1),
        "TinyLocate layer objectness.1: bias holds 1 values where 2 are needed",
    ),
    (
        lambda t: t.update({"box.1.weight": np.ones((2, 8, 1, 1), np.float16), "box.1.bias": np.ones(2, np.float16)}),
        "TinyLocate box head gives 2 channels where 4 are needed",
    ),
    (
        lambda t: t.update({"objectness.1.weight": np.ones((1, 8, 2, 2), np.float16)}),
        "TinyLocate objectness head gives 1 x 4 x 6 values where 1 x 3 x 5 are needed",
    ),
]


@pytest.mark.parametrize("change, message", BROKEN_MODELS, ids=[m for _, m in BROKEN_MODELS])
def test_broken_models_are_refused_with_their_message(rc, device, tmp_path, change, message):
    tensors = small_tensors()
    change(tensors)
    path = write_model(tmp_path / "broken.tln", tensors)

    def twice():
        outcomes = []
        for _ in range(2):
            with pytest.raises(OSError) as caught:
                infer_all(rc, path)
            outcomes.append((caught.value.args, device.count("buffers_alive") % 2))
        return outcomes

    # The same refusal again on the same runtime, with only weight pairs left.
    assert on_new_thread(twice) == [((message,), 0), ((message,), 0)]
    assert device.count("kernel_faults") == 0
    assert settled(device) == NOTHING_ALIVE


def poison(name, index, value):
    def change(tensors):
        tensors[name] = tensors[name].astype(np.float16)
        tensors[name].flat[index] = value

    return change


# Models that would make every feature NaN (and so NaN scores that pass any
# confidence), or make the device allocate for a layer that a later one
# refuses, with the reference image each is tried on and the refusal.
HOSTILE_MODELS = [
    (poison("encoder.stage2.1.expand.0.weight", 7, np.nan), None,
     "TinyLocate tensor encoder.stage2.1.expand.0.weight holds values that are not finite"),
    (poison("encoder.stem.0.weight", 0, np.inf), None,
     "TinyLocate tensor encoder.stem.0.weight holds values that are not finite"),
    (poison("encoder.project.weight", 100, -np.inf), None,
     "TinyLocate tensor encoder.project.weight holds values that are not finite"),
    (poison("objectness.1.bias", 0, np.nan), None, "TinyLocate tensor objectness.1.bias holds values that are not finite"),
    (poison("encoder.stage1.0.depthwise.1.running_var", 2, np.nan), None,
     "TinyLocate tensor encoder.stage1.0.depthwise.1.running_var holds values that are not finite"),
    (poison("encoder.stage3.1.project.1.running_var", 5, -0.25), None,
     "TinyLocate tensor encoder.stage3.1.project.1.running_var holds a negative variance"),
    # A 230 KB model: a stem of 4096 channels would take 3.8 GB on a 1280 x 720 reference.
    (replace_layer("encoder.stem.0", "encoder.stem.1", 4096, 3, 3), (1280, 720),
     "TinyLocate layer encoder.stage1.0.expand.0: weight holds 16 values where 4 x 4096 x 1 x 1 are needed"),
    # The heads read 16 features and the correlation channel: 17.
    (reshape("encoder.project.weight", 32, 96, 1, 1), None,
     "TinyLocate layer objectness.0.0: weight holds 1224 values where 8 x 33 x 3 x 3 are needed"),
    (lambda t: t.update({"encoder.stage1.0.attention.expand.weight": np.ones((2, 1, 1, 1), np.float16),
                         "encoder.stage1.0.attention.expand.bias": np.ones(2, np.float16)}), None,
     "TinyLocate layer encoder.stage1.0.attention: attention of 2 channels cannot scale 4 channels"),
]


@pytest.mark.parametrize("change, reference_size, message", HOSTILE_MODELS, ids=[m for _, _, m in HOSTILE_MODELS])
def test_hostile_models_are_refused_before_anything_is_allocated(rc, device, tmp_path, change, reference_size, message):
    tensors = small_tensors()
    change(tensors)
    path = write_model(tmp_path / "hostile.tln", tensors)
    reference, rw, rh, search, sw, sh = images()
    if reference_size is not None:
        rw, rh = reference_size
        reference = bytes(3 * rw * rh)
    assert raises_os_error(rc.tinylocate_infer, path, reference, rw, rh, search, sw, sh) == message
    assert device.count("cuMemAllocAsync") == 0
    assert device.count("bytes_to_device") == 0
    assert sum(launches(device).values()) == 0
    assert settled(device) == NOTHING_ALIVE


def test_a_projection_weight_of_rank_two_is_a_one_by_one_convolution(rc, device, tmp_path):
    tensors = small_tensors()
    flat = small_tensors()
    flat["encoder.project.weight"] = flat["encoder.project.weight"].reshape(16, 96)
    a = on_new_thread(infer_all, rc, write_model(tmp_path / "a.tln", tensors))
    b = on_new_thread(infer_all, rc, write_model(tmp_path / "b.tln", flat))
    assert a == b


def test_model_failures_are_value_errors_and_device_failures_os_errors(rc, device, model, tmp_path):
    truncated = tmp_path / "truncated.tln"
    truncated.write_bytes(open(model, "rb").read()[:100])
    for path, expected in [(str(tmp_path / "missing.tln"), "(os error 2)"), (str(truncated), "truncated TLN model")]:
        for call in (rc.tinylocate_infer, lambda *a: infer_all(rc, a[0])):
            with pytest.raises(ValueError) as caught:
                call(path, *images())
            assert type(caught.value) is ValueError and caught.value.args[0].endswith(expected)
    device.fail("cuInit", 100)  # CUDA_ERROR_NO_DEVICE
    message = raises_os_error(rc.tinylocate_infer, model, *images())
    assert message.startswith("CUDA driver error CUDA_ERROR_NO_DEVICE: ")
    assert on_new_thread(rc.tinylocate_infer, model, *images())  # tried again from the start


def test_zero_sized_images_reach_the_driver_and_leak_nothing(rc, device, model):
    reference, rw, rh, search, sw, sh = images()
    for size in [(0, rh), (rw, 0)]:
        message = raises_os_error(rc.tinylocate_infer, model, reference, *size, search, sw, sh)
        # The CPU device refuses a zero-sized allocation as real drivers do;
        # one that took it would meet the stem's refusal of an empty input.
        assert message == 'CUDA driver error CUDA_ERROR_INVALID_VALUE: "invalid argument"'
    assert sum(launches(device).values()) == 0
    assert settled(device) == NOTHING_ALIVE


def test_image_sizes_the_kernels_cannot_index_are_refused_before_allocating(rc, device, model):
    reference, rw, rh, search, sw, sh = images()
    message = raises_os_error(rc.tinylocate_infer, model, reference, 2**32, 2**32, search, sw, sh)
    assert message == "RGB image dimensions overflow: 4294967296 x 4294967296 pixels"
    assert device.count("cuMemAllocAsync") == 0


def test_two_threads_at_once_each_get_a_runtime_and_their_own_results(rc, device, model):
    # Two threads at once, each with a runtime of its own, get the results
    # each gets alone.
    alone = [on_new_thread(infer_all, rc, model, 0.0, 1024, seed) for seed in (1, 2)]
    device.reset()
    barrier = threading.Barrier(2)
    results = {}

    def worker(seed):
        barrier.wait()
        results[seed] = [infer_all(rc, model, 0.0, 1024, seed) for _ in range(3)]

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {1: [alone[0]] * 3, 2: [alone[1]] * 3}
    assert device.count("cuModuleLoadData") == 2
    assert device.count("cuMemcpyHtoDAsync_v2") == 2 * (2 * WEIGHT_ENTRIES + 2) + 4 * 2
    assert settled(device) == NOTHING_ALIVE
