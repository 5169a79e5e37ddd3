"""The placement check of the scale-tolerant locator (verify=True, the
default) against its numpy evaluation: tools/verify/features.py computes the
features of a placement, tests/python/data/placement_check.json holds the
trees the module compiles in, and the rule is the module's: of the unchecked
search's best placements (none overlapping one before it), at most
max_results + 2 are looked at, in order (each with its rank, its margin over
the next placement and its share of the best score among its features), and
those whose probability reaches the accept probability, or that score 0.999
or more (a copy up to brightness and contrast), are the answers.

Searches are synthetic screens drawn by tools/screens/widgets.py at layout
seeds no training run uses: a widget cut from one rendering and searched
for in another (present) or in another layout's rendering (absent)."""

import json
import pathlib
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tools" / "verify"), str(ROOT / "tools" / "screens")]

import features  # noqa: E402
import widgets  # noqa: E402

TABLE = json.loads((pathlib.Path(__file__).parent / "data" / "placement_check.json").read_text())
LOOKED_AT = 2  # placements looked at beyond max_results
COPY_SCORE = 0.999  # a placement scoring this is a copy and passes unchecked
# A probability this close to the accept probability may fall either side of
# it between the module's double sums and numpy's.
TIE = 1e-6
SEEDS = (7_000_001, 7_000_002, 7_000_003)


def probability(x):
    nodes = TABLE["nodes"]
    total = TABLE["baseline"]
    for node in TABLE["roots"]:
        while nodes[node][0] >= 0:
            feature, threshold, left, right, _ = nodes[node]
            node = left if x[feature] <= threshold else right
        total += nodes[node][4]
    return 1.0 / (1.0 + np.exp(-total))


def rendering(seed, scale, theme):
    image, boxes = widgets.render(widgets.make_layout(seed), scale, theme)
    return features.grey(np.asarray(image.convert("RGB"))), widgets.visible_boxes(boxes)


def paint(sim, g):
    bgra = np.repeat(g[:, :, None], 4, axis=2)
    bgra[:, :, 3] = 255
    sim.put_pixels(0, 0, g.shape[1], g.shape[0], np.ascontiguousarray(bgra).tobytes())


