"""What the demo's TinyLocate steps share: the model they run, the screen as
packed RGB, one search with its verdict, and how it is drawn.

The model is one path (MODEL): replace the file, or point MODEL at another,
and both steps use it.
"""

import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODEL = ROOT / "data" / "models" / "tinylocate_ui_v2.tln"


def model_path(scratch):
    """The model to run and a line saying what it is; a random-weight model
    written into `scratch` when MODEL is missing."""
    if MODEL.exists():
        return str(MODEL), f"{MODEL.name}, trained by tools/train (data/models/README.md says what it can do)"
    sys.path.insert(0, str(ROOT / "tools"))
    import tln_writer

    path = os.path.join(scratch, "random.tln")
    tln_writer.write_tinylocate_model(path, seed=7)
    return path, "a random-weight model (demonstration model not found): expect a miss"


def screen_rgb(rc):
    """The primary screen as a height x width x 3 array of R, G, B bytes."""
    width, height = rc.get_system_metrics(0), rc.get_system_metrics(1)
    bgra = np.frombuffer(rc.capture_screen_gdi(), np.uint8).reshape(height, width, 4)
    return np.ascontiguousarray(bgra[..., 2::-1])


def iou(a, b):
    """Intersection over union of two (x0, y0, x1, y1) boxes."""
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def search(rc, path, reference, crop, truth):
    """Runs tinylocate_infer for `reference` inside `crop` (both RGB arrays)
    and judges its box against `truth` (x0, y0, x1, y1 in crop pixels).
    Returns (box in crop pixels, score, IoU, "hit" or "MISS", milliseconds):
    a hit is a box whose centre, where a click would land, lies inside the
    true place."""
    reference, crop = np.ascontiguousarray(reference), np.ascontiguousarray(crop)
    rh, rw = reference.shape[:2]
    ch, cw = crop.shape[:2]
    start = time.perf_counter()
    x0, y0, x1, y1, score = rc.tinylocate_infer(path, reference.tobytes(), rw, rh, crop.tobytes(), cw, ch)
    elapsed = (time.perf_counter() - start) * 1000
    # The box's edges are fractions of the search image's width and height.
    box = (round(x0 * cw), round(y0 * ch), round(x1 * cw), round(y1 * ch))
    overlap = iou(box, truth)
    cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
    inside = truth[0] <= cx <= truth[2] and truth[1] <= cy <= truth[3]
    return box, score, overlap, "hit" if inside else "MISS", elapsed


def draw(picture, crop_at, crop_size, truth, box, verdict, overlap, reference, name):
    """The search crop, the true place, the box found and the reference block
    beside them, all in screen pixels."""
    sx, sy = crop_at
    picture.box(sx, sy, *crop_size, f"{name}: search crop", "crop", label_above=True)
    picture.box(sx + truth[0], sy + truth[1], truth[2] - truth[0], truth[3] - truth[1], "", "truth", margin=3)
    picture.box(sx + box[0], sy + box[1], box[2] - box[0], box[3] - box[1],
                f"{name}: {verdict} (IoU {overlap:.2f})", "found")
    picture.image(reference, (sx, sy, *crop_size), f"{name}: reference {reference.shape[1]}x{reference.shape[0]}",
                  "reference")
