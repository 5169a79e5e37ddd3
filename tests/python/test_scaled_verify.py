"""The placement check of the scale-tolerant locator (verify=True, the
default) against its numpy evaluation: tools/verify/features.py computes the
features of a placement, tests/python/data/placement_check.json holds the
trees the module compiles in, and the rule is the module's: of the unchecked
search's best placements (none overlapping one before it), at most
max_results + 2 are looked at, in order, and those that score 0.999 or more
(a copy up to brightness and contrast), that show the same as an answer
before them (features.same_content), or that the trees accept, are the
answers. Each placement's rank, margin and share of the best are its place
among the search's placements, as in training; one the trees refuse is
judged again with them taken among its look-alikes (features.standing: the
placements that are not copies of it), where that differs, and passes then
at the probability 0.95. The trees accept a placement when they accept it
at its score or at any lower one (the decision is monotone in the score).

Searches are synthetic screens drawn by tools/screens/widgets.py at layout
seeds no training run uses: a widget cut from one rendering and searched
for in another (present) or in another layout's rendering (absent)."""

import json
import pathlib
import sys

import numpy as np
import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tools" / "verify"), str(ROOT / "tools" / "screens")]

import features  # noqa: E402
import widgets  # noqa: E402

TABLE = json.loads((pathlib.Path(__file__).parent / "data" / "placement_check.json").read_text())
LOOKED_AT = 2  # placements looked at beyond max_results
FOLLOWING_REACH = 4  # placements after those that give the last its look-alike
COPY_SCORE = 0.999  # a copy up to brightness and contrast
COPIES_ACCEPT = 0.95  # the trees' probability for a placement judged again among its look-alikes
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


def thresholds(name):
    feature = features.NAMES.index(name)
    return sorted({n[1] for n in TABLE["nodes"] if n[0] == feature})


def accepted(x, rank, best, following, accept=None):
    """The trees' decision at the placement's score or any lower one (with
    the margin and the share of the best that the lower score gives), and
    the probability closest to the accept probability among those tried."""
    accept = TABLE["accept"] if accept is None else accept
    score = x[features.NAMES.index("score")]
    tries = [score] + [t for t in thresholds("score") if t < score]
    tries += [t + following for t in thresholds("margin") if t + following < score]
    if rank:
        tries += [t * best for t in thresholds("share_of_best") if t * best < score]
    p = []
    for v in tries:
        y = list(x)
        y[features.NAMES.index("score")] = v
        y[features.NAMES.index("margin")] = v - following
        top = v if rank == 0 else best
        y[features.NAMES.index("share_of_best")] = v / top if top > 0 else 0.0
        p.append(probability(y))
    return max(p) >= accept, min(p, key=lambda v: abs(v - accept))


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
    """(passes, the probability nearest the accept probability) for each of
    the first `count` placements; the ones after them are there for the
    margins."""
    fixed = features.needle_features(needle)
    out = []
    for k, p in enumerate(placements[:count]):
        answers = [a for a, (passes, _) in zip(placements, out) if passes]
        if p[4] >= COPY_SCORE or any(features.same_content(screen, a, p) for a in answers):
            out.append((True, 0.0))
            continue
        trained = (k, placements[0][4], placements[k + 1][4] if k + 1 < len(placements) else 0.0)
        passes, nearest = accepted(features.features(needle, screen, *p, fixed=fixed, rank=trained[0],
                                                     best=trained[1], following=trained[2]), *trained)
        among = features.standing(screen, placements, k)
        if not passes and (among[0], among[2]) != (trained[0], trained[2]):
            x = features.features(needle, screen, *p, fixed=fixed, rank=among[0], best=among[1], following=among[2])
            passes, again = accepted(x, *among, accept=COPIES_ACCEPT)
            if abs(again - COPIES_ACCEPT) < abs(nearest - TABLE["accept"]):
                nearest = again - COPIES_ACCEPT + TABLE["accept"]
        out.append((passes, nearest))
    return out


