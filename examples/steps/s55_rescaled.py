"""Where exact matching fails: a screen block shown 1.25x larger, searched exactly and with TinyLocate."""

import tempfile

import numpy as np

from tinylocate_demo import draw, model_path, screen_rgb, search

# The case, easy to change: a block of the screen (x, y, width, height; here
# the "Add/Remove Programs" icon of the control panel in desktop_a.png), how
# the reference is changed ("scale" by SCALE or "invert" the colours, as a
# dark theme would), and the crop of the screen TinyLocate searches (x, y,
# width, height, containing the block).
BLOCK = (60, 96, 43, 43)
CHANGE = "scale"
SCALE = 1.25
CROP = (0, 2, 320, 240)


def changed_reference(block):
    from PIL import Image

    if CHANGE == "invert":
        return 255 - block
    height, width = block.shape[:2]
    size = (round(width * SCALE), round(height * SCALE))
    return np.asarray(Image.fromarray(block).resize(size, Image.BILINEAR))


def grey(rgb):
    """The module's grey conversion of the screen, (29 B + 150 G + 77 R) >> 8."""
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((29 * b + 150 * g + 77 * r) >> 8).astype(np.uint8)


def run(rc, desktop, picture):
    rgb = screen_rgb(rc)
    bx, by, bw, bh = BLOCK
    sx, sy, cw, ch = CROP
    if sy + ch > rgb.shape[0] or sx + cw > rgb.shape[1]:
        print(f"the screen is too small for a crop at ({sx}, {sy})")
        return
    reference = changed_reference(np.ascontiguousarray(rgb[by : by + bh, bx : bx + bw]))
    rh, rw = reference.shape[:2]
    what = f"scaled {SCALE}x" if CHANGE == "scale" else "with inverted colours"
    print(f"reference: the {bw}x{bh} block at ({bx}, {by}) {what}, {rw}x{rh}")

    exact = rc.locate_on_screen_rust(grey(reference).tobytes(), rw, rh, 0.9)
    found_it = exact is not None and bx <= exact[0] + rw / 2 <= bx + bw and by <= exact[1] + rh / 2 <= by + bh
    verdict = "the block" if found_it else "nothing" if exact is None else "another place"
    print(f"locate_on_screen_rust(reference, confidence 0.9) on the whole screen -> {exact}: {verdict}")
    if not found_it:
        picture.box(bx, by, bw, bh, "", "exact_miss", margin=6)

    crop = rgb[sy : sy + ch, sx : sx + cw]
    truth = (bx - sx, by - sy, bx - sx + bw, by - sy + bh)
    with tempfile.TemporaryDirectory(prefix="tinylocate-demo-") as scratch:
        path, _ = model_path(scratch)
        try:
            box, score, overlap, verdict, ms = search(rc, path, reference, crop, truth)
        except OSError as error:
            print(f"tinylocate_infer failed: {error}")
            return
    print(f"TinyLocate in the {cw}x{ch} crop at ({sx}, {sy}): box {box}, score {score:.3f}, "
          f"IoU with the true place {truth} {overlap:.2f} -> {verdict}, {ms:.0f} ms")
    name = f"TinyLocate {SCALE}x" if CHANGE == "scale" else "TinyLocate inverted"
    draw(picture, (sx, sy), (cw, ch), truth, box, verdict, overlap, reference, name)
