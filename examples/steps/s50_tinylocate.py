"""TinyLocate: find a block of the screen inside a larger crop of it."""

import tempfile

import numpy as np

from tinylocate_demo import draw, model_path, screen_rgb, search

# (crop origin on the screen, block inside the 320 x 240 crop: x, y, width,
# height), on the screenshot that the locate step put on the screen
# (data/screens/desktop_a.png). The shipped model's boxes are sized for
# search images of 320 x 240; it finds a little more than half of what it is
# asked for (data/models/README.md), and each verdict is printed as it is.
CASES = [
    ((145, 25), (108, 44, 94, 78)),
    ((1386, 303), (18, 24, 75, 80)),
]
CROP_W, CROP_H = 320, 240


def run(rc, desktop, picture):
    rgb = screen_rgb(rc)
    with tempfile.TemporaryDirectory(prefix="tinylocate-demo-") as scratch:
        path, what = model_path(scratch)
        print(f"model: {what}")
        for number, ((sx, sy), (bx, by, bw, bh)) in enumerate(CASES, start=1):
            if sy + CROP_H > rgb.shape[0] or sx + CROP_W > rgb.shape[1]:
                print(f"the screen is too small for a crop at ({sx}, {sy})")
                continue
            crop = rgb[sy : sy + CROP_H, sx : sx + CROP_W]
            block = np.ascontiguousarray(crop[by : by + bh, bx : bx + bw])
            truth = (bx, by, bx + bw, by + bh)
            try:
                box, score, overlap, verdict, ms = search(rc, path, block, crop, truth)
            except OSError as error:
                print(f"tinylocate_infer failed: {error}")
                return
            print(
                f"block {bw}x{bh} at {truth[:2]} in a {CROP_W}x{CROP_H} crop at ({sx}, {sy}): "
                f"box {box}, score {score:.3f}, IoU with the truth {overlap:.2f} -> {verdict}, {ms:.0f} ms"
            )
            draw(picture, (sx, sy), (CROP_W, CROP_H), truth, box, verdict, overlap, block, f"TinyLocate {number}")
    print("(the CPU device stands in for the GPU here: the time is the CPU's, not a GPU's)")
