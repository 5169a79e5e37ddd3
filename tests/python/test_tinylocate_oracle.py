"""The engine on the CPU device against an independent PyTorch forward pass
(torch_oracle.py) of the same TLN file.

Tolerance: 1e-5, absolute, on every score and box edge (all in 0..1).
The CPU device runs each kernel in binary32 with correctly rounded
exponentials, reciprocals and square roots where a GPU uses its approximate
instructions, and accumulates with fused multiply-adds in the kernels'
fixed order; PyTorch accumulates in its own blocked order and applies batch
normalisation unfolded. The two differ by rounding alone: a few units of
2^-24 per layer, which the unit-length normalisation of the features keeps
from growing. Measured over the cases below the largest difference was
5.4e-7 (9 units in the last place of 1.0). A real fault (a wrong
activation, a missing residual, an unfolded or misfolded normalisation, a
transposed weight) moves outputs by 1e-3 or more.

Only continuous values are compared exactly this way. Ranking and
suppression are discontinuous: two scores within rounding of each other may
trade places, and a box whose overlap with a kept one is within rounding of
0.45 may be kept by one side and suppressed by the other (PyTorch's kernels
differ between instruction sets and thread counts). So every cell is
compared before ranking, and a ranked list is checked to be what greedy
suppression over the oracle's cells can give when near ties fall either way
(torch_oracle.assert_detections_agree). The last tests break the engine's
model or the oracle's network on purpose and show that both comparisons
fail.
"""

import numpy as np
import pytest
from PIL import Image

import torch_oracle
from tinylocate_models import SCREENS, TRAINED_MODEL, images, on_new_thread, small_tensors, tln_writer, write_model

TOLERANCE = 1e-5


def by_cell(detections, width, height):
    """Detections keyed by the grid cell their box is centred on."""
    cells = {}
    for d in detections:
        col = round((d[0] + d[2]) / 2 * width - 0.5)
        row = round((d[1] + d[3]) / 2 * height - 0.5)
        cells[(row, col)] = d
    return cells


def every_cell(tensors):
    """The model with box extents of about 0.02 or less, which keeps every
    box inside its own cell, so that nothing is suppressed and every cell's
    outputs come back from the engine."""
    tensors = dict(tensors)
    tensors["box.1.bias"] = (tensors["box.1.bias"].astype(np.float32) - 8).astype(np.float16)
    return tensors


def seeded(name):
    if name == "small":
        return small_tensors(seed=4)
    return tln_writer.tinylocate_tensors(seed=int(name[-1]))


def screenshot(name):
    return np.asarray(Image.open(SCREENS / name).convert("RGB"))


# (screenshot, crop origin, block inside the 128 x 96 crop: x, y, width, height)
SCREEN_CASES = [
    ("desktop_a.png", (600, 300), (40, 30, 40, 36)),
    ("desktop_c.png", (200, 500), (60, 20, 48, 40)),
    ("desktop_d.png", (900, 100), (10, 50, 36, 36)),
]


def screen_arguments(shot, origin, block):
    sx, sy = origin
    bx, by, bw, bh = block
    crop = np.ascontiguousarray(screenshot(shot)[sy : sy + 96, sx : sx + 128])
    reference = np.ascontiguousarray(crop[by : by + bh, bx : bx + bw]).tobytes()
    return (reference, bw, bh, crop.tobytes(), 128, 96)


def trained_tensors():
    """The trained model's tensors as the half-precision arrays of its file."""
    return {name: t.numpy().astype(np.float16) for name, t in torch_oracle.read_tln(TRAINED_MODEL).items()}


def assert_every_cell_agrees(engine, objectness, boxes):
    height, width = objectness.shape
    oracle = torch_oracle.decode(objectness, boxes, 0.0, 1024)
    ours, theirs = by_cell(engine, width, height), by_cell(oracle, width, height)
    assert len(engine) == len(ours) == len(theirs) == height * width
    assert set(ours) == set(theirs)
    difference = max(abs(a - b) for cell in ours for a, b in zip(ours[cell], theirs[cell]))
    assert difference <= TOLERANCE


EVERY_CELL_CASES = [(name, seed) for name in ("small", "default-seed-1", "default-seed-2") for seed in (0, 1)] + [
    ("trained", case) for case in SCREEN_CASES
]


