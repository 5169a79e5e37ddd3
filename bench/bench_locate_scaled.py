"""Scale- and theme-tolerant location: the module's locate_scaled_on_screen_rust
against what a user writes with OpenCV, TinyLocate and exact SAD matching.

Accuracy, on held-out data only, every side on the same cases in one run:

- module: locate_scaled_on_screen_rust(needle, w, h, 0.0, region, 0.5, 2.0,
  allow_inverted) with allow_inverted False and True, the search image painted
  on the simulated desktop (the best answer whatever its score; the score is
  kept for the confidence tables);
- the recipe: the grey needle resized with cv2.resize (default
  interpolation) to 19 scales 0.5 * 4 ** (k / 18), k = 0..18 (a scale is
  skipped where the needle falls below 4 px or outgrows the search image),
  cv2.matchTemplate(TM_CCOEFF_NORMED) and cv2.minMaxLoc at each; the best
  over the scales of |r| (accepts inverted themes) and of r;
- TinyLocate: the shipped model in PyTorch (tools/train/network.py), 320 x 240
  crops only;
- exact SAD: locate_on_screen_rust(needle, w, h, 0.0, region), one scale.

A hit is the centre of the top answer inside the true box. Cases:

- synthetic layouts (tools/screens/generate.py's heldout/ set): a widget cut
  from the 1.0 rendering in the layout's first theme, searched for in the
  1.0 (same), 1.25 and 1.5 renderings of that theme and in the other theme at
  1.0 and 1.25; in the whole rendering and in a 320 x 240 crop holding it;
- data/screens/desktop_b.png: data.evaluation_cases' screenshot cases (the
  TinyLocate accuracy bench's recipe), the reference rescaled, re-contrasted
  or inverted, in 320 x 240 crops;
- GTK's widget factory (bench/capture_theme_pairs.py): a block cut from one
  theme's capture searched for in its pair's (Adwaita to Adwaita:dark,
  HighContrast to HighContrastInverse), and a block of the Adwaita capture
  at GDK_SCALE 1 searched for in the one at 2, and the other way round
  (every place exactly doubled); 320 x 240 crops;
- absent searches: the same references in a rendering of another layout
  (same scale and theme slot), in desktop_b crops that neither overlap
  the block nor hold it pixel for pixel, and in a crop of another page of
  the widget factory. Their top scores give the false-answer rate of each
  confidence.

Speed: a 1920 x 1080 synthetic screen and desktop_b.png, square needles cut
from the screen; both sides must find the same place before a time prints.

    .venv/bin/python bench/bench_locate_scaled.py --json /tmp/scaled.json

Needs opencv-python-headless in .venv, the held-out synthetic set
(tools/screens/generate.py data/generated/synth --train 0 --heldout 60) and
PyTorch (requirements-test.txt) for the TinyLocate column.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import json
import pathlib
import statistics
import sys
import time

import cv2
import numpy as np
from PIL import Image, ImageDraw

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tools" / "train"), str(ROOT / "tests" / "python"), str(ROOT / "tools" / "screens")]

import data  # noqa: E402

SCALES = tuple(0.5 * 4 ** (k / 18) for k in range(19))
MIN_SCALE, MAX_SCALE = 0.5, 2.0
CROP = (data.SEARCH_W, data.SEARCH_H)

# Synthetic conditions: (name, rendering scale, theme slot: 0 the layout's first theme, 1 the other).
SYNTH_CONDITIONS = (("same", 1.0, 0), ("125 %", 1.25, 0), ("150 %", 1.5, 0), ("other theme", 1.0, 1),
                    ("other theme 125 %", 1.25, 1))
SYNTH, SYNTH_CROP, SHOT = "synthetic, whole screen", "synthetic, 320 x 240 crop", "desktop_b, 320 x 240 crop"
GTK = "GTK theme pair, 320 x 240 crop"
GTK_SCALE = "GTK at 100 and 200 %, 320 x 240 crop"
GROUPS = (SYNTH, SYNTH_CROP, SHOT, GTK, GTK_SCALE)
# Real-toolkit theme pairs (bench/capture_theme_pairs.py): the reference's theme and the searched one.
GTK_THEMES = ("Adwaita", "Adwaita:dark", "HighContrast", "HighContrastInverse")
GTK_PAIRS = {"Adwaita to dark": ("Adwaita", "Adwaita:dark"), "HighContrast to inverse": ("HighContrast", "HighContrastInverse")}
GTK_PAGES = ("gtkfactory", "gtkfactory-page2", "gtkfactory-page3")
# Real-toolkit scale pairs: Adwaita at GDK_SCALE 1 and 2 (every place exactly doubled); the factor
# from the reference's capture to the searched one.
GTK_SCALE_PAIRS = {"100 % to 200 %": 2, "200 % to 100 %": 0.5}
# The conditions a recommended confidence must keep 0.9 of the hits of (both synthetic groups pooled).
REQUIRED = (("synthetic", "125 %"), ("synthetic", "150 %"), ("synthetic", "other theme"), (SHOT, "1.25x"),
            (SHOT, "inverted"))
MAX_FALSE, MIN_KEPT = 0.02, 0.9
SHORT = {SYNTH: "synthetic screens", SYNTH_CROP: "synthetic crops", SHOT: "desktop_b", GTK: "GTK",
         GTK_SCALE: "GTK 100/200 %", "synthetic": "synthetic"}
CONFIDENCES = tuple(round(0.5 + 0.05 * k, 2) for k in range(10))

SIDES = ("module", "module_inv", "module_ver", "recipe_abs", "recipe", "tinylocate", "sad")
LABELS = {"module": "module", "module_inv": "module, inverted allowed", "module_ver": "module, defaults (checked)",
          "recipe_abs": "recipe abs(r)", "recipe": "recipe r", "tinylocate": "TinyLocate", "sad": "exact SAD"}
SCORED = ("module", "module_inv", "module_ver", "recipe_abs", "recipe")
# The module's calls: (allow_inverted, verify). module_ver is the call with the defaults, the
# placement check on; its hits kept are counted against the unchecked search's hits (module_inv).
MODULE_CALLS = {"module": (False, False), "module_inv": (True, False), "module_ver": (True, True)}
KEPT_BASE = {"module_ver": "module_inv"}


def grey(rgb):
    """The module's grey conversion of an RGB array."""
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((29 * b + 150 * g + 77 * r) >> 8).astype(np.uint8)


def bgra(rgb):
    out = np.full(rgb.shape[:2] + (4,), 255, np.uint8)
    out[..., 0], out[..., 1], out[..., 2] = rgb[..., 2], rgb[..., 1], rgb[..., 0]
    return out


def recipe(haystack, needle):
    """The OpenCV recipe on grey images: (best by r, best by |r|), each
    (x, y, w, h, score, scale) or None when no scale fits."""
    hh, hw = haystack.shape
    nh, nw = needle.shape
    signed = absolute = None
    for s in SCALES:
        w, h = round(nw * s), round(nh * s)
        if min(w, h) < 4 or w > hw or h > hh:
            continue
        result = cv2.matchTemplate(haystack, cv2.resize(needle, (w, h)), cv2.TM_CCOEFF_NORMED)
        lo, hi, lo_at, hi_at = cv2.minMaxLoc(result)
        if signed is None or hi > signed[4]:
            signed = (hi_at[0], hi_at[1], w, h, hi, s)
        best, at = (hi, hi_at) if hi >= -lo else (-lo, lo_at)
        if absolute is None or best > absolute[4]:
            absolute = (at[0], at[1], w, h, best, s)
    return signed, absolute


class StandIn:
    """The recipe behind the module's call shape, for developing this bench
    before the module has the scaled locator: captures the region from the
    simulated desktop, converts it with the module's grey formula."""

    def __init__(self, rc):
        self.rc = rc

    def locate_scaled_on_screen_rust(self, needle, nw, nh, confidence, region=None, min_scale=MIN_SCALE,
                                     max_scale=MAX_SCALE, allow_inverted=False, verify=False):
        if region is None:
            region = (0, 0, self.rc.get_system_metrics(0), self.rc.get_system_metrics(1))
        left, top, width, height = region
        shot = np.frombuffer(self.rc.capture_screen_gdi(region), np.uint8).reshape(height, width, 4)
        signed, absolute = recipe(grey(shot[..., 2::-1]), np.frombuffer(needle, np.uint8).reshape(nh, nw))
        best = absolute if allow_inverted else signed
        if best is None or best[4] < confidence:
            return None
        return (best[0] + left, best[1] + top, *best[2:])

    def locate_all_scaled_on_screen_rust(self, *args, max_results=16):
        found = self.locate_scaled_on_screen_rust(*args)
        return [] if found is None else [found]


