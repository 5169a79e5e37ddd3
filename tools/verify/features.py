"""The placement check's features, computed in numpy: the reference that the
module's C++ implementation (src/vision/scaled/verify.cpp) follows value for value.

A placement is a needle (grey levels, as the module gets them) resampled to
w x h and put at (x, y) of the grey screen. The features describe how well
its parts agree with the window (not only the whole), how well the edges
agree, and how much there is to go on in the needle itself: a block that is
one edge between two flat areas matches any such edge, while a needle with
text and icons matches only itself.
"""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np

TOOLS = str(pathlib.Path(__file__).resolve().parents[1])
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)
# The module's grey conversion, features.grey to the tools and tests that use it.
from greylevels import grey  # noqa: E402,F401

# The order the trees read them in (src/vision/scaled/verify.h's Feature enum).
NAMES = ("score", "unweighted", "scale", "width", "height", "inverted", "needle_std", "contrast",
         "cell_min2", "cell_mean2", "cell_min3", "cell_mean3", "cell_min4", "cell_mean4",
         "edge_magnitude", "edge_vector", "edge_share", "entropy", "two_level_share", "mode_share",
         "rank", "margin", "share_of_best")

EDGE = 40.0          # a Sobel magnitude above this is an edge pixel of the needle
CELL_SHIFT = 1       # each cell may move this many pixels each way
CELL_FLOOR = 0.1     # cells below this share of the mean cell variance are not judged
MIN_CELL = 4         # nor cells of fewer pixels


def axis_weights(n_in, n_out):
    """Rows of weights: output pixel i as a weighted sum of input pixels (a
    mean over the footprint where the axis shrinks, linear interpolation
    between pixel centres, clamped, where it grows)."""
    weights = np.zeros((n_out, n_in))
    f = n_in / n_out
    for i in range(n_out):
        if n_out <= n_in:
            a, b = i * f, (i + 1) * f
            for j in range(math.floor(a), min(n_in, math.ceil(b))):
                covered = min(b, j + 1) - max(a, j)
                if covered > 0:
                    weights[i, j] += covered / f
        else:
            u = min(max((i + 0.5) * f - 0.5, 0.0), n_in - 1)
            j0 = math.floor(u)
            t = u - j0
            weights[i, j0] += 1 - t
            if t > 0:
                weights[i, min(j0 + 1, n_in - 1)] += t
    return weights


def resample(grey, width, height):
    """The module's resampling (float32 results, as it keeps them)."""
    h, w = grey.shape
    out = axis_weights(h, height) @ grey.astype(np.float64) @ axis_weights(w, width).T
    return out.astype(np.float32).astype(np.float64)


def zncc(a, b):
    a = a - a.mean()
    b = b - b.mean()
    d = (a * a).sum() * (b * b).sum()
    return float((a * b).sum() / math.sqrt(d)) if d > 0 else 0.0


def sobel_of_padded(p):
    """3 x 3 Sobel derivatives (gx, gy) of the image inside a 1-pixel border."""
    gx = (p[:-2, 2:] + 2 * p[1:-1, 2:] + p[2:, 2:]) - (p[:-2, :-2] + 2 * p[1:-1, :-2] + p[2:, :-2])
    gy = (p[2:, :-2] + 2 * p[2:, 1:-1] + p[2:, 2:]) - (p[:-2, :-2] + 2 * p[:-2, 1:-1] + p[:-2, 2:])
    return gx, gy


def sobel_border_mirrored(img):
    """3 x 3 Sobel derivatives, the border mirrored without repeating the edge pixel."""
    return sobel_of_padded(np.pad(img, 1, mode="reflect") if min(img.shape) > 1 else np.pad(img, 1, mode="edge"))


EDGE_SCALE = 255.0 / math.sqrt(4.0 * 255.0 * math.sqrt(2.0))


def edge_strength_border_repeated(grey):
    """The module's edge image: the square root of the 3 x 3 Sobel magnitude
    with the border repeated, times EDGE_SCALE (the largest magnitude to
    255), rounded half to even."""
    gx, gy = sobel_of_padded(np.pad(grey.astype(np.int64), 1, mode="edge"))
    return np.minimum(255.0, np.rint(np.sqrt(np.sqrt((gx * gx + gy * gy).astype(np.float64))) * EDGE_SCALE)).astype(np.uint8)


