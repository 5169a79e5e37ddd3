"""The Windows-control captures' tooling that runs without Wine
(tools/screens/wine_controls): the dialog layouts handed to dialogs.exe,
the raw capture's pixel order, the 1280 x 1024 screens composed from the
captures, and the halves the benchmark and the training read."""

import json
import pathlib
import re
import sys

import numpy as np
import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = ROOT / "tools" / "screens" / "wine_controls"
sys.path[:0] = [str(HERE), str(HERE.parent)]

import capture  # noqa: E402
import layouts  # noqa: E402
import records  # noqa: E402
from layouts import Control as C, Dialog  # noqa: E402


def program_kinds():
    """The control kinds dialogs.c knows (its kinds table): any other makes it stop under Wine."""
    table = (HERE / "dialogs.c").read_text().split("static const Kind KINDS[] = {")[1].split("};")[0]
    return set(re.findall(r'\{L"([a-z0-9-]+)"', table))


def test_every_layout_is_one_the_program_draws_as_meant():
    kinds = program_kinds()
    assert {"button", "tabs", "updown", "report", "tree", "toolbar"} <= kinds
    names = [d.name for d in layouts.DIALOGS]
    assert len(set(names)) == len(names) and not {d.name for d in layouts.TRAINING} & {d.name for d in layouts.HELDOUT}
    lines = layouts.layout_lines().splitlines()
    for d in layouts.DIALOGS:
        assert layouts.clashes(d) == [], d.name
        assert {c.kind for c in d.controls} <= kinds, d.name
        start = lines.index(next(line for line in lines if line.startswith(f"dialog\t{d.name}\t")))
        rows = [line.split("\t") for line in lines[start + 1:start + 1 + len(d.controls)]]
        assert all(r[0] == "control" and len(r) == 9 for r in rows), d.name
        assert len({r[1] for r in rows}) == len(rows), f"{d.name}: ids repeat"
        template = [r[2] for r in rows]
        # An up-down takes the control before it in the template as its buddy; a tab control
        # drawn above the controls on its pages would hide them, so it comes last.
        assert all(template[i - 1].startswith("edit") for i, k in enumerate(template) if k == "updown"), d.name
        if "tabs" in template:
            assert set(template[template.index("tabs"):]) == {"tabs"}, d.name


@pytest.mark.parametrize("controls, problems", [
    ((C("button", 0, 0, 50, 14, "A"), C("button", 40, 10, 50, 14, "B")), 1),  # overlap
    ((C("group", 0, 0, 100, 60, "G"), C("check", 6, 12, 80, 10, "in")), 0),  # held whole
    ((C("group", 0, 0, 100, 60, "G"), C("check", 60, 12, 80, 10, "half out")), 1),  # held in part
    ((C("tabs", 0, 0, 150, 100), C("group", 4, 20, 100, 60, "G"), C("label", 10, 30, 40, 8, "x")), 0),  # nested
    # a drop-down covers one line closed, whatever its dropped height
    ((C("combo-list", 0, 0, 80, 90), C("edit", 0, 16, 80, 12)), 0),
    ((C("combo-simple", 0, 0, 80, 90), C("edit", 0, 16, 80, 12)), 1),
    ((C("button", 150, 0, 60, 14, "past the edge"),), 1),
    # the status bar takes the bottom of the dialog; the up-down sits on its edit by design
    ((C("status", 0, 0, 0, 0), C("button", 0, 94, 50, 14, "in the bar")), 1),
    ((C("edit-number", 0, 0, 40, 12), C("updown", 40, 0, 10, 12)), 0),
])
def test_clashes_finds_what_would_draw_wrong(controls, problems):
    assert len(layouts.clashes(Dialog("d", "D", 200, 110, controls))) == problems


def test_raw_capture_reads_as_rgb(tmp_path):
    # dialogs.exe writes blue, green, red, unused per pixel, top row first.
    (tmp_path / "d.json").write_text(json.dumps({"size": [2, 1], "elements": []}))
    np.array([10, 20, 30, 0, 40, 50, 60, 255], np.uint8).tofile(tmp_path / "d.bgra")
    rgb, meta = capture.read_capture(tmp_path, "d")
    assert rgb.tolist() == [[[30, 20, 10], [60, 50, 40]]]
    (tmp_path / "d.json").write_text(json.dumps({"size": [3, 1], "elements": []}))
    with pytest.raises(ValueError):
        capture.read_capture(tmp_path, "d")