def box_of(answer):
    """(x0, y0, x1, y1, score, scale) from an (x, y, w, h, score, scale) answer."""
    x, y, w, h, score, scale = answer
    return (x, y, x + w, y + h, float(score), float(scale))


def centre_in(a, b):
    cx, cy = (a[0] + a[2]) / 2, (a[1] + a[3]) / 2
    return b[0] <= cx < b[2] and b[1] <= cy < b[3]


def two_tone(rgb):
    """Whether 90 % of the block's grey pixels lie within 4 levels of its two
    commonest levels: a block that is one edge between two flat areas, which
    a zero-mean correlation matches to any such edge at any scale."""
    g = grey(rgb).ravel()
    near = np.convolve(np.bincount(g, minlength=256), np.ones(9, np.int64), "same")
    first = int(near.argmax())
    rest = near.copy()
    rest[max(0, first - 8):first + 9] = 0
    return (near[first] + rest.max()) >= 0.9 * g.size


def copy_places(block, image):
    """The (x, y) top-left corners where the RGB block occurs pixel for pixel in the image."""
    if block.shape[0] > image.shape[0] or block.shape[1] > image.shape[1]:
        return []
    result = cv2.matchTemplate(image.astype(np.float32), block.astype(np.float32), cv2.TM_SQDIFF)
    ys, xs = np.nonzero(result < 0.5)
    return list(zip(xs.tolist(), ys.tolist()))


def occurs_in(block, image):
    """Whether the RGB block occurs pixel for pixel somewhere in the image."""
    return bool(copy_places(block, image))


def occurs_away(block, image, box):
    """Whether the RGB block occurs pixel for pixel in the image at a place
    whose centre lies outside box (x0, y0, x1, y1): a copy that a locator
    may answer, and no hit. (A reference cut at 1.0 can recur unchanged in a
    rendering at another scale or theme: an icon drawn at a fixed size.)"""
    h, w = block.shape[:2]
    return any(not centre_in((x, y, x + w, y + h), box) for x, y in copy_places(block, image))


def like_places(block, image, level=0.99):
    """The (x, y) top-left corners where the grey of the image holds the
    block's grey up to brightness and contrast: a zero-mean normalised
    correlation of at least `level` at the block's own size (the score's own
    notion of the same needle; an inverted copy does not count)."""
    b, g = grey(block), grey(image)
    if b.shape[0] > g.shape[0] or b.shape[1] > g.shape[1] or b.std() == 0:
        return []
    ys, xs = np.nonzero(cv2.matchTemplate(g, b, cv2.TM_CCOEFF_NORMED) >= level)
    return list(zip(xs.tolist(), ys.tolist()))


def holds_like(block, image, level=0.99):
    """Whether the image holds the block up to brightness and contrast somewhere."""
    return bool(like_places(block, image, level))


# ---- cases ------------------------------------------------------------------------


class Images:
    """Search images by key, loaded on first use: "desktop_b", (layout, scale,
    theme) of the synthetic set, ("gtk", page, theme) of the theme pairs."""

    def __init__(self, heldout, pairs=None):
        self.heldout = heldout
        self.shot = data.real_screens(data.REAL_HELDOUT)[0]
        self.pairs = pathlib.Path(pairs) if pairs else None
        self.windows: dict = {}

    def get(self, key):
        if key == "desktop_b":
            return self.shot
        if key[0] == "gtk":
            return self.window(key[1])[key[2]]
        if key[0] == "gtk2":
            return self.doubled(key[1])
        layout, scale, theme = key
        return self.heldout.image(self.heldout.layouts[layout], scale, theme)

    def window(self, page):
        """The captures of one widget-factory page in every theme, cut to the
        rectangle that the window covers in any of them (the rest is the
        black root window)."""
        if page not in self.windows:
            shots = {t: data.load_rgb(str(self.pairs / f"{page}_{t.replace(':', '-')}_s1.0.png")) for t in GTK_THEMES}
            ys, xs = np.nonzero(np.any([s.max(2) > 0 for s in shots.values()], axis=0))
            self.windows[page] = {t: np.ascontiguousarray(s[:ys.max() + 1, :xs.max() + 1]) for t, s in shots.items()}
        return self.windows[page]

    def doubled(self, page):
        """The page's Adwaita capture at GDK_SCALE=2, cut to twice the window
        rectangle of the captures at 1."""
        key = ("gdk2", page)
        if key not in self.windows:
            h, w = self.window(page)["Adwaita"].shape[:2]
            shot = data.load_rgb(str(self.pairs / f"{page}_Adwaita_gdk2.png"))
            self.windows[key] = np.ascontiguousarray(shot[:2 * h, :2 * w])
        return self.windows[key]

    def doubled_halved(self, page):
        """doubled(page) reduced to the size of the capture at 1 (2 x 2 means)."""
        key = ("gdk2 halved", page)
        if key not in self.windows:
            h, w = self.window(page)["Adwaita"].shape[:2]
            self.windows[key] = cv2.resize(self.doubled(page), (w, h), interpolation=cv2.INTER_AREA)
        return self.windows[key]


def check_layouts(heldout):
    """The same widget index is the same widget at every scale: equal counts
    and kinds, and every box the 1.0 box scaled (within rounding)."""
    for layout in heldout.layouts:
        base = layout["boxes"]["1.0"]
        for scale in layout["scales"][1:]:
            boxes = layout["boxes"][str(scale)]
            if len(boxes) != len(base):
                raise SystemExit(f"layout {layout['seed']}: {len(boxes)} boxes at {scale}, {len(base)} at 1.0")
            for a, b in zip(base, boxes):
                if a[4] != b[4] or any(abs(round(v * scale) - u) > 1 for v, u in zip(a[:4], b[:4])):
                    raise SystemExit(f"layout {layout['seed']}: box {a} at 1.0 is {b} at {scale}")


def synthetic_references(images, count, rng):
    """Widgets of the held-out layouts usable as references: at least 8 px
    on a side, 16..128 px on the longer side, not nearly flat, and found
    pixel for pixel nowhere else in any rendering they are searched in:
    neither the widget as drawn there nor the reference itself."""
    heldout = images.heldout
    candidates = [(li, i) for li, layout in enumerate(heldout.layouts) for i in range(len(layout["boxes"]["1.0"]))]
    out, skipped = [], dict(size=0, flat=0, elsewhere=0)
    for k in rng.permutation(len(candidates)):
        li, i = candidates[k]
        layout = heldout.layouts[li]
        x0, y0, x1, y1, kind = layout["boxes"]["1.0"][i]
        if min(x1 - x0, y1 - y0) < 8 or not 16 <= max(x1 - x0, y1 - y0) <= 128:
            skipped["size"] += 1
            continue
        reference = images.get((li, 1.0, layout["themes"][0]))[y0:y1, x0:x1]
        if data._grey_std(reference) < 12:
            skipped["flat"] += 1
            continue
        if any(data.occurs_elsewhere(images.get((li, scale, layout["themes"][slot])), layout["boxes"][str(scale)][i][:4])
               or occurs_away(reference, images.get((li, scale, layout["themes"][slot])),
                              layout["boxes"][str(scale)][i][:4])
               for _, scale, slot in SYNTH_CONDITIONS):
            skipped["elsewhere"] += 1
            continue
        out.append(dict(layout=li, index=i, kind=kind, reference=np.ascontiguousarray(reference)))
        if len(out) == count:
            break
    return out, skipped


