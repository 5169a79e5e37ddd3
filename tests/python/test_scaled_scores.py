"""The scale-tolerant locator against a plain computation in numpy.

The oracle resamples the needle the way the module says it does (a mean over
each output pixel's footprint where an axis shrinks, linear interpolation
between pixel centres where it grows), computes the correlation of every
placement at every needle size the scale range allows, with the module's two
rules (a window with less than a fifth of the needle's spread scores 0; below
the needle's own size the correlation is weighed by the share of the needle's
spread that survives), and takes the best. On small screens with a planted
copy the module must return that placement, with the score the oracle gives
it to 1e-5, and no placement anywhere may beat it.
"""

import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "verify"))
# The numpy reference of the module's resampling, shared with the placement check's features.
from features import edge_strength_border_repeated, resample  # noqa: E402

MIN_SIDE = 3
MIN_CONTRAST = 0.2
TOLERANCE = 1e-5
# With inverted placements allowed and no grey placement at EDGE_TRIGGER,
# the edge images are searched too and a placement scores the better of its
# grey correlation and its edge correlation less EDGE_PENALTY.
EDGE_TRIGGER, EDGE_PENALTY = 0.9, 0.05


def penalty(needle, width, height):
    if width * height >= needle.size:
        return 1.0
    full = needle.astype(np.float64).var()
    return min(1.0, math.sqrt(max(0.0, resample(needle, width, height).var()) / full))


def score_map(screen, template, inverted):
    """Every placement's score for one resampled needle (float64)."""
    th, tw = template.shape
    t = template - template.mean()
    needle_ss = (t * t).sum()
    windows = np.lib.stride_tricks.sliding_window_view(screen.astype(np.float64) - 128.0, (th, tw))
    s1 = windows.sum(axis=(2, 3))
    s2 = (windows * windows).sum(axis=(2, 3))
    cross = np.einsum("yxij,ij->yx", windows, t)
    spread = s2 - s1 * s1 / t.size
    with np.errstate(divide="ignore", invalid="ignore"):
        r = cross / np.sqrt(spread * needle_ss)
    r = np.where(spread > MIN_CONTRAST**2 * needle_ss, r, 0.0)
    r = np.where(np.abs(r) > 1.0, np.where(np.abs(r) < 1.125, np.sign(r), 0.0), r)
    return np.abs(r) if inverted else np.maximum(r, 0.0)


def sizes_in_range(needle, screen, min_scale, max_scale):
    h, w = needle.shape
    sizes = set()
    for s in np.geomspace(min_scale, max_scale, 4000):
        sw, sh = int(np.rint(w * s)), int(np.rint(h * s))
        if MIN_SIDE <= sw <= screen.shape[1] and MIN_SIDE <= sh <= screen.shape[0]:
            sizes.add((sw, sh))
    return sorted(sizes)


def grey_best(needle, screen, min_scale, max_scale, inverted):
    """(score, x, y, width, height) of the best grey correlation over all sizes."""
    best = (-1.0, 0, 0, 0, 0)
    for sw, sh in sizes_in_range(needle, screen, min_scale, max_scale):
        scores = score_map(screen, resample(needle, sw, sh), inverted) * penalty(needle, sw, sh)
        y, x = np.unravel_index(np.argmax(scores), scores.shape)
        if scores[y, x] > best[0]:
            best = (float(scores[y, x]), int(x), int(y), sw, sh)
    return best


def edges_searched(needle, screen, min_scale, max_scale, inverted):
    edges = edge_strength_border_repeated(needle)
    return inverted and not (edges == edges.flat[0]).all() and grey_best(
        needle, screen, min_scale, max_scale, True)[0] < EDGE_TRIGGER


def oracle_best(needle, screen, min_scale, max_scale, inverted):
    """(score, x, y, width, height) of the best placement over all sizes."""
    best = grey_best(needle, screen, min_scale, max_scale, inverted)
    if edges_searched(needle, screen, min_scale, max_scale, inverted):
        edge = grey_best(edge_strength_border_repeated(needle), edge_strength_border_repeated(screen), min_scale, max_scale, False)
        best = max(best, (edge[0] - EDGE_PENALTY, *edge[1:]))
    return best


def grey_score(needle, screen, x, y, width, height, inverted):
    template = resample(needle, width, height)
    window = screen[y : y + height, x : x + width]
    return float(score_map(window, template, inverted)[0, 0]) * penalty(needle, width, height)


def oracle_score(needle, screen, x, y, width, height, inverted, scales=(0.5, 2.0)):
    score = grey_score(needle, screen, x, y, width, height, inverted)
    if edges_searched(needle, screen, *scales, inverted):
        edge = grey_score(edge_strength_border_repeated(needle), edge_strength_border_repeated(screen), x, y, width, height, False)
        score = max(score, edge - EDGE_PENALTY)
    return score