def test_screen_shows_the_dialog_over_the_windows_behind_with_its_boxes_moved():
    rng = np.random.default_rng(3)
    dialog = rng.integers(0, 255, (20, 30, 3), np.uint8)
    big = np.full((130, 150, 3), 200, np.uint8)  # larger than the screen: shown in part
    big[-1, -1] = (1, 2, 3)
    small = np.full((10, 12, 3), 90, np.uint8)
    elements = [{"key": "c100", "box": [0, 0, 30, 20]}, {"key": "c101/item0", "box": [4, 5, 9, 17]}]
    screen, moved, places = capture.compose(dialog, elements, [big, small], (58, 110, 165), offset=(12, 7),
                                            screen=(120, 100))
    assert screen.shape == (100, 120, 3)
    assert [e["box"] for e in moved] == [[12, 7, 42, 27], [16, 12, 21, 24]]
    assert [e["key"] for e in moved] == ["c100", "c101/item0"]  # the rest of each element kept
    for e, m in zip(elements, moved):
        (x0, y0, x1, y1), (u0, v0, u1, v1) = e["box"], m["box"]
        assert np.array_equal(screen[v0:v1, u0:u1], dialog[y0:y1, x0:x1])
    # The first window behind against the bottom-right corner, the second the top-right, 16 px in.
    assert places == [(120 - 16 - 150, 100 - 16 - 130), (120 - 16 - 12, 16)]
    assert tuple(screen[100 - 17, 120 - 17]) == (1, 2, 3)
    assert tuple(screen[99, 119]) == (58, 110, 165)
    # The first is nearer the front: where the two overlap, it covers the second.
    assert np.all(screen[16:26, 92:104] == 200)
    screen, _, _ = capture.compose(dialog, elements, [small, small + 1], (0, 0, 0), offset=(12, 7), screen=(120, 100))
    assert np.all(screen[100 - 26:100 - 16, 120 - 28:120 - 16] == 90) and np.all(screen[16:26, 92:104] == 91)
    with pytest.raises(ValueError):
        capture.compose(dialog, elements, [], (0, 0, 0), offset=(100, 7), screen=(120, 100))


def test_captures_reads_one_half_and_flags_a_dpi_that_did_not_take(tmp_path):
    def write(dialog, condition, half, dpi, screen=False):
        stem = tmp_path / f"{dialog}_{condition}{'_screen' if screen else ''}"
        Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(stem.with_suffix(".png"))
        stem.with_suffix(".json").write_text(json.dumps(dict(half=half, dpi=dpi, elements=[], behind=[])))

    for dialog, half in (("alpha", "training"), ("beta", "heldout"), ("gamma", "heldout")):
        for condition, dpi in ((records.REFERENCE, 96), ("classic-144", 144 if dialog != "gamma" else 96)):
            write(dialog, condition, half, dpi)
            if dialog != "beta" or condition == records.REFERENCE:
                write(dialog, condition, half, dpi, screen=True)
    held = records.Captures(tmp_path, "heldout")
    assert held.dialogs == ["beta", "gamma"]
    assert records.Captures(tmp_path, "training").dialogs == ["alpha"]
    assert held.has("gamma", "classic-144") and not held.has("beta", "classic-144")  # its screen is missing
    assert [line.split("/")[-1] for line in held.wrong_dpi()] == ["gamma_classic-144.json: drawn at 96 DPI"]
    assert {p.name for p in held.files()} == {f"{d}_{c}{s}.{x}" for d, c, s in (
        ("beta", records.REFERENCE, ""), ("beta", records.REFERENCE, "_screen"), ("beta", "classic-144", ""),
        ("gamma", records.REFERENCE, ""), ("gamma", records.REFERENCE, "_screen"), ("gamma", "classic-144", ""),
        ("gamma", "classic-144", "_screen")) for x in ("png", "json")}
