"""TinyLocate: find a block of the screen inside a larger crop of it."""

import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL = ROOT / "data" / "models" / "tinylocate_ui.tln"

# (crop origin on the screen, block inside the 224 x 160 crop: x, y, width,
# height), on the screenshot that the locate step put on the screen
# (data/screens/desktop_a.png). The demonstration model finds the first and
# misses the second: it is a small network trained for 22 minutes, not a
# working locator (data/models/README.md).
CASES = [
    ((145, 25), (108, 44, 94, 78)),
    ((1386, 303), (18, 24, 75, 80)),
]
CROP_W, CROP_H = 224, 160


def iou(a, b):
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def screen_rgb(rc):
    width, height = rc.get_system_metrics(0), rc.get_system_metrics(1)
    bgra = np.frombuffer(rc.capture_screen_gdi(), np.uint8).reshape(height, width, 4)
    return np.ascontiguousarray(bgra[..., 2::-1])


def model_path(scratch):
    if MODEL.exists():
        return str(MODEL), f"demonstration model {MODEL.name} (trained on crops of the screenshots)"
    sys.path.insert(0, str(ROOT / "tools"))
    import tln_writer

    path = os.path.join(scratch, "random.tln")
    tln_writer.write_tinylocate_model(path, seed=7)
    return path, "a random-weight model (demonstration model not found): expect a miss"


def run(rc, desktop, picture):
    rgb = screen_rgb(rc)
    with tempfile.TemporaryDirectory(prefix="tinylocate-demo-") as scratch:
        path, what = model_path(scratch)
        print(f"model: {what}")
        for (sx, sy), (bx, by, bw, bh) in CASES:
            if sy + CROP_H > rgb.shape[0] or sx + CROP_W > rgb.shape[1]:
                print(f"the screen is too small for a crop at ({sx}, {sy})")
                continue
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
            picture.box(sx, sy, CROP_W, CROP_H, "TinyLocate search crop", "tinylocate", label_above=True)
            picture.box(sx + found[0], sy + found[1], found[2] - found[0], found[3] - found[1],
                        f"TinyLocate {verdict} (IoU {overlap:.2f})", "tinylocate")
    print("(the CPU device stands in for the GPU here: the time is the CPU's, not a GPU's)")
