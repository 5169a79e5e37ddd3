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
"""

import numpy as np
import pytest
from PIL import Image

import torch_oracle
from cudasim import CUDASIM
from tinylocate_models import SCREENS, TRAINED_MODEL, images, on_new_thread, small_tensors, tln_writer, write_model

TOLERANCE = 1e-5
torch_oracle.torch.set_num_threads(1)


def by_cell(detections, width, height):
    """Detections keyed by the grid cell their box is centred on."""
    cells = {}
    for d in detections:
        col = round((d[0] + d[2]) / 2 * width - 0.5)
        row = round((d[1] + d[3]) / 2 * height - 0.5)
        cells[(row, col)] = d
    return cells


def seeded(name):
    if name == "small":
        tensors = small_tensors(seed=4)
    else:
        tensors = tln_writer.tinylocate_tensors(seed=int(name[-1]))
    # Box extents of about 0.02 keep every box inside its own cell, so that
    # nothing is suppressed and every cell's outputs come back.
    tensors["box.1.bias"] = (tensors["box.1.bias"].astype(np.float32) - 4).astype(np.float16)
    return tensors


@pytest.mark.parametrize("name", ["small", "default-seed-1", "default-seed-2"])
@pytest.mark.parametrize("image_seed", [0, 1])
def test_every_cell_matches_pytorch_on_seeded_models(rc, tmp_path, name, image_seed):
    path = write_model(tmp_path / "seeded.tln", seeded(name))
    arguments = images(image_seed)
    engine = on_new_thread(rc.tinylocate_infer_all, path, *arguments, 0.0, 1024)
    objectness, boxes = torch_oracle.TinyLocate(path).heads(*arguments)
    oracle = torch_oracle.decode(objectness, boxes, 0.0, 1024)
    height, width = objectness.shape
    ours, theirs = by_cell(engine, width, height), by_cell(oracle, width, height)
    assert len(engine) == len(ours) == len(theirs) == height * width
    assert set(ours) == set(theirs)
    difference = max(abs(a - b) for cell in ours for a, b in zip(ours[cell], theirs[cell]))
    assert difference <= TOLERANCE
    # Random weights collapse the features: the outputs still vary by cell.
    assert np.ptp(objectness) > 100 * TOLERANCE


def screenshot(name):
    return np.asarray(Image.open(SCREENS / name).convert("RGB"))


# (screenshot, crop origin, block inside the 128 x 96 crop: x, y, width, height)
SCREEN_CASES = [
    ("desktop_a.png", (600, 300), (40, 30, 40, 36)),
    ("desktop_c.png", (200, 500), (60, 20, 48, 40)),
    ("desktop_d.png", (900, 100), (10, 50, 36, 36)),
]


@pytest.mark.parametrize("shot, origin, block", SCREEN_CASES, ids=[c[0] for c in SCREEN_CASES])
def test_detections_of_the_trained_model_match_pytorch(rc, shot, origin, block):
    sx, sy = origin
    bx, by, bw, bh = block
    crop = np.ascontiguousarray(screenshot(shot)[sy : sy + 96, sx : sx + 128])
    reference = np.ascontiguousarray(crop[by : by + bh, bx : bx + bw]).tobytes()
    arguments = (reference, bw, bh, crop.tobytes(), 128, 96)
    engine = on_new_thread(rc.tinylocate_infer_all, str(TRAINED_MODEL), *arguments, 0.0, 1024)
    objectness, boxes = torch_oracle.TinyLocate(TRAINED_MODEL).heads(*arguments)
    oracle = torch_oracle.decode(objectness, boxes, 0.0, 1024)
    assert len(engine) == len(oracle) > 1
    assert np.abs(np.array(engine) - np.array(oracle)).max() <= TOLERANCE
    # The ranking is meaningful at this tolerance: the two best scores are far apart.
    assert engine[0][4] - engine[1][4] > 100 * TOLERANCE
    assert on_new_thread(rc.tinylocate_infer, str(TRAINED_MODEL), *arguments) == engine[0]