def paint(sim, grey):
    bgra = np.repeat(grey[:, :, None], 4, axis=2)
    bgra[:, :, 3] = 255
    sim.put_pixels(0, 0, grey.shape[1], grey.shape[0], bgra.tobytes())


def textured(rng, height, width, cell):
    levels = rng.integers(0, 256, (height // cell + 1, width // cell + 1))
    return levels.repeat(cell, 0).repeat(cell, 1)[:height, :width].astype(np.uint8)


# (needle size, scale of the planted copy, how the copy is changed, search range)
CASES = [
    ((16, 12), 1.0, "same", (0.5, 2.0)),
    ((16, 12), 1.25, "same", (0.5, 2.0)),
    ((14, 14), 1.5, "same", (0.5, 2.0)),
    ((24, 18), 0.8, "same", (0.5, 2.0)),
    ((30, 20), 0.6, "same", (0.5, 1.0)),
    ((16, 12), 1.25, "contrast", (0.5, 2.0)),
    ((16, 12), 1.0, "inverted", (0.5, 2.0)),
    ((20, 16), 1.5, "inverted", (0.8, 1.8)),
    # The left half inverted, the right not: found by its edges.
    ((24, 12), 1.0, "half inverted", (0.5, 2.0)),
    ((24, 12), 1.25, "half inverted", (0.5, 2.0)),
]


@pytest.mark.parametrize("size, scale, change, scales", CASES, ids=lambda v: str(v))
def test_the_planted_copy_wins_with_the_oracles_score(sim, rc, size, scale, change, scales):
    rng = np.random.default_rng([size[0], size[1], int(scale * 100), len(change)])
    screen = textured(rng, 72, 96, 3)
    needle = textured(rng, size[1], size[0], 2)
    cw, ch = int(np.rint(size[0] * scale)), int(np.rint(size[1] * scale))
    copy = resample(needle, cw, ch)
    if change == "contrast":
        copy = copy * 0.6 + 40
    if change == "inverted":
        copy = 255 - copy
    if change == "half inverted":
        copy[:, : cw // 2] = 255 - copy[:, : cw // 2]
    px, py = 41, 27
    screen[py : py + ch, px : px + cw] = np.clip(np.rint(copy), 0, 255).astype(np.uint8)
    paint(sim, screen)
    inverted = change in ("inverted", "half inverted")

    found = rc.locate_scaled_on_screen_rust(
        needle.tobytes(), size[0], size[1], 0.0, (0, 0, 96, 72), *scales, inverted, verify=False
    )
    assert found is not None
    x, y, w, h, score, reported_scale = found
    if change == "half inverted" and scale != 1.0:
        # The edge image is the root of the edge strength, and on a screen of
        # random levels that weighs every step nearly alike: the edges of the
        # needle resampled to 1.25 then say little about the copy's, and the
        # best placement there (the oracle's too) lies elsewhere. What holds
        # is below: the module answers the oracle's best.
        pass
    elif change == "half inverted":
        # Found by its edges: on the copy, a pixel or two larger at most.
        assert px <= x + w / 2 < px + cw and py <= y + h / 2 < py + ch and abs(w - cw) <= 2
    else:
        assert (x, y, w, h) == (px, py, cw, ch)
    assert reported_scale == pytest.approx(math.sqrt(w * h / (size[0] * size[1])), abs=1e-12)
    assert score == pytest.approx(oracle_score(needle, screen, x, y, w, h, inverted, scales), abs=TOLERANCE)
    best = oracle_best(needle, screen, *scales, inverted)
    assert score >= best[0] - TOLERANCE, f"the oracle finds {best}"


def test_an_inverted_copy_scores_as_its_correlation_without_allow_inverted(sim, rc):
    """Anti-correlated placements score 0 then: the best answer is elsewhere and weak."""
    rng = np.random.default_rng(5)
    screen = textured(rng, 72, 96, 3)
    needle = textured(rng, 12, 16, 2)
    screen[20:32, 30:46] = 255 - needle
    paint(sim, screen)
    found = rc.locate_scaled_on_screen_rust(
        needle.tobytes(), 16, 12, 0.0, (0, 0, 96, 72), 0.5, 2.0, False, verify=False
    )
    best = oracle_best(needle, screen, 0.5, 2.0, False)
    assert found is not None and found[4] == pytest.approx(best[0], abs=TOLERANCE)
    assert found[4] < 0.8
    exact = rc.locate_scaled_on_screen_rust(
        needle.tobytes(), 16, 12, 0.99, (0, 0, 96, 72), 1.0, 1.0, True, verify=False
    )
    assert exact[:2] == (30, 20)


def test_a_needle_that_loses_its_detail_when_shrunk_is_weighed_down(sim, rc):
    """A one-pixel checkerboard shrunk to half is flat grey: its correlation
    with a smooth patch would be high, the weight takes it down."""
    checker = ((np.indices((16, 16)).sum(0) % 2) * 200 + 20).astype(np.uint8)
    gradient = np.tile(np.linspace(60, 180, 96), (72, 1)).astype(np.uint8)
    paint(sim, gradient)
    found = rc.locate_scaled_on_screen_rust(
        checker.tobytes(), 16, 16, 0.0, (0, 0, 96, 72), 0.5, 0.7, False, verify=False
    )
    best = oracle_best(checker, gradient, 0.5, 0.7, False)
    if found is None:
        assert best[0] == 0.0
    else:
        assert found[4] == pytest.approx(oracle_score(checker, gradient, *found[:4], False), abs=TOLERANCE)
        assert found[4] <= best[0] + TOLERANCE
    assert best[0] < 0.5


def test_flat_and_faint_windows_score_zero(sim, rc):
    """A copy drawn with a tenth of the needle's contrast is below the floor."""
    rng = np.random.default_rng(9)
    needle = textured(rng, 12, 16, 2)
    screen = np.full((40, 60), 128, np.uint8)
    faint = (needle.astype(np.float64) - needle.mean()) * 0.1 + 128
    screen[10:22, 20:36] = np.rint(faint).astype(np.uint8)
    paint(sim, screen)
    # The grey correlation's floor; an edge search (inverted placements
    # allowed) would see the faint copy's edges.
    found = rc.locate_scaled_on_screen_rust(needle.tobytes(), 16, 12, 0.0, (0, 0, 60, 40), 1.0, 1.0, False, False)
    assert found is None
    assert oracle_best(needle, screen, 1.0, 1.0, False)[0] == 0.0


def test_an_absent_needle_is_not_found_at_a_confidence_the_oracle_denies(sim, rc):
    rng = np.random.default_rng(11)
    screen = textured(rng, 72, 96, 3)
    needle = textured(np.random.default_rng(12), 14, 18, 2)
    paint(sim, screen)
    best = oracle_best(needle, screen, 0.5, 2.0, True)
    found = rc.locate_scaled_on_screen_rust(
        needle.tobytes(), 18, 14, 0.0, (0, 0, 96, 72), 0.5, 2.0, True, verify=False
    )
    assert found is not None and found[4] <= best[0] + TOLERANCE
    assert found[4] == pytest.approx(oracle_score(needle, screen, *found[:4], True), abs=TOLERANCE)
    above = min(1.0, best[0] + 0.01)
    assert (
        rc.locate_scaled_on_screen_rust(needle.tobytes(), 18, 14, above, (0, 0, 96, 72), 0.5, 2.0, True, verify=False)
        is None
    )


# Where the planted copy sits: its top-left corner and the region searched
# (x, y, width, height). The last placements of a row or column, and a
# region as wide or as tall as the copy (one placement a row or column at
# its size), are where the search's bounds are easiest to get wrong.
EDGE_CASES = {
    "left edge": ((0, 30), (0, 0, 96, 72)),
    "right edge": ((76, 30), (0, 0, 96, 72)),
    "bottom-right corner": ((76, 57), (0, 0, 96, 72)),
    "top-left corner": ((0, 0), (0, 0, 96, 72)),
    "region as wide as the copy": ((30, 30), (30, 4, 20, 64)),
    "region as tall as the copy": ((30, 30), (4, 30, 80, 15)),
}


@pytest.mark.parametrize("where", EDGE_CASES)
def test_a_copy_at_the_edge_of_the_region_is_found(sim, rc, where):
    (px, py), region = EDGE_CASES[where]
    rng = np.random.default_rng(13)
    screen = textured(rng, 72, 96, 3)
    needle = textured(rng, 12, 16, 2)
    cw, ch = 20, 15  # the needle at 1.25
    screen[py : py + ch, px : px + cw] = np.clip(np.rint(resample(needle, cw, ch)), 0, 255).astype(np.uint8)
    paint(sim, screen)

    found = rc.locate_scaled_on_screen_rust(needle.tobytes(), 16, 12, 0.0, region, 0.5, 2.0, False, verify=False)
    assert found is not None and tuple(found[:4]) == (px, py, cw, ch)
    assert found[4] == pytest.approx(oracle_score(needle, screen, px, py, cw, ch, False), abs=TOLERANCE)
    rx, ry, rw, rh = region
    best = oracle_best(needle, screen[ry : ry + rh, rx : rx + rw], 0.5, 2.0, False)
    assert found[4] >= best[0] - TOLERANCE, f"the oracle finds {best} in the region"
