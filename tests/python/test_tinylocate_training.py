"""The training program (tools/train/): what it trains is what the engine runs.

A few steps on a tiny synthetic screen set, then export: the module's
detections on the exported file must equal those of the PyTorch network the
file came from (same tolerance and reasoning as test_tinylocate_oracle.py),
and training must be a function of its seed, also across a resume.
"""

import importlib.util
import pathlib
import sys

import numpy as np
import pytest
import torch

import torch_oracle
from test_tinylocate_oracle import TOLERANCE, by_cell
from tinylocate_models import on_new_thread

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tools" / "train"), str(ROOT / "tools" / "screens")]
network = importlib.import_module("network")
train = importlib.import_module("train")
generate = importlib.import_module("generate")

torch.set_num_threads(1)


@pytest.fixture(scope="module")
def tiny_set(tmp_path_factory):
    """Two synthetic layouts (six renderings each) as the whole training set."""
    root = tmp_path_factory.mktemp("synth")
    for part, seeds in (("train", (11, 12)), ("heldout", (generate.HELDOUT_BASE,))):
        (root / part).mkdir()
        for seed in seeds:
            generate.write_layout(root / part, seed)
    return root


def config(tiny_set, seed=5):
    return {**train.DEFAULTS, "seed": seed, "batch": 2, "synthetic": str(tiny_set), "apps": None, "eval_cases": 0,
            "threads": 1, "warmup": 2, "schedule_steps": 10, "checkpoint_every": 1e9}


def trained(tiny_set, folder, steps, seed=5, split=None):
    """A fresh run of `steps` steps; with `split`, stopped after that many
    steps, saved, reloaded and continued."""
    synthetic = train.data.SyntheticSet(tiny_set / "train")
    screens = train.data.training_screens(None)
    state = train.new_state(config(tiny_set, seed), synthetic, screens)
    if split is not None:
        train.run(state, folder, minutes=60, steps=split, quiet=True)
        state = train.load(folder / "last.pt")
        steps -= split
    return train.run(state, folder, minutes=60, steps=steps, quiet=True)


@pytest.fixture(scope="module")
def unbroken(tiny_set, tmp_path_factory):
    return trained(tiny_set, tmp_path_factory.mktemp("unbroken"), 3)


def test_training_is_a_function_of_the_seed_across_a_resume(tiny_set, unbroken, tmp_path):
    split = trained(tiny_set, tmp_path / "split", 3, split=1)
    assert split["step"] == unbroken["step"] == 3
    for key in ("net", "ema"):
        ours, theirs = split[key].state_dict(), unbroken[key].state_dict()
        assert ours.keys() == theirs.keys()
        for name in ours:
            assert torch.equal(ours[name], theirs[name]), f"{key} {name}"
    # The steps changed the weights, and another seed trains another network.
    other = trained(tiny_set, tmp_path / "other", 1, seed=6)
    synthetic = train.data.SyntheticSet(tiny_set / "train")
    start = train.new_state(config(tiny_set), synthetic, train.data.training_screens(None))["net"]
    name = "encoder.stage2.1.expand.0.weight"
    assert not torch.equal(unbroken["net"].state_dict()[name], start.state_dict()[name])
    assert not torch.equal(other["net"].state_dict()[name], start.state_dict()[name])


def search_case(seed=0):
    """A 96 x 64 crop of a synthetic screen and a 24 x 16 block of it."""
    image, _ = generate.widgets.render(generate.widgets.make_layout(seed), 1.0, "light")
    rgb = np.asarray(image)
    search = np.ascontiguousarray(rgb[40:104, 60:156])
    reference = np.ascontiguousarray(search[20:36, 30:54])
    return reference.tobytes(), 24, 16, search.tobytes(), 96, 64


def exported_heads(net, path, arguments):
    """Writes the network as a TLN file, and runs the network itself (its
    weights rounded to binary16, as the file holds them) on the arguments."""
    network.export_tln(net, path)
    net = network.TinyLocateNet()
    network.load_tln(net, path)
    net.eval()
    reference, rw, rh, search, sw, sh = arguments
    to = lambda raw, w, h: network.to_tensor(np.frombuffer(raw, np.uint8).reshape(h, w, 3))
    with torch.no_grad():
        o, b, _ = net([to(reference, rw, rh)], to(search, sw, sh)[None])
    return o[0].numpy(), b[0].numpy()


def test_module_on_the_exported_file_equals_the_trained_network(rc, unbroken, tmp_path):
    arguments = search_case()
    # Every cell: with box extents shrunk (in the network, before export) no
    # box overlaps another, so nothing is suppressed.
    net = unbroken["ema"]
    shrunk = network.TinyLocateNet()
    shrunk.load_state_dict(net.state_dict())
    with torch.no_grad():
        shrunk.box[1].bias -= 8.0
    path = str(tmp_path / "shrunk.tln")
    objectness, boxes = exported_heads(shrunk, path, arguments)
    engine = on_new_thread(rc.tinylocate_infer_all, path, *arguments, 0.0, 1024)
    ours = torch_oracle.decode(objectness, boxes, 0.0, 1024)
    height, width = objectness.shape
    engine_cells, our_cells = by_cell(engine, width, height), by_cell(ours, width, height)
    assert len(engine) == len(ours) == height * width == 96
    assert set(engine_cells) == set(our_cells)
    assert max(abs(a - b) for c in our_cells for a, b in zip(engine_cells[c], our_cells[c])) <= TOLERANCE
    assert np.ptp(objectness) > 100 * TOLERANCE

    # The file as trained: the same best detection.
    path = str(tmp_path / "trained.tln")
    objectness, boxes = exported_heads(net, path, arguments)
    ours = torch_oracle.decode(objectness, boxes, 0.0, 1)
    best = on_new_thread(rc.tinylocate_infer, path, *arguments)
    scores = np.sort(objectness.ravel())
    if scores[-1] - scores[-2] > 100 * TOLERANCE:  # otherwise the best cell is a tie within rounding
        assert np.abs(np.array(best) - np.array(ours[0])).max() <= TOLERANCE
    # The independent oracle reads the same file the same way.
    oracle_objectness, oracle_boxes = torch_oracle.TinyLocate(path).heads(*arguments)
    assert np.abs(oracle_objectness - objectness).max() <= TOLERANCE
    assert np.abs(oracle_boxes - boxes).max() <= TOLERANCE