@pytest.mark.parametrize("max_results", [1, 3])
def test_the_check_decides_as_its_numpy_evaluation(sim, rc, max_results):
    decided = rejected = 0
    for label, needle, screen in SEARCHES:
        paint(sim, screen)
        h, w = screen.shape
        placements = unchecked(rc, needle, screen, max_results + LOOKED_AT + FOLLOWING_REACH)
        looked = placements[:max_results + LOOKED_AT]
        decisions = oracle(needle, screen, placements, len(looked))
        if any(abs(v - TABLE["accept"]) < TIE for _, v in decisions):
            continue
        expected = [a for a, (passes, _) in zip(looked, decisions) if passes][:max_results]
        rejected += sum(not passes for passes, _ in decisions)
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


def screenshot_block(x, y, side):
    shot = features.grey(np.asarray(Image.open(ROOT / "data" / "screens" / "desktop_a.png").convert("RGB")))
    return np.ascontiguousarray(shot[y:y + side, x:x + side])


def pillow_resized(grey, scale):
    h, w = grey.shape
    size = (round(w * scale), round(h * scale))
    return np.asarray(Image.fromarray(grey).resize(size, Image.Resampling.BILINEAR))


def centre_in(answer, box):
    x, y, w, h = answer[:4]
    return box[0] <= x + w / 2 < box[0] + box[2] and box[1] <= y + h / 2 < box[1] + box[3]


# Blocks of data/screens/desktop_a.png with text and icons: (x, y, side).
BLOCKS = [(76, 84, 48), (1656, 80, 36), (706, 430, 56)]  # an icon and its label, a game face, text


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("shown_at", [
    (1.0, 1.0, 1.0, 1.0),  # four copies at 1.0x, the needle cut at 1.5x
    (1.0, 1.25, 1.5),  # one copy at each scale
])
def test_every_copy_the_search_finds_is_answered(sim, rc, block, shown_at):
    """An element shown several times, at one scale or at several: each copy
    the unchecked search reports is a copy the defaults report. A second copy
    is no look-alike of the first, and must take neither the first's margin
    nor its rank."""
    original = screenshot_block(*block)
    needle = np.ascontiguousarray(pillow_resized(original, 1.5))
    screen = np.full((420, 640), 236, np.uint8)
    boxes = []
    for k, scale in enumerate(shown_at):
        copy = pillow_resized(original, scale)
        x, y = 30 + 150 * k, 40 + 90 * (k % 2)
        screen[y:y + copy.shape[0], x:x + copy.shape[1]] = copy
        boxes.append((x, y, copy.shape[1], copy.shape[0]))
    paint(sim, screen)
    args = (needle.tobytes(), needle.shape[1], needle.shape[0], 0.0, (0, 0, 640, 420))
    every = rc.locate_all_scaled_on_screen_rust(*args, max_results=len(boxes) + 2, verify=False)
    found = [b for b in boxes if any(centre_in(a, b) for a in every)]
    assert found == boxes  # the search finds them all, or the test shows nothing
    answered = rc.locate_all_scaled_on_screen_rust(*args, max_results=len(boxes) + 2)
    assert [b for b in boxes if any(centre_in(a, b) for a in answered)] == boxes
    assert rc.locate_scaled_on_screen_rust(*args) in answered


@pytest.mark.parametrize("block, cut_at", [(BLOCKS[0], 2.0), (BLOCKS[1], 2.0)])
def test_a_placement_scoring_as_the_element_does_is_never_refused(sim, rc, block, cut_at):
    """A needle cut at another scale and shown alone on a plain screen: the
    search scores it 0.95 or more, and that is an answer, whatever its
    margin."""
    original = screenshot_block(*block)
    needle = np.ascontiguousarray(pillow_resized(original, cut_at))
    screen = np.full((300, 400), 236, np.uint8)
    screen[120:120 + original.shape[0], 170:170 + original.shape[1]] = original
    paint(sim, screen)
    args = (needle.tobytes(), needle.shape[1], needle.shape[0], 0.0, (0, 0, 400, 300))
    best = rc.locate_scaled_on_screen_rust(*args, verify=False)
    assert best[4] >= 0.95 and centre_in(best, (170, 120, *original.shape[::-1]))
    assert rc.locate_scaled_on_screen_rust(*args) == best
