"""Training and evaluation cases for TinyLocate: a reference image, a search
crop that holds it, and the box where it is.

Sources:
- real applications (tools/screens/capture_apps.py) and the screenshots
  data/screens/desktop_a, _c and _d: blocks with content;
- synthetic screens (tools/screens/generate.py): the same widget drawn at
  another display scale or in another theme is the reference, the search
  crop comes from the other rendering; widget boxes are exact;
- real screenshots (data/screens/*.png): any block with content is a
  target, the reference is the block itself, rescaled and re-coloured.

Every case is a pure function of a numpy Generator, so a seed and a step
number fix a batch exactly.
"""

from __future__ import annotations

import functools
import json
import pathlib

import numpy as np
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEARCH_W, SEARCH_H = 320, 240
REAL_TRAIN = ("desktop_a.png", "desktop_c.png", "desktop_d.png")
REAL_HELDOUT = ("desktop_b.png",)
RESAMPLING = (Image.BILINEAR, Image.BICUBIC, Image.LANCZOS, Image.BOX)


@functools.lru_cache(maxsize=512)
def load_rgb(path: str) -> np.ndarray:
    return np.asarray(Image.open(path).convert("RGB"))


class SyntheticSet:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.layouts = [json.loads(p.read_text()) for p in sorted(self.folder.glob("L*.json"))]
        if not self.layouts:
            raise FileNotFoundError(f"no layouts in {folder}: run tools/screens/generate.py")

    def image(self, layout, scale, theme):
        return load_rgb(str(self.folder / f"L{layout['seed']:07d}_s{scale}_{theme}.png"))


def _grey_std(block):
    return float(block.mean(2).std())


def rescale(rgb: np.ndarray, factor: float, rng) -> np.ndarray:
    h, w = rgb.shape[:2]
    nw, nh = max(4, round(w * factor)), max(4, round(h * factor))
    method = RESAMPLING[int(rng.integers(len(RESAMPLING)))]
    return np.asarray(Image.fromarray(rgb).resize((nw, nh), method))


def recolour(rgb: np.ndarray, rng, strength=1.0) -> np.ndarray:
    """Another theme, roughly: inversion, channel order, brightness, contrast, gamma."""
    x = rgb.astype(np.float32)
    if rng.random() < 0.3 * strength:
        x = 255 - x
    if rng.random() < 0.25 * strength:
        x = x[..., rng.permutation(3)]
    if rng.random() < 0.6 * strength:
        contrast = rng.uniform(0.6, 1.4)
        brightness = rng.uniform(-50, 50)
        x = (x - 128) * contrast + 128 + brightness
    if rng.random() < 0.3 * strength:
        x = 255 * (np.clip(x, 0, 255) / 255) ** rng.uniform(0.7, 1.4)
    return np.clip(x + 0.5, 0, 255).astype(np.uint8)


def _place(box, image_shape, rng, size=(SEARCH_W, SEARCH_H)):
    """Top-left of a crop of the given size of the image that holds box."""
    crop_w, crop_h = size
    h, w = image_shape[:2]
    x0, y0, x1, y1 = box
    lo_x, hi_x = max(0, x1 - crop_w), min(x0, w - crop_w)
    lo_y, hi_y = max(0, y1 - crop_h), min(y0, h - crop_h)
    if lo_x > hi_x or lo_y > hi_y:
        return None
    return int(rng.integers(lo_x, hi_x + 1)), int(rng.integers(lo_y, hi_y + 1))


def _paste_lookalike(search, target, others, image, origin, rng):
    """Pastes another widget of the same kind into the crop, away from the target."""
    crop_h, crop_w = search.shape[:2]
    for _ in range(4):
        b = others[int(rng.integers(len(others)))]
        bw, bh = b[2] - b[0], b[3] - b[1]
        if bw >= crop_w // 2 or bh >= crop_h // 2 or bw < 4 or bh < 4:
            continue
        px, py = int(rng.integers(0, crop_w - bw + 1)), int(rng.integers(0, crop_h - bh + 1))
        tx0, ty0, tx1, ty1 = target
        if px < tx1 and tx0 < px + bw and py < ty1 and ty0 < py + bh:
            continue
        search[py : py + bh, px : px + bw] = image[b[1] : b[3], b[0] : b[2]]
        return True
    return False