@pytest.mark.parametrize("name, inputs", EVERY_CELL_CASES, ids=[f"{n}-{i if n != 'trained' else i[0]}" for n, i in EVERY_CELL_CASES])
def test_every_cell_matches_pytorch(rc, tmp_path, name, inputs):
    if name == "trained":
        tensors, arguments = trained_tensors(), screen_arguments(*inputs)
    else:
        tensors, arguments = seeded(name), images(inputs)
    path = write_model(tmp_path / "every_cell.tln", every_cell(tensors))
    engine = on_new_thread(rc.tinylocate_infer_all, path, *arguments, 0.0, 1024)
    objectness, boxes = torch_oracle.TinyLocate(path).heads(*arguments)
    assert_every_cell_agrees(engine, objectness, boxes)
    # Random weights collapse the features: the outputs still vary by cell.
    assert np.ptp(objectness) > 100 * TOLERANCE


@pytest.mark.parametrize("shot, origin, block", SCREEN_CASES, ids=[c[0] for c in SCREEN_CASES])
def test_detections_of_the_trained_model_match_pytorch(rc, shot, origin, block):
    arguments = screen_arguments(shot, origin, block)
    engine = on_new_thread(rc.tinylocate_infer_all, str(TRAINED_MODEL), *arguments, 0.0, 1024)
    objectness, boxes = torch_oracle.TinyLocate(TRAINED_MODEL).heads(*arguments)
    assert len(engine) > 1
    torch_oracle.assert_detections_agree(engine, objectness, boxes, 0.0, 1024, TOLERANCE)
    # A threshold and a limit cut the same ranked list.
    cut = on_new_thread(rc.tinylocate_infer_all, str(TRAINED_MODEL), *arguments, engine[2][4], 2)
    assert cut == engine[:2]
    torch_oracle.assert_detections_agree(cut, objectness, boxes, engine[2][4], 2, TOLERANCE)
    # The ranking is meaningful at this tolerance: the two best scores are far apart.
    assert engine[0][4] - engine[1][4] > 100 * TOLERANCE
    assert on_new_thread(rc.tinylocate_infer, str(TRAINED_MODEL), *arguments) == engine[0]


# Faults a port of the network could have, made on one side only: in the
# model file the engine reads, or in the oracle's network.
def _transposed_stem(tensors):
    tensors["encoder.stem.0.weight"] = np.ascontiguousarray(np.swapaxes(tensors["encoder.stem.0.weight"], -1, -2))


def _misfolded_normalisation(tensors):
    # Variance used where its square root belongs.
    variance = tensors["encoder.stage2.1.project.1.running_var"].astype(np.float32)
    tensors["encoder.stage2.1.project.1.running_var"] = np.sqrt(variance).astype(np.float16)


MODEL_FAULTS = {"transposed stem kernel": _transposed_stem, "misfolded normalisation": _misfolded_normalisation}

ORACLE_FAULTS = {
    "ReLU for hard-swish": lambda mp: mp.setattr(torch_oracle.F, "hardswish", torch_oracle.F.relu),
    "no residual": lambda mp: mp.setattr(
        torch_oracle, "BLOCKS", tuple((prefix, stride, -1) for prefix, stride, _ in torch_oracle.BLOCKS)
    ),
}


@pytest.mark.parametrize("fault", [*MODEL_FAULTS, *ORACLE_FAULTS])
def test_a_broken_network_fails_both_comparisons(rc, tmp_path, monkeypatch, fault):
    arguments = screen_arguments(*SCREEN_CASES[0])
    engine_tensors = trained_tensors()
    if fault in MODEL_FAULTS:
        MODEL_FAULTS[fault](engine_tensors)
    engine_model = write_model(tmp_path / "engine.tln", engine_tensors)
    engine_every_cell = write_model(tmp_path / "engine_cells.tln", every_cell(engine_tensors))
    oracle_model = TRAINED_MODEL
    oracle_every_cell = write_model(tmp_path / "oracle_cells.tln", every_cell(trained_tensors()))

    ranked = on_new_thread(rc.tinylocate_infer_all, engine_model, *arguments, 0.0, 1024)
    cells = on_new_thread(rc.tinylocate_infer_all, engine_every_cell, *arguments, 0.0, 1024)
    if fault in ORACLE_FAULTS:
        ORACLE_FAULTS[fault](monkeypatch)
    with pytest.raises(AssertionError):
        torch_oracle.assert_detections_agree(ranked, *torch_oracle.TinyLocate(oracle_model).heads(*arguments))
    with pytest.raises(AssertionError):
        assert_every_cell_agrees(cells, *torch_oracle.TinyLocate(oracle_every_cell).heads(*arguments))
