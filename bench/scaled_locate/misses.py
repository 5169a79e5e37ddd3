"""Present searches the module misses and the recipe of the same kind hits
(the module without inversion against the recipe's r, with inversion
against its |r|): probed near the true box, and saved as images."""

from __future__ import annotations

import pathlib

import cv2
import numpy as np
from PIL import Image, ImageDraw

from .sides import LABELS

# tools/ and tools/train/, on sys.path by the package's __init__
from greylevels import grey

PEERS = (("module", "recipe"), ("module_inv", "recipe_abs"))


def missed(case, side, peer):
    return not case.right(case.answers[side]) and case.right(case.answers[peer])


def truth_score(images, case):
    """Zero-mean normalised correlation of the reference, resized to the true
    box (cv2.resize, linear), with the true box's grey pixels."""
    t = case.target
    r = cv2.resize(grey(case.reference), (t[2] - t[0], t[3] - t[1])).astype(np.float64)
    s = grey(images.search(case)[t[1]:t[3], t[0]:t[2]]).astype(np.float64)
    r, s = r - r.mean(), s - s.mean()
    return float((r * s).sum() / max(1e-12, np.sqrt((r * r).sum() * (s * s).sum())))


def probe(runner, images, cases):
    """For every such miss: the module asked again in a small region around
    the true box, and the correlation at the true box (case.near_truth). The
    miss is a search fault (case.faults) when the true place scores higher
    than the module's answer, by either; otherwise the module's score ranks
    a lookalike first."""
    for c in cases:
        if not c.present:
            continue
        for side, peer in PEERS:
            if not missed(c, side, peer):
                continue
            search = images.search(c)
            h, w = search.shape[:2]
            runner.paint(search)
            t = c.target
            pad = max(8, (t[2] - t[0] + t[3] - t[1]) // 8)
            x0, y0 = max(0, t[0] - pad), max(0, t[1] - pad)
            x1, y1 = min(w, t[2] + pad), min(h, t[3] + pad)
            near = runner.scaled(side, c.reference, (x0, y0, x1 - x0, y1 - y0), side == "module_inv", False)
            truth = truth_score(images, c)
            truth = abs(truth) if side == "module_inv" else truth
            c.near_truth[side] = (near, truth)
            answer = c.answers[side][4] if c.answers[side] else -1.0
            if truth > answer + 0.01 or (near is not None and c.hit(near) and near[4] > answer + 0.01):
                c.faults.add(side)


def fmt(a):
    if a is None:
        return "None"
    return f"box ({a[0]}, {a[1]}, {a[2]}, {a[3]}) score {a[4]:.3f} scale {a[5]:.3f}"


def save(images, cases, folder, limit):
    """Up to limit such misses, a round of search faults over the conditions
    first, then the rest: reference and search image as PNG pairs, an
    annotated copy, and a line on each in index.txt. Returns the lines."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    found = {}
    for c in cases:
        if not c.present:
            continue
        for side, peer in (("module_inv", "recipe_abs"), ("module", "recipe")):
            if missed(c, side, peer):
                found.setdefault((c.group, c.condition), []).append((side not in c.faults, c, side, peer))
                break
    for v in found.values():
        v.sort(key=lambda x: x[0])
    picked = []
    for fault_first in (False, True):
        while len(picked) < limit and any(v and v[0][0] == fault_first for v in found.values()):
            for v in found.values():
                if v and v[0][0] == fault_first and len(picked) < limit:
                    picked.append(v.pop(0)[1:])
    lines = []
    for n, (c, side, peer) in enumerate(picked):
        search = images.search(c)
        stem = f"{n:02d}"
        Image.fromarray(c.reference).save(folder / f"{stem}_reference.png")
        Image.fromarray(search).save(folder / f"{stem}_search.png")
        annotated = Image.fromarray(search).convert("RGB")
        draw = ImageDraw.Draw(annotated)
        draw.rectangle([c.target[0], c.target[1], c.target[2] - 1, c.target[3] - 1], outline=(0, 200, 0))
        for ans, colour in ((c.answers[side], (255, 0, 0)), (c.answers[peer], (0, 90, 255))):
            if ans:
                draw.rectangle([ans[0], ans[1], ans[2] - 1, ans[3] - 1], outline=colour)
        annotated.save(folder / f"{stem}_answers.png")
        near, truth = c.near_truth[side]
        verdict = ("SEARCH FAULT" if side in c.faults else "lookalike ranked first") + \
            f" (correlation at the true box {truth:.3f}; asked near the true box the module answers {fmt(near)})"
        lines.append(f"{stem}: {c.group}, {c.condition}, {images.where(c)}, crop origin {c.origin}; reference "
                     f"{c.reference.shape[1]} x {c.reference.shape[0]}, true box {tuple(c.target)}; "
                     f"{LABELS[side]} answers {fmt(c.answers[side])} (miss), {LABELS[peer]} {fmt(c.answers[peer])} "
                     f"(hit); {verdict}")
    (folder / "index.txt").write_text(
        "Each NN: NN_reference.png (the needle, RGB; the module gets its grey), NN_search.png (painted at (0, 0), "
        "region (0, 0, width, height)), NN_answers.png (green: true box, red: module, blue: recipe).\n"
        + "\n".join(lines) + "\n")
    return lines
