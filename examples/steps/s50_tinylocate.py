"""TinyLocate: find a block of a screenshot inside a larger crop of it."""

import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "data"
MODEL = DATA / "models" / "tinylocate_ui.tln"
SCREEN = DATA / "screens" / "desktop_b.png"

# (crop origin in the screenshot, block inside the 224 x 160 crop: x, y, width, height)
CASES = [
    ((714, 474), (68, 72, 62, 44)),
    ((463, 761), (105, 57, 60, 56)),
]
CROP_W, CROP_H = 224, 160


def iou(a, b):
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def screenshot():
    try:
        from PIL import Image

        return np.asarray(Image.open(SCREEN).convert("RGB")), SCREEN.name
    except (ImportError, OSError):
        # Stripes and a few blocks, so that the crop has something to find.
        rng = np.random.default_rng(3)
        rgb = np.repeat(np.linspace(40, 220, 1920, dtype=np.uint8)[None, :, None], 1080, 0).repeat(3, 2)
        for _ in range(200):
            x, y = rng.integers(0, 1880), rng.integers(0, 1040)
            rgb[y : y + 40, x : x + 40] = rng.integers(0, 256, 3)
        return rgb, "synthetic screen (screenshots not found)"


def model_path(scratch):
    if MODEL.exists():
        return str(MODEL), f"demonstration model {MODEL.name} (trained on crops of these screenshots)"
    sys.path.insert(0, str(ROOT / "tools"))
    import tln_writer

    path = os.path.join(scratch, "random.tln")
    tln_writer.write_tinylocate_model(path, seed=7)
    return path, "a random-weight model (demonstration model not found): expect a miss"


def run(rc, desktop):
    rgb, source = screenshot()
    with tempfile.TemporaryDirectory(prefix="tinylocate-demo-") as scratch:
        path, what = model_path(scratch)
        print(f"model: {what}; screen: {source}")
        for (sx, sy), (bx, by, bw, bh) in CASES:
            crop = np.ascontiguousarray(rgb[sy : sy + CROP_H, sx : sx + CROP_W])
            block = np.ascontiguousarray(crop[by : by + bh, bx : bx + bw])
            start = time.perf_counter()
            try:
                x0, y0, x1, y1, score = rc.tinylocate_infer(
                    path, block.tobytes(), bw, bh, crop.tobytes(), CROP_W, CROP_H
                )
            except OSError as error:
                print(f"tinylocate_infer failed: {error}")
                return
            elapsed = (time.perf_counter() - start) * 1000
            found = (round(x0 * CROP_W), round(y0 * CROP_H), round(x1 * CROP_W), round(y1 * CROP_H))
            truth = (bx, by, bx + bw, by + bh)
            overlap = iou(found, truth)
            verdict = "hit" if overlap >= 0.5 else "MISS"
            print(
                f"block {bw}x{bh} at {truth[:2]} in a {CROP_W}x{CROP_H} crop at ({sx}, {sy}): "
                f"box {found}, score {score:.3f}, IoU with the truth {overlap:.2f} -> {verdict}, {elapsed:.0f} ms"
            )
    print("(the CPU device stands in for the GPU here: the time is the CPU's, not a GPU's)")