def twin_free(images, reference, theme, other, cache):
    """Whether layout `other`, drawn at 1.0 in the reference's own theme,
    holds no pixel-for-pixel copy of it. Generic widgets recur across
    layouts (title-bar buttons, sliders at the same setting, a menu item
    with the same word): a copy in another theme is the same widget, not an
    absent one."""
    import widgets

    key = (other, theme)
    if key not in cache:
        seed = images.heldout.layouts[other]["seed"]
        cache[key] = np.asarray(widgets.render(widgets.make_layout(seed), 1.0, theme)[0].convert("RGB"))
    return not occurs_in(reference, cache[key])


def synthetic_cases(images, references, rng):
    """Present and absent searches for every reference and condition, in
    whole renderings and in 320 x 240 crops. A case is a search image key, an
    origin (the crop's top-left, None for the whole image) and a true box in
    the search image's pixels (None when absent). The absent searches of a
    reference are in one other layout, at the condition's scale and theme
    slot."""
    heldout = images.heldout
    cases, renders = [], {}
    for ref in references:
        layout = heldout.layouts[ref["layout"]]
        for _ in range(50):
            other = int(rng.integers(len(heldout.layouts)))
            if other != ref["layout"] and twin_free(images, ref["reference"], layout["themes"][0], other, renders):
                break
        else:
            other = None
        for condition, scale, slot in SYNTH_CONDITIONS:
            key = (ref["layout"], scale, layout["themes"][slot])
            image = images.get(key)
            box = tuple(layout["boxes"][str(scale)][ref["index"]][:4])
            base = dict(reference=ref["reference"], condition=condition, key=key, ref=ref)
            cases.append(dict(base, group=SYNTH, origin=None, target=box))
            origin = data._place(box, image.shape, rng)
            if origin is not None:
                ox, oy = origin
                cases.append(dict(base, group=SYNTH_CROP, origin=origin,
                                  target=(box[0] - ox, box[1] - oy, box[2] - ox, box[3] - oy)))
            if other is None:
                continue
            key = (other, scale, heldout.layouts[other]["themes"][slot])
            image = images.get(key)
            cases.append(dict(base, group=SYNTH, key=key, origin=None, target=None))
            cases.append(dict(base, group=SYNTH_CROP, key=key, origin=absent_origin(image, rng), target=None))
    return cases


def absent_origin(image, rng):
    """A 320 x 240 crop with content (grey std at least 12, the blocks' own
    floor), drawn uniformly: a flat crop would be an absent search that no
    locator can answer wrongly."""
    for _ in range(100):
        x, y = int(rng.integers(image.shape[1] - CROP[0] + 1)), int(rng.integers(image.shape[0] - CROP[1] + 1))
        if data._grey_std(image[y:y + CROP[1], x:x + CROP[0]]) >= 12:
            break
    return x, y


@contextlib.contextmanager
def recorded_places():
    """Records the crop origins data.evaluation_cases draws (it returns the
    crops only; the absent searches need the block's place on the screen)."""
    original, log = data._place, []

    def place(*args, **kwargs):
        origin = original(*args, **kwargs)
        if origin is not None:
            log.append(origin)
        return origin

    data._place = place
    try:
        yield log
    finally:
        data._place = original


def screenshot_cases(images, seed, count, rng):
    """data.evaluation_cases' screenshot cases of desktop_b (synthetic_share 0),
    and for each an absent search: a crop that does not overlap the block
    and does not hold it pixel for pixel."""
    shot = images.shot
    cases = []
    for condition in data.CONDITIONS:
        with recorded_places() as origins:
            drawn = data.evaluation_cases(seed, count, condition, images.heldout, [shot], synthetic_share=0)
        k = 0
        for c in drawn:
            while not np.array_equal(shot[origins[k][1]:origins[k][1] + CROP[1], origins[k][0]:origins[k][0] + CROP[0]],
                                     c["search"]):
                k += 1
            ox, oy = origins[k]
            t = c["target"]
            block = c["search"][t[1]:t[3], t[0]:t[2]]
            base = dict(reference=c["reference"], condition=condition, key="desktop_b", group=SHOT,
                        block=np.ascontiguousarray(block))
            cases.append(dict(base, origin=(ox, oy), target=tuple(t)))
            x0, y0, x1, y1 = t[0] + ox, t[1] + oy, t[2] + ox, t[3] + oy
            for _ in range(100):
                ax, ay = absent_origin(shot, rng)
                overlaps = ax < x1 and x0 < ax + CROP[0] and ay < y1 and y0 < ay + CROP[1]
                if not overlaps and not occurs_in(block, shot[ay:ay + CROP[1], ax:ax + CROP[0]]):
                    cases.append(dict(base, origin=(ax, ay), target=None))
                    break
    return cases


def same_place(a, b, box):
    """Whether the block at box sits at the same place in both captures: the
    correlation of their gradient magnitudes is highest with no shift (of up
    to 3 px each way) and at least 0.3."""
    def gradient(rgb):
        g = grey(rgb).astype(np.float32)
        return np.hypot(cv2.Sobel(g, cv2.CV_32F, 1, 0), cv2.Sobel(g, cv2.CV_32F, 0, 1))

    x0, y0, x1, y1 = box
    ga = gradient(a[y0:y1, x0:x1])
    gb = gradient(b[max(0, y0 - 3):y1 + 3, max(0, x0 - 3):x1 + 3])
    if ga.std() == 0 or ga.shape[0] > gb.shape[0] or ga.shape[1] > gb.shape[1]:
        return False
    r = cv2.matchTemplate(gb, ga, cv2.TM_CCOEFF_NORMED)
    oy, ox = y0 - max(0, y0 - 3), x0 - max(0, x0 - 3)
    if oy >= r.shape[0] or ox >= r.shape[1]:
        return False
    return r[oy, ox] >= 0.3 and r[oy, ox] >= r.max() - 1e-6


def draw_box(rng, w, h, even=False):
    """A block's box in a w x h capture, as desktop_b's blocks are drawn: 16..128 px
    (log-uniform) at an aspect of 0.6..1.6, at least 8 px a side; on even
    coordinates if asked; None when it does not fit."""
    side = np.exp(rng.uniform(np.log(16), np.log(128)))
    aspect = np.exp(rng.uniform(np.log(0.6), np.log(1.6)))
    bw, bh = int(side * aspect**0.5), int(side / aspect**0.5)
    if even:
        bw, bh = bw // 2 * 2, bh // 2 * 2
    if min(bw, bh) < 8 or bw >= w or bh >= h:
        return None
    x0, y0 = int(rng.integers(0, w - bw)), int(rng.integers(0, h - bh))
    if even:
        x0, y0 = x0 // 2 * 2, y0 // 2 * 2
    return x0, y0, x0 + bw, y0 + bh


def theme_pair_cases(images, count, rng):
    """GTK widget-factory blocks cut from one theme's capture and searched for
    in the paired theme's (same place), in 320 x 240 crops; drawn as
    data.evaluation_cases draws screenshot blocks (16..128 px, not nearly
    flat, found nowhere else in the capture). Absent: the block in a crop of
    another page of the paired theme, a page that holds no copy of it in the
    block's own theme."""
    cases = []
    for condition, (source, paired) in GTK_PAIRS.items():
        drawn, tries = 0, 0
        while drawn < count and tries < 100 * count:
            tries += 1
            page = GTK_PAGES[int(rng.integers(len(GTK_PAGES)))]
            a, b = images.window(page)[source], images.window(page)[paired]
            box = draw_box(rng, a.shape[1], a.shape[0])
            if box is None:
                continue
            x0, y0, x1, y1 = box
            block = a[y0:y1, x0:x1]
            if data._grey_std(block) < 12 or data.occurs_elsewhere(a, box) or data.occurs_elsewhere(b, box) \
                    or occurs_away(block, b, box) or not same_place(a, b, box):
                continue
            origin = data._place(box, b.shape, rng)
            if origin is None:
                continue
            ox, oy = origin
            base = dict(reference=np.ascontiguousarray(block), condition=condition, group=GTK, source=source)
            cases.append(dict(base, key=("gtk", page, paired), origin=origin,
                              target=(x0 - ox, y0 - oy, x1 - ox, y1 - oy)))
            drawn += 1
            others = [p for p in GTK_PAGES if p != page and not occurs_in(block, images.window(p)[source])]
            if others:
                other = others[int(rng.integers(len(others)))]
                origin = absent_origin(images.window(other)[paired], rng)
                cases.append(dict(base, key=("gtk", other, paired), origin=origin, target=None))
    return cases


