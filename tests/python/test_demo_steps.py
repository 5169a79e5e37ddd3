"""The demo's scale-tolerant step on the simulated desktop: each changed
block is missed by exact matching and found by the scale-tolerant locator
(the inverted one only with inverted placements), a button the screen does
not show is answered None, locate_all finds a button and its copies at two
scales, the screen is left as it was, and what the step prints and draws
follows what the calls returned."""

import importlib.util
import math
import pathlib
import re
import sys

import numpy as np
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
from picture import KINDS, Picture  # noqa: E402


def step(name):
    found = importlib.util.spec_from_file_location(name, ROOT / "examples" / "steps" / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def run_scaled_step(sim, rc, capsys):
    """Runs s57 on desktop_a.png: the step, its printed lines, its picture
    and the screen captured before it ran."""
    step("s20_locate").paint_desktop(sim)
    scaled = step("s57_scaled")
    picture = Picture()
    before = rc.capture_screen_gdi()
    scaled.run(rc, sim, picture)
    return scaled, capsys.readouterr().out.splitlines(), picture, before


def drawn_shapes(picture):
    return [(where[:4] if shape == "box" else where[1], kind) for shape, where, _, kind, _ in picture.shapes]


def best_correlation(screen, needle):
    """The highest correlation of `needle` with any window of its size on
    `screen` (grey arrays); windows without contrast count 0."""
    s, t = screen.astype(np.float64), needle.astype(np.float64)
    h, w = t.shape
    t -= t.mean()
    size = s.shape
    products = np.fft.irfft2(np.fft.rfft2(s, size) * np.fft.rfft2(t[::-1, ::-1], size), size)[h - 1 :, w - 1 :]

    def window_sums(a):
        c = np.pad(a, ((1, 0), (1, 0))).cumsum(0).cumsum(1)
        return c[h:, w:] - c[:-h, w:] - c[h:, :-w] + c[:-h, :-w]

    spread = window_sums(s * s) - window_sums(s) ** 2 / (h * w)
    flat = spread < 1.0
    correlation = products / np.sqrt(np.where(flat, 1.0, spread) * (t * t).sum())
    return float(np.where(flat, 0.0, correlation).max())


def test_scaled_step_finds_what_exact_matching_misses(sim, rc, capsys):
    scaled, out, picture, _ = run_scaled_step(sim, rc, capsys)
    lines = iter(out)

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
    # The absent button and the copies follow (the next test).
    name, _, (_, _, aw, ah) = scaled.ABSENT
    assert next(lines).startswith(f"reference: the {aw}x{ah} {name} ")

    drawn = drawn_shapes(picture)
    assert drawn[: len(expected_shapes)] == expected_shapes
    assert {kind for _, kind in drawn} <= set(KINDS)


def test_scaled_step_answers_none_when_absent_and_every_copy_with_locate_all(sim, rc, capsys, tmp_path):
    scaled, out, picture, before = run_scaled_step(sim, rc, capsys)
    assert rc.capture_screen_gdi() == before, "the copies should be taken away"

    name, screenshot, (ax, ay, aw, ah) = scaled.ABSENT
    absent = f"reference: the {aw}x{ah} {name} at ({ax}, {ay}) "
    lines = iter(out[next(i for i, line in enumerate(out) if line.startswith(absent)) + 1 :])
    # Absent for real: no window of the screen is the button at its own size.
    shot = np.asarray(Image.open(ROOT / "data" / "screens" / screenshot).convert("RGB"))
    screen = np.frombuffer(before, np.uint8).reshape(rc.get_system_metrics(1), rc.get_system_metrics(0), 4)
    assert best_correlation(scaled.grey(screen[..., 2::-1]), scaled.grey(shot[ay : ay + ah, ax : ax + aw])) < 0.99
    assert f"(reference, {scaled.CONFIDENCE}) -> None: not on the screen, " in (line := next(lines)), line

    copied, (bx, by, bw, bh) = scaled.COPIED
    places = {f"the {copied}": (bx, by, bw, bh)}
    for factor, (x, y) in scaled.COPIES:
        places[f"its {factor}x copy"] = (x, y, round(bw * factor), round(bh * factor))
    assert next(lines).startswith(f"reference: the {bw}x{bh} {copied} at ({bx}, {by}); copies painted: ")
    assert f"(reference, {scaled.CONFIDENCE}) -> {len(places)} answers, " in (line := next(lines)), line
    answers = []
    for rank in range(1, len(places) + 1):
        line = next(lines)
        match = re.fullmatch(rf"    {rank}: \((\d+), (\d+), (\d+), (\d+), ([\d.]+), ([\d.]+)\): (.+)", line)
        assert match, line
        x, y, w, h = map(int, match.groups()[:4])
        score, scale, where = float(match[5]), float(match[6]), match[7]
        px, py, pw, ph = places[where]  # each answer on a painted copy or the button itself ...
        assert px <= x + w / 2 <= px + pw and py <= y + h / 2 <= py + ph, line
        assert abs(scale - math.sqrt(pw * ph / (bw * bh))) < 0.05 and score >= scaled.CONFIDENCE, line
        answers.append(((x, y, w, h), where))
    assert sorted(where for _, where in answers) == sorted(places)  # ... and each of them answered once
    assert next(lines) == "  the copies taken away: the screen is as it was"
    assert next(lines, None) is None

    # A box for each answer, and the copies shown in the picture where they
    # were painted, although the screen no longer has them.
    drawn = drawn_shapes(picture)
    assert [box for box, kind in drawn if kind == "scaled_all"] == [box for box, _ in answers]
    assert [kind for _, kind in drawn].count("scaled") == len(scaled.CASES)  # none for the absent button
    painted = [where for shape, where, _, _, _ in picture.shapes if shape == "painted"]
    assert [(x, y, rgb.shape[1], rgb.shape[0]) for rgb, x, y in painted] == list(places.values())[1:]
    picture.save(rc, str(tmp_path / "screen.png"))
    saved = np.asarray(Image.open(tmp_path / "screen.png").convert("RGB"))
    for rgb, x, y in painted:  # inside the outlines, which may stray a pixel or two onto the copy
        h, w = rgb.shape[:2]
        assert np.array_equal(saved[y + 3 : y + h - 3, x + 3 : x + w - 3], rgb[3:-3, 3:-3])