def synthetic_case(rng, dataset: SyntheticSet, size=(SEARCH_W, SEARCH_H)):
    """One case from a synthetic layout, or None when the draw did not fit."""
    crop_w, crop_h = size
    layout = dataset.layouts[int(rng.integers(len(dataset.layouts)))]
    scales, themes = layout["scales"], layout["themes"]
    sb = scales[int(rng.integers(len(scales)))]
    tb = themes[int(rng.integers(len(themes)))]
    if rng.random() < 0.5:
        sa, ta = sb, tb
    else:
        sa = scales[int(rng.integers(len(scales)))]
        ta = themes[int(rng.integers(len(themes)))]
    boxes_b = layout["boxes"][str(sb)]
    boxes_a = layout["boxes"][str(sa)]
    if not boxes_b:
        return None
    i = int(rng.integers(len(boxes_b)))
    search_image = dataset.image(layout, sb, tb)
    ref_image = dataset.image(layout, sa, ta)
    if rng.random() < 0.2:  # any block with content, in logical pixels mapped to both scales
        lw, lh = np.exp(rng.uniform(np.log(12), np.log(100), 2))
        lx = rng.uniform(0, search_image.shape[1] / sb - lw)
        ly = rng.uniform(0, search_image.shape[0] / sb - lh)
        tb_box = [round(v * sb) for v in (lx, ly, lx + lw, ly + lh)]
        ta_box = [round(v * sa) for v in (lx, ly, lx + lw, ly + lh)]
        kind = "block"
    else:
        tb_box, kind = boxes_b[i][:4], boxes_b[i][4]
        ta_box = boxes_a[i][:4]
    bw, bh = tb_box[2] - tb_box[0], tb_box[3] - tb_box[1]
    if min(bw, bh) < 6 or bw > crop_w - 16 or bh > crop_h - 16:
        return None
    reference = ref_image[ta_box[1] : ta_box[3], ta_box[0] : ta_box[2]]
    if min(reference.shape[:2]) < 4 or _grey_std(reference) < 4:
        return None
    origin = _place(tb_box, search_image.shape, rng, size)
    if origin is None:
        return None
    ox, oy = origin
    search = search_image[oy : oy + crop_h, ox : ox + crop_w].copy()
    target = (tb_box[0] - ox, tb_box[1] - oy, tb_box[2] - ox, tb_box[3] - oy)
    if kind != "block" and rng.random() < 0.3:
        same = [b for j, b in enumerate(boxes_b) if b[4] == kind and j != i]
        if same:
            _paste_lookalike(search, target, same, search_image, origin, rng)
    return reference, search, target


def real_case(rng, screens, size=(SEARCH_W, SEARCH_H)):
    """One case from a real screenshot, or None when the block was blank.
    `screens` is a list of (share, images) groups: a group is drawn by its
    share, then one of its images uniformly."""
    crop_w, crop_h = size
    images = screens[0][1]
    if len(screens) > 1:
        shares = np.array([share for share, _ in screens], np.float64)
        images = screens[int(rng.choice(len(screens), p=shares / shares.sum()))][1]
    image = images[int(rng.integers(len(images)))]
    h, w = image.shape[:2]
    side = np.exp(rng.uniform(np.log(12), np.log(128)))
    aspect = np.exp(rng.uniform(np.log(0.5), np.log(2.0)))
    bw = int(np.clip(side * aspect**0.5, 8, crop_w - 16))
    bh = int(np.clip(side / aspect**0.5, 8, crop_h - 16))
    x0, y0 = int(rng.integers(0, w - bw)), int(rng.integers(0, h - bh))
    block = image[y0 : y0 + bh, x0 : x0 + bw]
    if _grey_std(block) < 12:
        return None
    box = (x0, y0, x0 + bw, y0 + bh)
    origin = _place(box, image.shape, rng, size)
    if origin is None:
        return None
    ox, oy = origin
    search = image[oy : oy + crop_h, ox : ox + crop_w].copy()
    return block.copy(), search, (x0 - ox, y0 - oy, x0 + bw - ox, y0 + bh - oy)


def training_case(rng, synthetic: SyntheticSet, screens, synthetic_share=0.7, size=(SEARCH_W, SEARCH_H)):
    while True:
        if rng.random() < synthetic_share:
            case = synthetic_case(rng, synthetic, size)
        else:
            case = real_case(rng, screens, size)
        if case is None:
            continue
        reference, search, target = case
        # The reference at another scale and in other colours.
        if rng.random() < 0.5:
            reference = rescale(reference, float(np.exp(rng.uniform(np.log(0.6), np.log(1.6)))), rng)
        if rng.random() < 0.5:
            reference = recolour(reference, rng)
        if rng.random() < 0.1:
            search = recolour(search, rng, 0.5)
        if min(reference.shape[:2]) >= 4:
            return np.ascontiguousarray(reference), search, target


def real_screens(names):
    return [load_rgb(str(ROOT / "data" / "screens" / n)) for n in names]