def scale_pair_cases(images, count, rng):
    """GTK widget-factory blocks cut from the Adwaita capture at one GDK_SCALE
    and searched for in the other's (every place doubled or halved), in
    320 x 240 crops; drawn as the theme pairs' blocks are (16..128 px in the
    reference's capture, on even coordinates at 200 %). The block must sit at
    the same place in both: the 200 % capture reduced to 100 % passes the
    theme pairs' gradient check over it. Absent: the block in a crop of
    another page at the searched scale that holds no copy of it at the
    reference's scale."""
    cases = []
    for condition, factor in GTK_SCALE_PAIRS.items():
        drawn, tries = 0, 0
        while drawn < count and tries < 100 * count:
            tries += 1
            page = GTK_PAGES[int(rng.integers(len(GTK_PAGES)))]
            one, two = images.window(page)["Adwaita"], images.doubled(page)
            source, searched = (one, two) if factor == 2 else (two, one)
            # At 200 % on even coordinates, so that the place at 100 % is whole.
            box = draw_box(rng, source.shape[1], source.shape[0], even=factor != 2)
            if box is None:
                continue
            x0, y0, x1, y1 = box
            block = source[y0:y1, x0:x1]
            target = tuple(int(round(v * factor)) for v in box)
            at_one = box if factor == 2 else target
            if data._grey_std(block) < 12 or data.occurs_elsewhere(source, box) \
                    or occurs_away(block, searched, target) or not same_place(one, images.doubled_halved(page), at_one):
                continue
            origin = data._place(target, searched.shape, rng)
            if origin is None:
                continue
            ox, oy = origin
            key = ("gtk2", page) if factor == 2 else ("gtk", page, "Adwaita")
            base = dict(reference=np.ascontiguousarray(block), condition=condition, group=GTK_SCALE, factor=factor)
            cases.append(dict(base, key=key, origin=origin,
                              target=(target[0] - ox, target[1] - oy, target[2] - ox, target[3] - oy)))
            drawn += 1
            others = [p for p in GTK_PAGES if p != page and not occurs_in(
                block, images.window(p)["Adwaita"] if factor == 2 else images.doubled(p))]
            if others:
                other = others[int(rng.integers(len(others)))]
                key = ("gtk2", other) if factor == 2 else ("gtk", other, "Adwaita")
                cases.append(dict(base, key=key, origin=absent_origin(images.get(key), rng), target=None))
    return cases


def mark_twins(images, cases):
    """Marks the absent searches whose search image, in the reference's own
    rendering, holds the reference up to brightness and contrast (holds_like):
    the same element on another background tint (a menu item with the same
    word), which the pixel-for-pixel checks above let through. Such a search
    is not one for an element that is not there: the tables leave it out of
    the false answers and say how many."""
    import widgets

    renders = {}
    for c in cases:
        if c["target"] is not None:
            continue
        if c["group"] in (SYNTH, SYNTH_CROP):
            layout = images.heldout.layouts[c["ref"]["layout"]]
            other, theme = images.heldout.layouts[c["key"][0]]["seed"], layout["themes"][0]
            if (other, theme) not in renders:
                renders[(other, theme)] = np.asarray(widgets.render(widgets.make_layout(other), 1.0, theme)[0].convert("RGB"))
            c["twin"] = holds_like(c["reference"], renders[(other, theme)])
        elif c["group"] == SHOT:
            c["twin"] = holds_like(c["block"], search_image(images, c))
        elif c["group"] == GTK:
            page = c["key"][1]
            c["twin"] = holds_like(c["reference"], images.window(page)[c["source"]])
        else:  # GTK at two scales: the other page at the reference's scale
            page = c["key"][1]
            c["twin"] = holds_like(c["reference"], images.window(page)["Adwaita"] if c["factor"] == 2
                                   else images.doubled(page))


def mark_copies(images, cases):
    """Gives each present search the boxes, clear of the true box, where its
    search image holds the reference up to brightness and contrast: an icon
    that a layout also draws in a smaller widget, so that at 125 % that copy
    has the reference's own size, or a block that recurs. The reference draw
    leaves out pixel-for-pixel copies only; an answer on one of these is
    counted right (right())."""
    for c in cases:
        if c["target"] is None:
            continue
        h, w = c["reference"].shape[:2]
        t = c["target"]
        c["copies"] = [(x, y, x + w, y + h) for x, y in like_places(c["reference"], search_image(images, c))
                       if x + w <= t[0] or t[2] <= x or y + h <= t[1] or t[3] <= y]


def search_image(images, case):
    image = images.get(case["key"])
    if case["origin"] is None:
        return image
    ox, oy = case["origin"]
    return np.ascontiguousarray(image[oy:oy + CROP[1], ox:ox + CROP[0]])


# ---- running ----------------------------------------------------------------------


class Runner:
    def __init__(self, rc, locator, sim):
        self.rc, self.locator, self.sim = rc, locator, sim
        self.errors: dict = {}

    def call(self, side, function, *args):
        try:
            return function(*args)
        except Exception as e:  # recorded and reported: a raising case counts as no answer
            key = (side, f"{type(e).__name__}: {e}")
            self.errors[key] = self.errors.get(key, 0) + 1
            return None

    def run(self, images, case):
        search = search_image(images, case)
        h, w = search.shape[:2]
        shot = bgra(search)
        self.sim.put_pixels(0, 0, w, h, shot.tobytes())
        region = (0, 0, w, h)
        ref = case["reference"]
        rh, rw = ref.shape[:2]
        needle = grey(ref).tobytes()
        answers = {}
        for side, (inverted, verify) in MODULE_CALLS.items():
            found = self.call(side, self.locator.locate_scaled_on_screen_rust, needle, rw, rh, 0.0, region,
                              MIN_SCALE, MAX_SCALE, inverted, verify)
            answers[side] = None if found is None else box_of(found)
        signed, absolute = recipe(cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY), cv2.cvtColor(ref, cv2.COLOR_RGB2GRAY))
        answers["recipe"] = None if signed is None else box_of(signed)
        answers["recipe_abs"] = None if absolute is None else box_of(absolute)
        if case["target"] is not None:
            found = self.call("sad", self.rc.locate_on_screen_rust, needle, rw, rh, 0.0, region)
            answers["sad"] = None if found is None else (found[0], found[1], found[0] + found[2], found[1] + found[3])
        return answers


def tinylocate_answers(images, cases, model, threads):
    """TinyLocate's best box for every present 320 x 240 case, by the network in PyTorch."""
    import torch

    import network
    import train

    torch.set_num_threads(threads)
    net = network.TinyLocateNet()
    network.load_tln(net, model)
    net.eval()
    out = []
    for i in range(0, len(cases), 32):
        chunk = [dict(reference=c["reference"], search=search_image(images, c)) for c in cases[i:i + 32]]
        out.extend(tuple(float(v) for v in p) for p in train.predict(net, chunk))
    return out


def hit(answer, target):
    return answer is not None and centre_in(answer, target)


def right(answer, case):
    """A hit on the true box, or on a copy of the reference at its own size
    elsewhere on the search image (mark_copies): the reference itself, up to
    brightness and contrast, is as right an answer as the element."""
    return hit(answer, case["target"]) or (answer is not None and any(centre_in(answer, b) for b in case.get("copies", ())))


# ---- figures ----------------------------------------------------------------------


def condition_key(case):
    group = "synthetic" if case["group"] in (SYNTH, SYNTH_CROP) else case["group"]
    return group, case["condition"]


def by_condition(cases):
    rows = {}
    for c in cases:
        if c["target"] is not None:
            rows.setdefault((c["group"], c["condition"]), []).append(c)
    return rows


def present_groups(cases):
    return [g for g in GROUPS if any(c["group"] == g for c in cases)]


def true_scale(case):
    """Needle size on screen / needle size given, from the true box."""
    t, (rh, rw) = case["target"], case["reference"].shape[:2]
    return float(np.sqrt((t[2] - t[0]) * (t[3] - t[1]) / (rw * rh)))