def bounds(n, g):
    return [(i * n + g // 2) // g for i in range(g + 1)]


def cells(needle, window, g):
    """(worst, variance-weighted mean) over a g x g grid of the needle's cells
    of each cell's best correlation with the window within CELL_SHIFT pixels
    (the window's border pixels repeated outside it)."""
    h, w = needle.shape
    ys, xs = bounds(h, g), bounds(w, g)
    s = CELL_SHIFT
    pad = np.pad(window, s, mode="edge")
    best, var = [], []
    for i in range(g):
        for j in range(g):
            c = needle[ys[i]:ys[i + 1], xs[j]:xs[j + 1]]
            if c.size < MIN_CELL:
                continue
            b = -1.0
            for dy in range(-s, s + 1):
                for dx in range(-s, s + 1):
                    wc = pad[ys[i] + s + dy:ys[i + 1] + s + dy, xs[j] + s + dx:xs[j + 1] + s + dx]
                    b = max(b, zncc(c, wc))
            best.append(b)
            var.append(c.var())
    best, var = np.array(best), np.array(var)
    if not len(var) or not var.sum() > 0:
        return None  # every cell too small or flat: the grid tells nothing
    judged = var > CELL_FLOOR * var.mean()
    return float(best[judged].min()), float((best[judged] * var[judged]).sum() / var[judged].sum())


def needle_features(needle):
    n = needle.astype(np.float64)
    gx, gy = sobel_border_mirrored(n)
    hist = np.bincount((needle // 16).ravel(), minlength=16) / needle.size
    nz = hist[hist > 0]
    counts = np.bincount(needle.ravel(), minlength=256)
    # The two commonest levels (the lower level first among equals).
    order = np.argsort(-counts, kind="stable")
    first, second = int(order[0]), int(order[1]) if counts[order[1]] > 0 else int(order[0])
    near = (np.abs(n - first) <= 4) | (np.abs(n - second) <= 4)
    return dict(width=needle.shape[1], height=needle.shape[0], needle_std=float(n.std()),
                edge_share=float((np.hypot(gx, gy) > EDGE).mean()), entropy=float(-(nz * np.log2(nz)).sum()),
                two_level_share=float(near.mean()), mode_share=float(counts.max() / needle.size))


COPY_AGREEMENT = 0.9


def compared_window(screen, box, width, height):
    x, y, w, h = box[:4]
    sized = np.pad(resample(screen[y:y + h, x:x + w], width, height), 1, mode="edge")
    k = np.array([1.0, 2.0, 1.0])
    rows = (k[0] * sized[:-2] + k[1] * sized[1:-1] + k[2] * sized[2:])
    return (k[0] * rows[:, :-2] + k[1] * rows[:, 1:-1] + k[2] * rows[:, 2:]) / 16.0


def same_content(screen, a, b):
    """Whether placements a and b show the same thing: their windows, at the
    smaller one's size and blurred by a 3 x 3 binomial kernel, correlate at
    COPY_AGREEMENT or more, either sign (copies of one element rather than
    look-alikes)."""
    w, h = (a[2], a[3]) if a[2] * a[3] <= b[2] * b[3] else (b[2], b[3])
    return abs(zncc(compared_window(screen, a, w, h), compared_window(screen, b, w, h))) >= COPY_AGREEMENT


def standing(screen, placements, k):
    """(rank, best, following) of placement k among the look-alikes of
    `placements` (best first, none overlapping one before it): the
    placements that are not the same_content as it."""
    before = [p for p in placements[:k] if not same_content(screen, placements[k], p)]
    after = [p for p in placements[k + 1:] if not same_content(screen, placements[k], p)]
    return len(before), (before[0] if before else placements[k])[4], after[0][4] if after else 0.0


def features(needle, screen, x, y, w, h, score, scale, fixed=None, rank=0, best=None, following=0.0):
    """The features of the placement (x, y, w, h) with the module's score and
    scale; `fixed` is needle_features(needle), computed once per needle.
    Among the search's placements (best first, none overlapping one before
    it) this one is number `rank` (from 0), `best` is the first one's score
    (its own when None) and `following` the next one's (0 when none); the
    module judges a placement the trees refuse once more with standing()."""
    r = resample(needle, w, h)
    win = screen[y:y + h, x:x + w].astype(np.float64)
    signed = zncc(r, win)
    inverted = signed < 0
    if inverted:
        win = 255.0 - win
    f = dict(fixed or needle_features(needle))
    best = score if best is None else best
    f.update(rank=float(rank), margin=float(score) - float(following),
             share_of_best=float(score) / float(best) if best > 0 else 0.0)
    f.update(score=float(score), unweighted=abs(signed), scale=float(scale), inverted=float(inverted),
             contrast=float(win.std() / r.std()) if r.std() > 0 else 0.0)
    for g in (2, 3, 4):
        # A grid with nothing to judge (a needle of flat blocks the size of
        # its cells) says as much as the whole box.
        f[f"cell_min{g}"], f[f"cell_mean{g}"] = cells(r, win, g) or (abs(signed), abs(signed))
    ax, ay = sobel_border_mirrored(r)
    bx, by = sobel_border_mirrored(win)
    f["edge_magnitude"] = zncc(np.hypot(ax, ay), np.hypot(bx, by))
    den = math.sqrt((ax * ax + ay * ay).sum() * (bx * bx + by * by).sum())
    f["edge_vector"] = float((ax * bx + ay * by).sum() / den) if den > 0 else 0.0
    return [f[k] for k in NAMES]
