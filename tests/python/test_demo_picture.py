"""The demo's picture: labels crowded around one place still land apart, off
every found box and off anything printed on the screen, and the legend
lists the kinds drawn."""

import pathlib
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from picture import KINDS, Labels, Picture, overlaps  # noqa: E402


def test_crowded_labels_stay_apart_and_off_text_and_boxes(sim, rc, tmp_path):
    sim.set_virtual_desktop(-1280, 0, 3200, 1080)
    # A busy block (a stand-in for text and digits) right where the labels would go.
    busy = np.random.default_rng(1).integers(0, 256, (200, 400, 4), np.uint8)
    sim.put_pixels(100, 100, 400, 200, busy.tobytes())
    picture = Picture()
    boxes = [(300 + 30 * (i % 4), 150 + 30 * (i // 4), 20, 20) for i in range(12)]
    for i, box in enumerate(boxes):
        picture.box(*box, f"match {i}, score 0.9{i}", "locate_all")
    picture.box(250, 120, 200, 120, "search region", "variants")
    picture.image(np.zeros((40, 60, 3), np.uint8), (250, 120, 200, 120), "reference", "reference")
    picture.monitor(-1280, 0, 1280, 1024, "second monitor")
    picture.marker(-1280, 0, "fail-safe tripped", "failsafe", filled=True)
    path = tmp_path / "picture.png"
    placed = picture.save(rc, str(path))

    assert len(placed) == len(boxes) + 5  # every label and the reference picture
    for i, a in enumerate(placed):
        assert not any(overlaps(a, b) for b in placed[:i]), a
        # Picture pixels are virtual-desktop pixels + 1280 in x.
        assert not overlaps(a, (1280 + 100, 100, 1280 + 500, 300)), a
        for x, y, w, h in boxes:
            assert not overlaps(a, (1280 + x - 2, y - 2, 1280 + x + w + 2, y + h + 2)), a

    image = Image.open(path)
    kinds = {"locate_all", "variants", "reference", "monitor", "failsafe"}
    assert image.size == (3200, 1080 + 16 + 22 * ((len(kinds) + 1) // 2))
    assert kinds <= set(KINDS)


def test_a_label_with_no_free_place_near_its_anchor_moves_out_and_is_marked(tmp_path):
    from PIL import ImageDraw

    grey = np.zeros((300, 300), np.uint16)
    grey[:, :150] = np.random.default_rng(2).integers(0, 256, (300, 150))  # printed matter on the left half
    draw = ImageDraw.Draw(Image.new("RGB", (300, 300)))
    labels = Labels(draw, grey, obstacles=[])
    (x, y), moved = labels.place((100, 100, 110, 110), 60, 16)
    assert moved and x >= 150