def hit_table(cases, figures):
    print("\n### Hit rate (top answer at confidence 0.0; centre inside the true box, or inside a copy of the "
          "reference at its own size elsewhere)\n")
    print("| search | condition | cases | " + " | ".join(LABELS[s] for s in SIDES) + " |")
    print("|---|---|---|" + "---|" * len(SIDES))
    figures["hit"] = {}
    for (group, condition), rs in by_condition(cases).items():
        cells = []
        for side in SIDES:
            got = [r["answers"].get(side, "n/a") for r in rs]
            if any(isinstance(g, str) for g in got):
                cells.append("n/a")
                continue
            rate = float(np.mean([right(g, r) for g, r in zip(got, rs)]))
            figures["hit"].setdefault(f"{group} / {condition}", {})[side] = rate
            cells.append(f"{rate:.2f}")
        print(f"| {group} | {condition} | {len(rs)} | " + " | ".join(cells) + " |")


def hit_quality_table(cases, figures):
    """Among hits: the score (median, 10th percentile) and how often the
    scale found is within 10 % of the true one; for the same condition (an
    exact copy), how often the answer is the true box itself."""
    print("\n### Hits: score median / 10th percentile, share with the scale within 10 %\n")
    print("| search | condition | " + " | ".join(LABELS[s] for s in SCORED) + " |")
    print("|---|---|" + "---|" * len(SCORED))
    figures["hit_quality"] = {}
    for (group, condition), rs in by_condition(cases).items():
        cells = []
        for side in SCORED:
            hs = [r for r in rs if hit(r["answers"][side], r["target"])]
            if not hs:
                cells.append("-")
                continue
            score = np.array([r["answers"][side][4] for r in hs])
            scale_ok = np.mean([abs(np.log(r["answers"][side][5] / true_scale(r))) <= np.log(1.1) for r in hs])
            figures["hit_quality"].setdefault(f"{group} / {condition}", {})[side] = dict(
                median=float(np.median(score)), p10=float(np.quantile(score, 0.1)), scale_within_10=float(scale_ok))
            cells.append(f"{np.median(score):.2f} / {np.quantile(score, 0.1):.2f}, {scale_ok:.2f}")
        print(f"| {group} | {condition} | " + " | ".join(cells) + " |")
    print("\nExact copies (condition same): share of answers that are the true box itself")
    print("\n| search | cases | " + " | ".join(LABELS[s] for s in SCORED + ("sad",)) + " |")
    print("|---|---|" + "---|" * (len(SCORED) + 1))
    for (group, condition), rs in by_condition(cases).items():
        if condition != "same":
            continue
        cells = [f"{np.mean([r['answers'][side] is not None and tuple(r['answers'][side][:4]) == tuple(r['target']) for r in rs]):.2f}"
                 for side in SCORED + ("sad",)]
        print(f"| {group} | {len(rs)} | " + " | ".join(cells) + " |")


def absent_tables(cases, figures):
    absent = [c for c in cases if c["target"] is None and not c["twin"]]
    print("\n### Absent searches: top score quantiles (95th / 98th / 99th)\n")
    print("| absent searches | cases | " + " | ".join(LABELS[s] for s in SCORED) + " |")
    print("|---|---|" + "---|" * len(SCORED))
    figures["absent_quantiles"] = {}

    def row(label, rs):
        cells = []
        for side in SCORED:
            score = np.array([r["answers"][side][4] if r["answers"][side] else 0.0 for r in rs])
            q = np.quantile(score, [0.95, 0.98, 0.99]) if len(score) else [float("nan")] * 3
            figures["absent_quantiles"].setdefault(label, {})[side] = [float(v) for v in q]
            cells.append(" / ".join(f"{v:.2f}" for v in q))
        print(f"| {label} | {len(rs)} | " + " | ".join(cells) + " |")

    for group in present_groups(absent):
        row(group, [c for c in absent if c["group"] == group])
    row("all", absent)
    row("two-tone references", [c for c in absent if c["two_tone"]])
    row("other references", [c for c in absent if not c["two_tone"]])
    for label, lo, hi in (("reference below 24 px", 0, 24), ("reference 24-48 px", 24, 49),
                          ("reference above 48 px", 49, 10**9)):
        row(label, [c for c in absent if lo <= max(c["reference"].shape[:2]) < hi])


def verdict(rows, required, groups):
    """The confidences of the table that meet the criterion, and a sentence
    on them; when none does, the two ends that cannot both be had: the lowest
    confidence with few false answers, and the highest that keeps the hits."""
    def ok(false, kept):
        return max(false.values()) <= MAX_FALSE and all(kept.get(k, 0.0) >= MIN_KEPT for k in required)

    meeting = [c for c, (false, kept) in rows.items() if ok(false, kept)]
    if meeting:
        return meeting, f"{meeting[0]:.2f}" + (f" (met up to {meeting[-1]:.2f})" if len(meeting) > 1 else "")
    safe = [c for c, (f, _) in rows.items() if max(f.values()) <= MAX_FALSE]
    keeping = [c for c, (_, k) in rows.items() if all(k.get(r, 0.0) >= MIN_KEPT for r in required)]
    parts = []
    if safe:
        k = rows[safe[0]][1]
        parts.append(f"at most {MAX_FALSE:.0%} false answers from {safe[0]:.2f}, which keeps "
                     + ", ".join(f"{k.get(r, 0.0):.2f} of {SHORT[r[0]]} {r[1]}" for r in required))
    else:
        parts.append(f"no confidence up to {CONFIDENCES[-1]} gives at most {MAX_FALSE:.0%} false answers")
    if keeping:
        f = rows[keeping[-1]][0]
        parts.append(f"{MIN_KEPT} of the hits kept up to {keeping[-1]:.2f}, with false answers "
                     + " / ".join(f"{f[g]:.3f}" for g in groups))
    else:
        parts.append(f"no confidence from {CONFIDENCES[0]} keeps {MIN_KEPT} of the hits")
    return [], "none (" + "; ".join(parts) + ")"