def training_screens(apps_folder=None, app_share=None):
    """The training screenshots and the application captures of
    tools/screens/capture_apps.py (when that folder exists), as the groups
    real_case draws from: with app_share, the captures are one group drawn
    that often and the screenshots another; without it, one group of all."""
    screens = real_screens(REAL_TRAIN)
    apps = []
    if apps_folder and pathlib.Path(apps_folder).is_dir():
        apps = [load_rgb(str(p)) for p in sorted(pathlib.Path(apps_folder).glob("*.png"))]
    if app_share is None or not apps:
        return [(1.0, screens + apps)]
    return [(1.0 - app_share, screens), (app_share, apps)]


# ---- evaluation cases ------------------------------------------------------------

CONDITIONS = ("same", "0.8x", "1.25x", "1.5x", "contrast", "inverted")


def apply_condition(reference, condition, rng):
    if condition in ("0.8x", "1.25x", "1.5x"):
        return rescale(reference, float(condition[:-1]), rng)
    if condition == "contrast":
        x = reference.astype(np.float32)
        x = (x - 128) * rng.uniform(0.6, 0.8) + 128 + rng.uniform(-40, 40)
        return np.clip(x + 0.5, 0, 255).astype(np.uint8)
    if condition == "inverted":
        return 255 - reference
    return reference


def occurs_elsewhere(search, box) -> bool:
    """Whether the block at box appears, pixel for pixel, at another place of
    the search image (then no locator can tell which one is meant)."""
    x0, y0, x1, y1 = box
    h, w = y1 - y0, x1 - x0
    g = search.astype(np.int64) @ np.array([1, 256, 65536], np.int64)
    block = g[y0:y1, x0:x1]
    # Candidate places: equal window sums of the packed pixels and of their squares.
    def window_sums(a):
        c = np.pad(a.cumsum(0).cumsum(1), ((1, 0), (1, 0)))
        return c[h:, w:] - c[:-h, w:] - c[h:, :-w] + c[:-h, :-w]
    small = (g % 1021).astype(np.int64)
    s1, s2 = window_sums(small), window_sums(small * small)
    b = block % 1021
    ys, xs = np.nonzero((s1 == b.sum()) & (s2 == (b * b).sum()))
    for y, x in zip(ys, xs):
        if (x, y) != (x0, y0) and np.array_equal(g[y : y + h, x : x + w], block):
            return True
    return False


def evaluation_cases(seed, count, condition, synthetic: SyntheticSet, screens, synthetic_share=0.5):
    """Held-out cases: a block of 16 to 128 pixels (after the condition's
    rescaling) from a held-out screen, searched for in a 320 x 240 crop at
    100 % scale. Half come from synthetic layouts (widget boxes), half from
    the held-out screenshot (blocks with content). A block that occurs
    again, pixel for pixel, in its crop is skipped: it has no one answer."""
    rng = np.random.default_rng([seed, CONDITIONS.index(condition)])
    cases = []
    while len(cases) < count:
        if rng.random() < synthetic_share:
            layout = synthetic.layouts[int(rng.integers(len(synthetic.layouts)))]
            boxes = layout["boxes"]["1.0"]
            if not boxes:
                continue
            b = boxes[int(rng.integers(len(boxes)))]
            image = synthetic.image(layout, 1.0, layout["themes"][0])
            box = tuple(b[:4])
            source = "synthetic"
        else:
            image = screens[int(rng.integers(len(screens)))]
            h, w = image.shape[:2]
            side = np.exp(rng.uniform(np.log(16), np.log(128)))
            aspect = np.exp(rng.uniform(np.log(0.6), np.log(1.6)))
            bw, bh = int(side * aspect**0.5), int(side / aspect**0.5)
            x0, y0 = int(rng.integers(0, w - bw)), int(rng.integers(0, h - bh))
            box = (x0, y0, x0 + bw, y0 + bh)
            source = "screenshot"
        bw, bh = box[2] - box[0], box[3] - box[1]
        block = image[box[1] : box[3], box[0] : box[2]]
        if min(bw, bh) < 8 or _grey_std(block) < 12:
            continue
        reference = apply_condition(block, condition, rng)
        if not 16 <= max(reference.shape[:2]) <= 128 or min(reference.shape[:2]) < 8:
            continue
        origin = _place(box, image.shape, rng)
        if origin is None:
            continue
        ox, oy = origin
        search = np.ascontiguousarray(image[oy : oy + SEARCH_H, ox : ox + SEARCH_W])
        target = (box[0] - ox, box[1] - oy, box[2] - ox, box[3] - oy)
        if occurs_elsewhere(search, target):
            continue
        cases.append(dict(reference=np.ascontiguousarray(reference), search=search, target=target, source=source))
    return cases