def searches():
    """(label, needle, screen): for each seed, widgets of 16..96 px cut from
    the light 1.0 rendering, searched for at 1.25 and in the dark theme,
    and in the next seed's rendering."""
    out = []
    for k, seed in enumerate(SEEDS):
        base, boxes = rendering(seed, 1.0, "light")
        other = rendering(SEEDS[(k + 1) % len(SEEDS)], 1.25, "light")[0]
        picked = [b for b in boxes if 8 <= min(b[2] - b[0], b[3] - b[1]) and 16 <= max(b[2] - b[0], b[3] - b[1]) <= 96]
        for x0, y0, x1, y1, kind in picked[:: max(1, len(picked) // 4)][:4]:
            needle = np.ascontiguousarray(base[y0:y1, x0:x1])
            if needle.std() < 12:
                continue
            for scale, theme in ((1.25, "light"), (1.0, "dark")):
                out.append((f"{seed} {kind} at {scale} {theme}", needle, rendering(seed, scale, theme)[0]))
            out.append((f"{seed} {kind} absent", needle, other))
    return out


SEARCHES = searches()


def unchecked(rc, needle, screen, limit):
    h, w = screen.shape
    return rc.locate_all_scaled_on_screen_rust(needle.tobytes(), needle.shape[1], needle.shape[0], 0.0,
                                               (0, 0, w, h), 0.5, 2.0, True, limit, verify=False)


def oracle(needle, screen, placements, count):
    """The probabilities of the first `count` placements; the one after them
    gives the last one its margin."""
    fixed = features.needle_features(needle)
    return [probability(features.features(needle, screen, *p, fixed=fixed, rank=k, best=placements[0][4],
                                          following=placements[k + 1][4] if k + 1 < len(placements) else 0.0))
            for k, p in enumerate(placements[:count])]


@pytest.mark.parametrize("max_results", [1, 3])
def test_the_check_decides_as_its_numpy_evaluation(sim, rc, max_results):
    decided = rejected = 0
    for label, needle, screen in SEARCHES:
        paint(sim, screen)
        h, w = screen.shape
        placements = unchecked(rc, needle, screen, max_results + LOOKED_AT + 1)
        looked = placements[:max_results + LOOKED_AT]
        p = oracle(needle, screen, placements, len(looked))
        if any(abs(v - TABLE["accept"]) < TIE for v in p):
            continue
        expected = [a for a, v in zip(looked, p) if v >= TABLE["accept"] or a[4] >= COPY_SCORE][:max_results]
        rejected += len(looked) - sum(v >= TABLE["accept"] or a[4] >= COPY_SCORE for a, v in zip(looked, p))
        args = (needle.tobytes(), needle.shape[1], needle.shape[0], 0.0, (0, 0, w, h), 0.5, 2.0, True)
        assert rc.locate_all_scaled_on_screen_rust(*args, max_results) == expected, label
        if max_results == 1:
            assert rc.locate_scaled_on_screen_rust(*args) == (expected[0] if expected else None), label
        decided += 1
    assert decided >= len(SEARCHES) - 2
    # The check must have turned some placements away, or the comparison shows nothing.
    assert rejected > 0


def test_exact_and_inverted_copies_pass(sim, rc):
    """A widget's exact copies (or their inverses) are answered with the
    defaults, every one of them where the widget recurs (title-bar buttons):
    a second exact copy is no look-alike."""
    checked = recurring = 0
    for seed in SEEDS:
        base, boxes = rendering(seed, 1.0, "light")
        h, w = base.shape
        for x0, y0, x1, y1, kind in boxes[:: max(1, len(boxes) // 6)]:
            needle = np.ascontiguousarray(base[y0:y1, x0:x1])
            if min(needle.shape) < 8 or needle.std() < 12 or max(needle.shape) > 128:
                continue
            for screen in (base, 255 - base):
                paint(sim, screen)
                copies = [a for a in unchecked(rc, needle, screen, 8) if a[4] >= COPY_SCORE]
                assert copies, (seed, kind)
                args = (needle.tobytes(), x1 - x0, y1 - y0, 0.6, (0, 0, w, h))
                assert rc.locate_scaled_on_screen_rust(*args) == copies[0], (seed, kind)
                assert rc.locate_all_scaled_on_screen_rust(*args, max_results=len(copies)) == copies, (seed, kind)
                checked += 1
                recurring += len(copies) > 1
    assert checked >= 10 and recurring > 0


def test_the_check_does_not_change_what_passes(sim, rc):
    """Checked answers are unchecked placements with their own boxes, scores
    and scales: the check filters, it does not move or rescore."""
    label, needle, screen = SEARCHES[0]
    paint(sim, screen)
    h, w = screen.shape
    every = unchecked(rc, needle, screen, 16)
    checked = rc.locate_all_scaled_on_screen_rust(needle.tobytes(), needle.shape[1], needle.shape[0], 0.0,
                                                  (0, 0, w, h), 0.5, 2.0, True, 14)
    assert all(a in every for a in checked)
    assert checked == sorted(checked, key=every.index)


@pytest.mark.parametrize("side, cell", [(16, 4), (12, 3), (8, 2)])
def test_a_needle_of_flat_blocks_the_size_of_its_cells_passes_as_an_exact_copy(sim, rc, side, cell):
    """On such a needle every cell of one grid is flat: a grid with nothing to
    judge must not read as a grid that disagrees."""
    for seed in range(5):
        levels = np.random.default_rng(seed).integers(0, 256, (side // cell, side // cell), dtype=np.uint8)
        needle = levels.repeat(cell, 0).repeat(cell, 1)
        screen = np.full((120, 160), 200, np.uint8)
        screen[40:40 + side, 70:70 + side] = needle
        paint(sim, screen)
        found = rc.locate_scaled_on_screen_rust(needle.tobytes(), side, side, 0.6, (0, 0, 160, 120))
        assert found is not None and found[:4] == (70, 40, side, side), (seed, found)