def confidence_tables(cases, figures):
    present = [c for c in cases if c["target"] is not None]
    absent = [c for c in cases if c["target"] is None and not c["twin"]]
    with_twins = [c for c in cases if c["target"] is None]
    kept_columns = list(dict.fromkeys(condition_key(c) for c in present))
    groups = present_groups(absent)
    gtk = [k for k in kept_columns if k[0] == GTK]
    figures["confidence"], figures["recommended"], figures["recommended_with_gtk"] = {}, {}, {}
    for side in SCORED:
        print(f"\n### {LABELS[side]}: false answers on absent searches and hits kept, by confidence\n")
        header = ["confidence"] + [f"false: {SHORT[g]}" for g in groups]
        header += [f"kept: {SHORT[g]} {cnd}" for g, cnd in kept_columns] + ["meets"]
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        base = KEPT_BASE.get(side, side)
        hits_of = {k: [c for c in present if condition_key(c) == k and right(c["answers"][base], c)]
                   for k in kept_columns}

        def stands(c, conf):
            """The side's answer to a search that its base hits: still the element, scoring conf or more."""
            a = c["answers"][side]
            return right(a, c) and a[4] >= conf

        rows = {}
        for conf in CONFIDENCES:
            false = {}
            for group in groups:
                rs = [c for c in absent if c["group"] == group]
                false[group] = float(np.mean([bool(r["answers"][side]) and r["answers"][side][4] >= conf for r in rs]))
            kept = {k: (float(np.mean([stands(c, conf) for c in hs])) if hs else 0.0)
                    for k, hs in hits_of.items()}
            rows[conf] = (false, kept)
        meeting, what = verdict(rows, REQUIRED, groups)
        for conf, (false, kept) in rows.items():
            figures["confidence"].setdefault(side, {})[str(conf)] = dict(
                false=false, kept={" / ".join(k): v for k, v in kept.items()}, meets=conf in meeting)
            print(f"| {conf:.2f} | " + " | ".join(f"{false[g]:.3f}" for g in groups) + " | "
                  + " | ".join(f"{kept[k]:.2f}" for k in kept_columns) + f" | {'yes' if conf in meeting else ''} |")
        figures["recommended"][side] = meeting
        answered = {g: float(np.mean([bool(r["answers"][side]) and r["answers"][side][4] >= (meeting[0] if meeting else 0.8)
                                      for r in with_twins if r["group"] == g])) for g in groups}
        print(f"(With the absent searches that hold the reference up to brightness and contrast counted as absent too, "
              f"false answers at {meeting[0] if meeting else 0.8:.2f}: " + " / ".join(f"{answered[g]:.3f}" for g in groups) + ")")
        print(f"\nLowest confidence with at most {MAX_FALSE:.0%} false answers in every absent group and at least "
              f"{MIN_KEPT} of the hits kept on {', '.join(f'{SHORT[g]} {c}' for g, c in REQUIRED)}: {what}")
        if gtk:
            meeting, what = verdict(rows, REQUIRED + tuple(gtk), groups)
            figures["recommended_with_gtk"][side] = meeting
            print(f"The same with the GTK pairs' hits also kept: {what}")
        # The same criterion over references that are not two-tone (present and absent alike).
        rows = {}
        for conf in CONFIDENCES:
            false = {g: float(np.mean([bool(r["answers"][side]) and r["answers"][side][4] >= conf
                                       for r in absent if r["group"] == g and not r["two_tone"]])) for g in groups}
            kept = {k: float(np.mean([stands(c, conf) for c in hs if not c["two_tone"]]))
                    for k, hs in hits_of.items() if any(not c["two_tone"] for c in hs)}
            rows[conf] = (false, kept)
        meeting, what = verdict(rows, REQUIRED, groups)
        figures.setdefault("recommended_without_two_tone", {})[side] = meeting
        print(f"The same over references that are not two-tone: {what}; false answers at "
              + ", ".join(f"{c:.2f}: " + " / ".join(f"{rows[c][0][g]:.3f}" for g in groups) for c in (0.8, 0.85, 0.9)))
    v = figures["recommended"]["module_ver"]
    print(f"\nverify: with the placement check (the defaults) the criterion is met at {v or 'no confidence'}; "
          f"without it (inverted allowed) at {figures['recommended']['module_inv'] or 'no confidence'}")
    a, b = figures["recommended"]["module"], figures["recommended"]["module_inv"]
    if a or b:
        choice = "True" if b and (not a or b[0] <= a[0]) else "False"
        print(f"\nallow_inverted default the figures support: {choice} "
              f"(met without inversion: {a or 'never'}; with: {b or 'never'})")
    else:
        print("\nallow_inverted: the criterion is met neither with nor without inversion")


def truth_score(images, case):
    """Zero-mean normalised correlation of the reference, resized to the true
    box (cv2.resize, linear), with the true box's grey pixels."""
    t = case["target"]
    r = cv2.resize(grey(case["reference"]), (t[2] - t[0], t[3] - t[1])).astype(np.float64)
    s = grey(search_image(images, case)[t[1]:t[3], t[0]:t[2]]).astype(np.float64)
    r, s = r - r.mean(), s - s.mean()
    return float((r * s).sum() / max(1e-12, np.sqrt((r * r).sum() * (s * s).sum())))


