"""The demo's scale-tolerant step on the simulated desktop: each changed
block is missed by exact matching and found by the scale-tolerant locator
(the inverted one only with inverted placements), and what it prints and
draws follows what the calls returned."""

import importlib.util
import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
from picture import KINDS, Picture  # noqa: E402


def step(name):
    found = importlib.util.spec_from_file_location(name, ROOT / "examples" / "steps" / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_scaled_step_finds_what_exact_matching_misses(sim, rc, capsys):
    step("s20_locate").paint_desktop(sim)
    scaled = step("s57_scaled")
    picture = Picture()
    scaled.run(rc, sim, picture)
    lines = iter(capsys.readouterr().out.splitlines())

    expected_shapes = []
    for _, block, change, factor in scaled.CASES:
        bx, by, bw, bh = block
        rw, rh = (round(bw * factor), round(bh * factor)) if change == "scale" else (bw, bh)
        assert next(lines).startswith(f"reference: the {bw}x{bh} block at ({bx}, {by}) ")
        assert not next(lines).endswith(": the block"), "exact matching should miss the changed block"
        if change == "invert":
            assert "allow_inverted=False) -> " in (line := next(lines)) and "the block" not in line, line
        found = next(lines)
        scale = math.sqrt(bw * bh / (rw * rh))
        assert f") -> ({bx}, {by}, {bw}, {bh}, " in found and f", {scale:.3f}): the block, " in found, found
        expected_shapes += [(block, "exact_miss"), (block, "scaled")]
        if change == "invert":
            expected_shapes.append((block, "scaled_reference"))
    assert next(lines, None) is None

    drawn = [(where[:4] if shape == "box" else where[1], kind) for shape, where, _, kind, _ in picture.shapes]
    assert drawn == expected_shapes
    assert {kind for _, kind in drawn} <= set(KINDS)