def miss_analysis(runner, images, cases, figures):
    """Present searches the module misses and the recipe of the same kind
    hits. A miss is a search fault when the true place scores higher than the
    module's answer: by the correlation of the reference resized to the true
    box, or by the module itself asked in a small region around the true box.
    Otherwise the module's score ranks a lookalike first."""
    print("\n### Module misses where the recipe hits (in brackets, search faults: the true place scores above "
          "the module's answer)\n")
    print("| search | condition | module misses, recipe r hits | inverted allowed misses, recipe abs hits |")
    print("|---|---|---|---|")
    figures["misses"] = {}
    for (group, condition), rs in by_condition(cases).items():
        cells = []
        for side, peer in (("module", "recipe"), ("module_inv", "recipe_abs")):
            misses = [r for r in rs if not right(r["answers"][side], r) and right(r["answers"][peer], r)]
            faults = 0
            for r in misses:
                search = search_image(images, r)
                h, w = search.shape[:2]
                runner.sim.put_pixels(0, 0, w, h, bgra(search).tobytes())
                t = r["target"]
                pad = max(8, (t[2] - t[0] + t[3] - t[1]) // 8)
                x0, y0 = max(0, t[0] - pad), max(0, t[1] - pad)
                x1, y1 = min(w, t[2] + pad), min(h, t[3] + pad)
                ref = r["reference"]
                found = runner.call(side, runner.locator.locate_scaled_on_screen_rust, grey(ref).tobytes(), ref.shape[1],
                                    ref.shape[0], 0.0, (x0, y0, x1 - x0, y1 - y0), MIN_SCALE, MAX_SCALE,
                                    side == "module_inv", False)
                near = None if found is None else box_of(found)
                truth = truth_score(images, r)
                truth = abs(truth) if side == "module_inv" else truth
                r.setdefault("near_truth", {})[side] = (near, truth)
                answer = r["answers"][side][4] if r["answers"][side] else -1.0
                if truth > answer + 0.01 or (near is not None and hit(near, t) and near[4] > answer + 0.01):
                    r.setdefault("fault", set()).add(side)
                    faults += 1
            figures["misses"].setdefault(f"{group} / {condition}", {})[side] = [len(misses), faults]
            cells.append(f"{len(misses)} of {len(rs)} ({faults})")
        print(f"| {group} | {condition} | " + " | ".join(cells) + " |")


def save_misses(images, cases, folder, limit):
    """Cases the module misses and the recipe of the same kind hits, search
    faults first: reference and search image as PNG pairs, an annotated copy,
    and a line on each in index.txt."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    found = {}
    for c in cases:
        if c["target"] is None:
            continue
        for side, peer in (("module_inv", "recipe_abs"), ("module", "recipe")):
            if not right(c["answers"][side], c) and right(c["answers"][peer], c):
                found.setdefault((c["group"], c["condition"]), []).append((side not in c.get("fault", ()), c, side, peer))
                break
    for v in found.values():
        v.sort(key=lambda x: x[0])
    picked = []
    for fault_first in (False, True):  # a round of search faults over the conditions, then the rest
        while len(picked) < limit and any(v and v[0][0] == fault_first for v in found.values()):
            for v in found.values():
                if v and v[0][0] == fault_first and len(picked) < limit:
                    picked.append(v.pop(0)[1:])
    lines = []
    for n, (c, side, peer) in enumerate(picked):
        search = search_image(images, c)
        stem = f"{n:02d}"
        Image.fromarray(c["reference"]).save(folder / f"{stem}_reference.png")
        Image.fromarray(search).save(folder / f"{stem}_search.png")
        annotated = Image.fromarray(search).convert("RGB")
        draw = ImageDraw.Draw(annotated)
        draw.rectangle([c["target"][0], c["target"][1], c["target"][2] - 1, c["target"][3] - 1], outline=(0, 200, 0))
        for ans, colour in ((c["answers"][side], (255, 0, 0)), (c["answers"][peer], (0, 90, 255))):
            if ans:
                draw.rectangle([ans[0], ans[1], ans[2] - 1, ans[3] - 1], outline=colour)
        annotated.save(folder / f"{stem}_answers.png")
        if c["key"] == "desktop_b":
            where = "desktop_b.png"
        elif c["key"][0] == "gtk":
            where = f"{c['key'][1]} {c['key'][2]} (window part of the capture)"
        else:
            where = (f"layout {images.heldout.layouts[c['key'][0]]['seed']} widget {c['ref']['index']} "
                     f"({c['ref']['kind']}), rendering s{c['key'][1]} {c['key'][2]}")
        near, truth = c["near_truth"][side]
        verdict = ("SEARCH FAULT" if side in c.get("fault", ()) else "lookalike ranked first") + \
            f" (correlation at the true box {truth:.3f}; asked near the true box the module answers {fmt(near)})"
        lines.append(f"{stem}: {c['group']}, {c['condition']}, {where}, crop origin {c['origin']}; reference "
                     f"{c['reference'].shape[1]} x {c['reference'].shape[0]}, true box {tuple(c['target'])}; "
                     f"{LABELS[side]} answers {fmt(c['answers'][side])} (miss), {LABELS[peer]} {fmt(c['answers'][peer])} "
                     f"(hit); {verdict}")
    (folder / "index.txt").write_text(
        "Each NN: NN_reference.png (the needle, RGB; the module gets its grey), NN_search.png (painted at (0, 0), "
        "region (0, 0, width, height)), NN_answers.png (green: true box, red: module, blue: recipe).\n"
        + "\n".join(lines) + "\n")
    return lines


def fmt(a):
    if a is None:
        return "None"
    return f"box ({a[0]}, {a[1]}, {a[2]}, {a[3]}) score {a[4]:.3f} scale {a[5]:.3f}"


# ---- speed ------------------------------------------------------------------------


def speed_screens():
    import generate
    import widgets

    seed = generate.HELDOUT_BASE + 500  # a held-out seed, laid out at 1920 x 1080
    image, _ = widgets.render(widgets.make_layout(seed, 1920, 1080), 1.0, generate.themes_for(seed)[0])
    return [(f"synthetic layout {seed}, 1920 x 1080", np.asarray(image.convert("RGB"))),
            ("desktop_b.png", data.real_screens(data.REAL_HELDOUT)[0])]


SPEED_LABELS = dict(LABELS, recipe="recipe abs(r)")


def unique(g, x, y, n):
    """Whether the grey n x n block at (x, y) is the only place of the grey
    screen correlating 0.95 or more with it at scale 1 (so a block that
    recurs, exactly or as a re-coloured copy, is not used as a speed needle)."""
    r = cv2.matchTemplate(g, g[y:y + n, x:x + n], cv2.TM_CCOEFF_NORMED)
    r[max(0, y - n // 2):y + n // 2 + 1, max(0, x - n // 2):x + n // 2 + 1] = -1
    return float(r.max()) < 0.95


def draw_block(rng, g, rgb, n, once=True):
    """(x, y, grey block) of an n x n needle with content at a drawn place of
    the screen (grey g, colours rgb), not two-tone, and with once, occurring
    nowhere else (unique); the last one drawn if 500 draws find none."""
    h, w = g.shape
    for _ in range(500):
        x, y = int(rng.integers(w - n)), int(rng.integers(h - n))
        block = np.ascontiguousarray(g[y:y + n, x:x + n])
        if block.std() >= 30 and not two_tone(rgb[y:y + n, x:x + n]) and (not once or unique(g, x, y, n)):
            break
    return x, y, block


def module_side(locator, needle, n, inverted, verify):
    return lambda: locator.locate_scaled_on_screen_rust(needle, n, n, 0.0, None, MIN_SCALE, MAX_SCALE, inverted, verify)


def time_sides(sides, runs):
    """Median milliseconds of each side over runs calls, the sides alternating
    so that load changes reach all of them."""
    times = {k: [] for k in sides}
    for _ in range(runs):
        for k, f in sides.items():
            start = time.perf_counter()
            f()
            times[k].append(time.perf_counter() - start)
    return {k: statistics.median(v) * 1000 for k, v in times.items()}


def speed(rc, locator, sim, sizes, runs, rng, figures):
    print(f"\n### Speed: 1920 x 1080 screens, scales {MIN_SCALE}..{MAX_SCALE}, median of {runs} runs each "
          f"(OpenCV {cv2.__version__}, {cv2.getNumThreads()} threads)\n")
    print("| screen | needle | module ms | module, inverted allowed ms | module, defaults (checked) ms | recipe ms "
          "| exact SAD, one scale ms | recipe / module | recipe / module, inverted | recipe / module, defaults "
          "| module / SAD |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    ratios = {"module": [], "module_inv": [], "module_ver": []}
    figures["speed"] = []
    for name, screen in speed_screens():
        h, w = screen.shape[:2]
        shot = bgra(screen)
        sim.put_pixels(0, 0, w, h, shot.tobytes())
        g = grey(screen)
        for n in sizes:
            for attempt in range(3):
                # A needle with content that occurs once on the screen, at a drawn place.
                x, y, block = draw_block(rng, g, screen, n)
                needle = block.tobytes()
                sides = {
                    "module": module_side(locator, needle, n, False, False),
                    "module_inv": module_side(locator, needle, n, True, False),
                    "module_ver": module_side(locator, needle, n, True, True),
                    "recipe": lambda: recipe(cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY), block)[1],
                    "sad": lambda: rc.locate_on_screen_rust(needle, n, n, 0.0),
                }
                # Every side must find the place the needle was cut from before any time counts.
                answers = {k: f() for k, f in sides.items()}
                boxes = {k: box_of(v) if k != "sad" else (v[0], v[1], v[0] + v[2], v[1] + v[3], 1.0, 1.0)
                         for k, v in answers.items() if v is not None}
                truth = (x, y, x + n, y + n)
                agree = len(boxes) == len(sides) and all(centre_in(b, truth) and centre_in(truth, b) for b in boxes.values())
                row = dict(screen=name, needle=n, place=truth, agree=agree,
                           answers={k: list(v) if v else None for k, v in answers.items()})
                figures["speed"].append(row)
                if agree:
                    break
                print(f"| {name} | {n} x {n} cut at ({x}, {y}) | not timed, answers differ: "
                      + "; ".join(f"{SPEED_LABELS[k]} {answers[k]}" for k in sides) + " | | | | | | | | |", flush=True)
            if not agree:
                continue
            t = time_sides(sides, runs)
            row.update(ms=t)
            for k in ratios:
                ratios[k].append(t["recipe"] / t[k])
            print(f"| {name} | {n} x {n} | {t['module']:.1f} | {t['module_inv']:.1f} | {t['module_ver']:.1f} "
                  f"| {t['recipe']:.1f} | {t['sad']:.2f} | {t['recipe'] / t['module']:.1f}x "
                  f"| {t['recipe'] / t['module_inv']:.1f}x | {t['recipe'] / t['module_ver']:.1f}x "
                  f"| {t['module'] / t['sad']:.1f}x |", flush=True)
    for k, v in ratios.items():
        if v:
            print(f"\nRecipe / {LABELS[k]} over {len(v)} needles: median {statistics.median(v):.1f}x, worst {min(v):.1f}x")
            figures.setdefault("speed_ratio", {})[k] = dict(median=statistics.median(v), worst=min(v), needles=len(v))

    # A needle that is not on the screen is the slow path: no placement
    # correlates 0.9, so with inverted placements allowed the edge images are
    # searched too. Nothing to agree on here; times only.
    print(f"\n### Speed, a needle that is not on the screen (cut from the other screen): median of {runs} runs each\n")
    print("| screen | needle | module, inverted allowed ms | module, defaults (checked) ms | recipe ms "
          "| recipe / module, inverted | recipe / module, defaults | top score, inverted allowed |")
    print("|---|---|---|---|---|---|---|---|")
    absent = {"module_inv": [], "module_ver": []}
    figures["speed_absent"] = []
    screens = speed_screens()
    for i, (name, screen) in enumerate(screens):
        h, w = screen.shape[:2]
        shot = bgra(screen)
        sim.put_pixels(0, 0, w, h, shot.tobytes())
        source = screens[1 - i][1]
        sg = grey(source)
        for n in sizes:
            _, _, block = draw_block(rng, sg, source, n, once=False)
            needle = block.tobytes()
            sides = {
                "module_inv": module_side(locator, needle, n, True, False),
                "module_ver": module_side(locator, needle, n, True, True),
                "recipe": lambda: recipe(cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY), block)[1],
            }
            top = sides["module_inv"]()
            t = time_sides(sides, runs)
            for k in absent:
                absent[k].append(t["recipe"] / t[k])
            figures["speed_absent"].append(dict(screen=name, needle=n, ms=t, top=None if top is None else list(top)))
            print(f"| {name} | {n} x {n} | {t['module_inv']:.1f} | {t['module_ver']:.1f} | {t['recipe']:.1f} "
                  f"| {t['recipe'] / t['module_inv']:.1f}x | {t['recipe'] / t['module_ver']:.1f}x "
                  f"| {'none' if top is None else f'{top[4]:.2f}'} |", flush=True)
    for k, v in absent.items():
        if v:
            print(f"\nRecipe / {LABELS[k]}, needle not on the screen, over {len(v)} needles: "
                  f"median {statistics.median(v):.1f}x, worst {min(v):.1f}x")
            figures.setdefault("speed_absent_ratio", {})[k] = dict(median=statistics.median(v), worst=min(v))


# ---- main -------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=None,
                        help="synthetic references, and desktop_b cases per condition (default 100, --quick 20)")
    parser.add_argument("--quick", action="store_true", help="fewer cases, needles and runs")
    parser.add_argument("--runs", type=int, default=None, help="timed runs per side and needle (default 5, --quick 2)")
    parser.add_argument("--model", default=str(ROOT / "data" / "models" / "tinylocate_ui_v2.tln"))
    parser.add_argument("--threads", type=int, default=2, help="PyTorch threads for TinyLocate")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--synthetic", default=str(ROOT / "data" / "generated" / "synth" / "heldout"))
    parser.add_argument("--theme-pairs", default=str(ROOT / "data" / "generated" / "theme_pairs"),
                        help="GTK captures of bench/capture_theme_pairs.py (left out when missing)")
    parser.add_argument("--no-speed", action="store_true")
    parser.add_argument("--no-accuracy", action="store_true")
    parser.add_argument("--stand-in", action="store_true", help="use the OpenCV stand-in even if the module has the locator")
    parser.add_argument("--misses", help="save cases the module misses and the recipe hits here")
    parser.add_argument("--misses-max", type=int, default=12)
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    count = args.cases or (20 if args.quick else 100)
    runs = args.runs or (2 if args.quick else 5)
    sizes = (16, 48, 128) if args.quick else (16, 24, 32, 48, 64, 96, 128)

    import _rust_core as rc
    from simdesktop import SIM

    SIM.reset()
    real = hasattr(rc, "locate_scaled_on_screen_rust") and not args.stand_in
    locator = rc if real else StandIn(rc)
    import hashlib

    built = pathlib.Path(rc.__file__)
    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(built.stat().st_mtime))
    digest = hashlib.sha256(built.read_bytes()).hexdigest()[:12]
    print(f"module {rc.__file__} (built {stamp}, sha256 {digest}); scaled locator: "
          f"{'the module' if real else 'STAND-IN (the recipe through the capture)'}")
    figures = dict(module=rc.__file__, module_sha256=digest, module_built=stamp, stand_in=not real, opencv=cv2.__version__, opencv_threads=cv2.getNumThreads(),
                   cases=count, seed=args.seed)
    started = time.perf_counter()

    def progress(what):
        print(f"[{time.perf_counter() - started:6.0f} s] {what}", file=sys.stderr, flush=True)

    if not args.no_accuracy:
        pairs = pathlib.Path(args.theme_pairs)
        have_pairs = all((pairs / f"{p}_{t.replace(':', '-')}_s1.0.png").exists() for p in GTK_PAGES for t in GTK_THEMES)
        have_doubled = have_pairs and all((pairs / f"{p}_Adwaita_gdk2.png").exists() for p in GTK_PAGES)
        images = Images(data.SyntheticSet(args.synthetic), pairs if have_pairs else None)
        check_layouts(images.heldout)
        rng = np.random.default_rng(args.seed)
        references, skipped = synthetic_references(images, count, rng)
        cases = synthetic_cases(images, references, rng)
        cases += screenshot_cases(images, args.seed, count, rng)
        if have_pairs:
            cases += theme_pair_cases(images, min(count, 50), rng)
        else:
            print(f"no GTK theme pairs in {pairs} (bench/capture_theme_pairs.py makes them): left out")
        if have_doubled:
            cases += scale_pair_cases(images, min(count, 50), rng)
        else:
            print(f"no GTK captures at GDK_SCALE=2 in {pairs} (bench/capture_theme_pairs.py makes them): left out")
        present = [c for c in cases if c["target"] is not None]
        for c in cases:
            c["two_tone"] = two_tone(c["reference"])
        mark_twins(images, cases)
        twins = {g: sum(c["target"] is None and c.get("twin", False) for c in cases if c["group"] == g) for g in GROUPS}
        print(f"{len(references)} synthetic references from {len(images.heldout.layouts)} held-out layouts (passed over: "
              f"{skipped['size']} by size, {skipped['flat']} nearly flat, {skipped['elsewhere']} found elsewhere); "
              f"{len(present)} present and {len(cases) - len(present)} absent searches, of which "
              f"{sum(twins.values())} hold the reference up to brightness and contrast (correlation 0.99 or more at its "
              f"own size, in its own rendering) and are left out of the false answers: "
              + ", ".join(f"{SHORT[g]} {n}" for g, n in twins.items() if n))
        figures["absent_twins"] = twins
        mark_copies(images, cases)
        copies = collections.Counter(f"{c['group']} / {c['condition']}" for c in present if c["copies"])
        print(f"{sum(copies.values())} present searches hold the reference up to brightness and contrast (correlation "
              f"0.99 or more at its own size) clear of the true box as well; an answer there counts as a hit: "
              + (", ".join(f"{k} {n}" for k, n in copies.items()) or "none"))
        figures["present_copies"] = copies
        progress(f"{len(cases)} cases drawn")
        runner = Runner(rc, locator, SIM)
        for i, c in enumerate(cases):
            c["answers"] = runner.run(images, c)
            if (i + 1) % 200 == 0:
                progress(f"{i + 1} of {len(cases)} searches")
        # TinyLocate learnt from the application captures, the widget factory's among them: not held out for it.
        crops = [c for c in present if c["origin"] is not None and c["group"] not in (GTK, GTK_SCALE)]
        for c, a in zip(crops, tinylocate_answers(images, crops, args.model, args.threads)):
            c["answers"]["tinylocate"] = a
        for c in present:
            c["answers"].setdefault("tinylocate", "n/a")
        progress("TinyLocate done")
        if runner.errors:
            print("\nCalls that raised (counted as no answer):")
            for (side, message), n in runner.errors.items():
                print(f"- {LABELS[side]}: {message} ({n} calls)")
        nones = {side: sum(c["answers"].get(side, 0) is None for c in cases) for side in SCORED}
        print("\nSearches answered None at confidence 0.0 (present / absent): " + ", ".join(
            f"{LABELS[side]} {sum(c['answers'][side] is None for c in present)} / "
            f"{sum(c['answers'][side] is None for c in cases if c['target'] is None)}" for side in SCORED))
        figures["none_answers"] = nones
        hit_table(cases, figures)
        hit_quality_table(cases, figures)
        absent_tables(cases, figures)
        confidence_tables(cases, figures)
        miss_analysis(runner, images, cases, figures)
        if real and hasattr(rc, "locate_all_scaled_on_screen_rust"):
            sample = present[:: max(1, len(present) // 40)]
            same = 0
            for c in sample:
                search = search_image(images, c)
                h, w = search.shape[:2]
                SIM.put_pixels(0, 0, w, h, bgra(search).tobytes())
                ref = c["reference"]
                args_ = (grey(ref).tobytes(), ref.shape[1], ref.shape[0], 0.0, (0, 0, w, h), MIN_SCALE, MAX_SCALE, True)
                one = rc.locate_scaled_on_screen_rust(*args_, False)
                every = rc.locate_all_scaled_on_screen_rust(*args_, 16, False)
                same += bool(every) and one is not None and tuple(every[0][:4]) == tuple(one[:4])
            print(f"\nlocate_all_scaled_on_screen_rust's first answer equals locate_scaled_on_screen_rust's on "
                  f"{same} of {len(sample)} sampled cases (inverted allowed, unchecked)")
            figures["all_agrees"] = [same, len(sample)]
        if args.misses:
            lines = save_misses(images, cases, args.misses, args.misses_max)
            print(f"\n{len(lines)} cases the module misses and the recipe hits saved to {args.misses}:")
            for line in lines:
                print("- " + line)
        progress("accuracy done")
    if not args.no_speed:
        speed(rc, locator, SIM, sizes, runs, np.random.default_rng(args.seed + 1), figures)
        progress("speed done")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figures, indent=1, default=float))


if __name__ == "__main__":
    main()
