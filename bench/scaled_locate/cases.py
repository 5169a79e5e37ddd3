"""The searches: a reference and a search image (a whole rendering or a
320 x 240 crop of one), and where the reference is in it, or None for an
absent search. Drawn from held-out data only, every draw from one numpy
Generator in a fixed order, so that a seed fixes the whole case set:

- synthetic layouts (tools/screens/generate.py's heldout/ set): a widget cut
  from the 1.0 rendering in the layout's first theme, searched for at 1.0,
  1.25 and 1.5 in that theme and at 1.0 and 1.25 in the other; absent in
  another layout's rendering at the same scale and theme slot;
- desktop_b.png: data.evaluation_cases' screenshot cases; absent in a crop
  that neither overlaps the block nor holds it pixel for pixel;
- GTK's widget factory (bench/capture_theme_pairs.py): a block of one
  theme's capture in its pair's, and of the Adwaita capture at GDK_SCALE 1
  in the one at 2 and the other way round; absent in another page;
- Windows controls (tools/screens/wine_controls/capture.py), the held-out
  dialogs only (backup, project, database, media, accounts: the second half
  of its layouts): a control or item cut from a dialog's capture at 96 DPI
  in classic colours, searched for in the same dialog drawn again at 120,
  144 and 192 DPI and in high contrast at 96, 120 and 144 DPI, in a
  320 x 240 crop and on the dialog's 1280 x 1024 screen; absent in another
  held-out dialog that holds no copy of it. These draw from a Generator of
  their own, so that they are the same cases whichever groups a run draws.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import pathlib

import cv2
import numpy as np

# tools/, tools/train/ and tools/screens/, on sys.path by the package's __init__
import data
from blocks import draw_box
from greylevels import grey
from wine_controls import records

CROP = (data.SEARCH_W, data.SEARCH_H)

# Synthetic conditions: (name, rendering scale, theme slot: 0 the layout's first theme, 1 the other).
SYNTH_CONDITIONS = (("same", 1.0, 0), ("125 %", 1.25, 0), ("150 %", 1.5, 0), ("other theme", 1.0, 1),
                    ("other theme 125 %", 1.25, 1))
SYNTH, SYNTH_CROP, SHOT = "synthetic, whole screen", "synthetic, 320 x 240 crop", "desktop_b, 320 x 240 crop"
GTK = "GTK theme pair, 320 x 240 crop"
GTK_SCALE = "GTK at 100 and 200 %, 320 x 240 crop"
WIN, WIN_SCREEN = "Windows controls, 320 x 240 crop", "Windows controls, whole screen"
GROUPS = (SYNTH, SYNTH_CROP, SHOT, GTK, GTK_SCALE, WIN, WIN_SCREEN)
SHORT = {SYNTH: "synthetic screens", SYNTH_CROP: "synthetic crops", SHOT: "desktop_b", GTK: "GTK",
         GTK_SCALE: "GTK 100/200 %", WIN: "Windows crops", WIN_SCREEN: "Windows screens", "synthetic": "synthetic"}
# What --groups names: the groups each word draws.
GROUP_NAMES = {"synthetic": (SYNTH, SYNTH_CROP), "desktop_b": (SHOT,), "gtk": (GTK, GTK_SCALE),
               "windows": (WIN, WIN_SCREEN)}
# Real-toolkit theme pairs (bench/capture_theme_pairs.py): the reference's theme and the searched one.
GTK_THEMES = ("Adwaita", "Adwaita:dark", "HighContrast", "HighContrastInverse")
GTK_PAIRS = {"Adwaita to dark": ("Adwaita", "Adwaita:dark"), "HighContrast to inverse": ("HighContrast", "HighContrastInverse")}
GTK_PAGES = ("gtkfactory", "gtkfactory-page2", "gtkfactory-page3")
# Real-toolkit scale pairs: Adwaita at GDK_SCALE 1 and 2 (every place exactly doubled); the factor
# from the reference's capture to the searched one.
GTK_SCALE_PAIRS = {"100 % to 200 %": 2, "200 % to 100 %": 0.5}
# Windows controls: the capture the needles are cut from, and each condition's capture
# (capture.py's condition names: the colour scheme and the DPI).
WIN_REFERENCE = records.REFERENCE
WIN_CONDITIONS = tuple(zip(("120 DPI", "144 DPI", "192 DPI", "high contrast", "high contrast 120 DPI",
                            "high contrast 144 DPI"), records.SEARCHED))


@dataclasses.dataclass(eq=False)
class Case:
    """One search. key names the search image (Images.get); origin is the
    crop's top-left in it (None: the whole image); target the true box
    (x0, y0, x1, y1) in the searched pixels, None when the reference is not
    there."""

    group: str
    condition: str
    key: object
    origin: tuple[int, int] | None
    target: tuple[int, int, int, int] | None
    reference: np.ndarray  # RGB; the module gets its grey
    # Synthetic: the reference's layout (an index into the held-out set), widget index and kind.
    layout: int | None = None
    widget: int | None = None
    kind: str | None = None
    block: np.ndarray | None = None  # desktop_b: the block as the screen holds it (the reference is changed)
    source: str | None = None  # GTK theme pair: the reference's theme
    factor: float | None = None  # GTK scale pair: searched size / reference size
    dialog: str | None = None  # Windows controls: the reference's dialog and element key
    element: str | None = None
    two_tone: bool = False  # see two_tone()
    twin: bool = False  # absent, yet the reference's own rendering holds it up to brightness and contrast
    copies: list = dataclasses.field(default_factory=list)  # present: boxes holding the reference clear of target
    answers: dict = dataclasses.field(default_factory=dict)  # side -> (x0, y0, x1, y1, score, scale), None or "n/a"
    near_truth: dict = dataclasses.field(default_factory=dict)  # side -> (answer near the true box, its correlation)
    faults: set = dataclasses.field(default_factory=set)  # sides whose miss is a search fault (misses.probe)

    @property
    def present(self):
        return self.target is not None

    def hit(self, answer):
        """The answer's centre inside the true box."""
        return answer is not None and centre_in(answer, self.target)

    def right(self, answer):
        """A hit on the true box, or on a copy of the reference at its own size
        elsewhere on the search image (mark_copies): the reference itself, up
        to brightness and contrast, is as right an answer as the element."""
        return self.hit(answer) or (answer is not None and any(centre_in(answer, b) for b in self.copies))

    def true_scale(self):
        """Needle size on screen / needle size given, from the true box."""
        t, (rh, rw) = self.target, self.reference.shape[:2]
        return float(np.sqrt((t[2] - t[0]) * (t[3] - t[1]) / (rw * rh)))


@dataclasses.dataclass
class Drawn:
    """The case set and what its draw passed over."""

    cases: list
    references: int  # synthetic references
    layouts: int  # held-out layouts they come from
    skipped: dict  # synthetic widgets passed over: by size, nearly flat, found elsewhere
    have_pairs: bool  # the GTK theme pairs were there
    have_doubled: bool  # and the captures at GDK_SCALE=2
    groups: tuple = GROUPS  # the groups asked for
    windows: dict | None = None  # Windows controls: what was drawn and passed over; None when not there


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


# ---- copies -----------------------------------------------------------------------
# The tests that decide which blocks are drawn. They define the published case
# set and stay as they are: tools/verify/cases.py's holds_copy (exact integer
# comparison) and same_place (gradients of each shifted window) answer
# differently on a few of this draw's blocks (the float32 matchTemplate here
# misses some exact copies in 512 x 384 renderings).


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


# ---- search images ----------------------------------------------------------------


class Images:
    """Search images by key, loaded on first use: "desktop_b", (layout, scale,
    theme) of the synthetic set, ("gtk", page, theme) of the theme pairs,
    ("gtk2", page) the Adwaita capture at GDK_SCALE=2."""

    def __init__(self, heldout, pairs=None, controls=None):
        self.heldout = heldout
        self.shot = data.real_screens(data.REAL_HELDOUT)[0]
        self.pairs = pathlib.Path(pairs) if pairs else None
        self.controls = controls  # records.Captures, or None
        self.windows: dict = {}

    def get(self, key):
        if key == "desktop_b":
            return self.shot
        if key[0] in ("win", "winscreen"):
            return self.controls.image(key[1], key[2], screen=key[0] == "winscreen")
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

    def search(self, case):
        """The case's search image: the keyed image, or its 320 x 240 crop at the case's origin."""
        image = self.get(case.key)
        if case.origin is None:
            return image
        ox, oy = case.origin
        return np.ascontiguousarray(image[oy:oy + CROP[1], ox:ox + CROP[0]])

    def where(self, case):
        """Where the case's search image comes from, in words."""
        if case.key == "desktop_b":
            return "desktop_b.png"
        if case.key[0] == "gtk":
            return f"{case.key[1]} {case.key[2]} (window part of the capture)"
        if case.key[0] == "gtk2":
            return f"{case.key[1]} Adwaita at GDK_SCALE=2 (twice the window part of the capture)"
        if case.key[0] in ("win", "winscreen"):
            return (f"{case.element} ({case.kind}) of {case.dialog} at {WIN_REFERENCE}, searched in "
                    f"{case.key[1]}_{case.key[2]}{'_screen' if case.key[0] == 'winscreen' else ''}.png")
        return (f"layout {self.heldout.layouts[case.key[0]]['seed']} widget {case.widget} "
                f"({case.kind}), rendering s{case.key[1]} {case.key[2]}")


def gtk_captures(folder):
    """Whether the folder holds every theme pair capture, and the GDK_SCALE=2 ones too."""
    pairs = pathlib.Path(folder)
    have_pairs = all((pairs / f"{p}_{t.replace(':', '-')}_s1.0.png").exists() for p in GTK_PAGES for t in GTK_THEMES)
    have_doubled = have_pairs and all((pairs / f"{p}_Adwaita_gdk2.png").exists() for p in GTK_PAGES)
    return have_pairs, have_doubled


def windows_captures(folder):
    """The folder's held-out Windows-control captures (wine_controls.records),
    checked: each record's DPI is its condition's. None when the folder
    holds no held-out dialog at the reference condition."""
    if not folder or not pathlib.Path(folder).is_dir():
        return None
    controls = records.Captures(folder, "heldout")
    if not controls.dialogs:
        return None
    wrong = controls.wrong_dpi()
    if wrong:
        raise SystemExit("Windows control captures at the wrong DPI:\n" + "\n".join(wrong))
    return controls


# ---- drawing ----------------------------------------------------------------------


def draw(synthetic, theme_pairs, seed, count, controls=None, groups=GROUPS, windows_count=None):
    """The whole case set of one run: the synthetic references and their
    searches, desktop_b's, the GTK pairs' where their captures are there
    (at most 50 blocks per condition), the Windows controls' where the
    captures folder `controls` is there (windows_count needles, default
    `count`); then each case's two-tone flag, the absent searches' twins and
    the present searches' copies. `groups` leaves the others out (the
    synthetic set is then not read). Returns (Images, Drawn)."""
    have_pairs, have_doubled = gtk_captures(theme_pairs) if GTK in groups else (False, False)
    win = windows_captures(controls) if WIN in groups else None
    heldout = data.SyntheticSet(synthetic) if SYNTH in groups else None
    images = Images(heldout, theme_pairs if have_pairs else None, win)
    rng = np.random.default_rng(seed)
    references, skipped, cases = [], dict(size=0, flat=0, elsewhere=0), []
    if heldout is not None:
        check_layouts(heldout)
        references, skipped = synthetic_references(images, count, rng)
        cases = synthetic_cases(images, references, rng)
    if SHOT in groups:
        cases += screenshot_cases(images, seed, count, rng)
    if have_pairs:
        cases += theme_pair_cases(images, min(count, 50), rng)
    if have_doubled:
        cases += scale_pair_cases(images, min(count, 50), rng)
    windows = None
    if win is not None:
        drawn_cases, windows = windows_cases(win, windows_count or count, np.random.default_rng([seed, 7]))
        cases += drawn_cases
    for c in cases:
        c.two_tone = bool(two_tone(c.reference))
    mark_twins(images, cases)
    mark_copies(images, cases)
    return images, Drawn(cases, len(references), len(heldout.layouts) if heldout else 0, skipped, have_pairs,
                         have_doubled, tuple(groups), windows)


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


Reference = collections.namedtuple("Reference", "layout index kind image")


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
        out.append(Reference(li, i, kind, np.ascontiguousarray(reference)))
        if len(out) == count:
            break
    return out, skipped


def first_rendering(images, layout, theme, cache):
    """Layout `layout` (an index) drawn at 1.0 in `theme` with its widgets
    re-made from the seed, kept in cache: the rendering that a reference of
    that theme would be cut from."""
    import widgets

    seed = images.heldout.layouts[layout]["seed"]
    if (seed, theme) not in cache:
        cache[(seed, theme)] = np.asarray(widgets.render(widgets.make_layout(seed), 1.0, theme)[0].convert("RGB"))
    return cache[(seed, theme)]


def synthetic_cases(images, references, rng):
    """Present and absent searches for every reference and condition, in
    whole renderings and in 320 x 240 crops. The absent searches of a
    reference are in one other layout, at the condition's scale and theme
    slot, that holds no pixel-for-pixel copy of it drawn at 1.0 in the
    reference's own theme: generic widgets recur across layouts (title-bar
    buttons, sliders at the same setting, a menu item with the same word),
    and a copy in another theme is the same widget, not an absent one."""
    heldout = images.heldout
    cases, renders = [], {}
    for ref in references:
        layout = heldout.layouts[ref.layout]
        for _ in range(50):
            other = int(rng.integers(len(heldout.layouts)))
            if other != ref.layout and not occurs_in(ref.image, first_rendering(images, other, layout["themes"][0],
                                                                                 renders)):
                break
        else:
            other = None
        for condition, scale, slot in SYNTH_CONDITIONS:
            key = (ref.layout, scale, layout["themes"][slot])
            image = images.get(key)
            box = tuple(layout["boxes"][str(scale)][ref.index][:4])
            base = dict(reference=ref.image, condition=condition, layout=ref.layout, widget=ref.index, kind=ref.kind)
            cases.append(Case(group=SYNTH, key=key, origin=None, target=box, **base))
            origin = data._place(box, image.shape, rng)
            if origin is not None:
                ox, oy = origin
                cases.append(Case(group=SYNTH_CROP, key=key, origin=origin,
                                  target=(box[0] - ox, box[1] - oy, box[2] - ox, box[3] - oy), **base))
            if other is None:
                continue
            key = (other, scale, heldout.layouts[other]["themes"][slot])
            image = images.get(key)
            cases.append(Case(group=SYNTH, key=key, origin=None, target=None, **base))
            cases.append(Case(group=SYNTH_CROP, key=key, origin=absent_origin(image, rng), target=None, **base))
    return cases


def absent_origin(image, rng):
    """A 320 x 240 crop with content (grey std at least 12, the blocks' own
    floor), drawn uniformly: a flat crop would be an absent search that no
    locator can answer wrongly. (The last one drawn if 100 draws find none.)"""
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
            block = np.ascontiguousarray(c["search"][t[1]:t[3], t[0]:t[2]])
            base = dict(reference=c["reference"], condition=condition, key="desktop_b", group=SHOT, block=block)
            cases.append(Case(origin=(ox, oy), target=tuple(t), **base))
            x0, y0, x1, y1 = t[0] + ox, t[1] + oy, t[2] + ox, t[3] + oy
            for _ in range(100):
                ax, ay = absent_origin(shot, rng)
                overlaps = ax < x1 and x0 < ax + CROP[0] and ay < y1 and y0 < ay + CROP[1]
                if not overlaps and not occurs_in(block, shot[ay:ay + CROP[1], ax:ax + CROP[0]]):
                    cases.append(Case(origin=(ax, ay), target=None, **base))
                    break
    return cases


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
            cases.append(Case(key=("gtk", page, paired), origin=origin, target=(x0 - ox, y0 - oy, x1 - ox, y1 - oy),
                              **base))
            drawn += 1
            others = [p for p in GTK_PAGES if p != page and not occurs_in(block, images.window(p)[source])]
            if others:
                other = others[int(rng.integers(len(others)))]
                origin = absent_origin(images.window(other)[paired], rng)
                cases.append(Case(key=("gtk", other, paired), origin=origin, target=None, **base))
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
            cases.append(Case(key=key, origin=origin,
                              target=(target[0] - ox, target[1] - oy, target[2] - ox, target[3] - oy), **base))
            drawn += 1
            others = [p for p in GTK_PAGES if p != page and not occurs_in(
                block, images.window(p)["Adwaita"] if factor == 2 else images.doubled(p))]
            if others:
                other = others[int(rng.integers(len(others)))]
                key = ("gtk2", other) if factor == 2 else ("gtk", other, "Adwaita")
                cases.append(Case(key=key, origin=absent_origin(images.get(key), rng), target=None, **base))
    return cases


WindowsReference = collections.namedtuple("WindowsReference", "dialog key kind image")


def windows_references(win, count, rng):
    """Elements of the held-out dialogs at the reference condition usable as
    needles, in a random order, at most `count`: at least 8 px on a side,
    not nearly flat (grey std at least 12), and not found pixel for pixel
    elsewhere in their own capture (two check boxes' glyphs, a repeated
    icon: no one answer)."""
    candidates = [(d, e) for d in win.dialogs for e in win.record(d, WIN_REFERENCE)["elements"]]
    out, skipped = [], dict(size=0, flat=0, elsewhere=0)
    for k in rng.permutation(len(candidates)):
        d, e = candidates[k]
        image = win.image(d, WIN_REFERENCE)
        x0, y0, x1, y1 = box = tuple(e["box"])
        if min(x1 - x0, y1 - y0) < 8 or x0 < 0 or y0 < 0 or x1 > image.shape[1] or y1 > image.shape[0]:
            skipped["size"] += 1
            continue
        needle = np.ascontiguousarray(image[y0:y1, x0:x1])
        if data._grey_std(needle) < 12:
            skipped["flat"] += 1
            continue
        if data.occurs_elsewhere(image, box):
            skipped["elsewhere"] += 1
            continue
        kind = e["kind"] if e["part"] == "control" else f"{e['kind']} {e['part']}"
        out.append(WindowsReference(d, e["key"], kind, needle))
        if len(out) == count:
            break
    return out, skipped


def windows_cases(win, count, rng):
    """Present and absent searches for Windows-control needles: each needle in
    its own dialog at every condition where the element is visible, in a
    320 x 240 crop of the dialog's capture holding it and on the dialog's
    screen, unless that image holds the element, or the needle itself,
    pixel for pixel elsewhere too. Absent: in one other held-out dialog (the
    same for every condition), one whose screen at the reference condition
    holds no copy of the needle and does not show the needle's dialog
    behind it: a crop of its capture with content and its whole screen.
    Returns (cases, what was drawn and passed over)."""
    references, skipped = windows_references(win, count, rng)
    cases, lost = [], dict(hidden=0, elsewhere=0, crop=0)
    for ref in references:
        others = [o for o in win.dialogs if o != ref.dialog and ref.dialog not in win.behind(o)
                  and not occurs_in(ref.image, win.image(o, WIN_REFERENCE, screen=True))]
        other = others[int(rng.integers(len(others)))] if others else None
        base = dict(reference=ref.image, dialog=ref.dialog, element=ref.key, kind=ref.kind)
        for condition, name in WIN_CONDITIONS:
            if not win.has(ref.dialog, name):
                continue
            boxes = win.boxes(ref.dialog, name)
            if ref.key not in boxes:
                lost["hidden"] += 1
                continue
            box, image = boxes[ref.key], win.image(ref.dialog, name)
            if data.occurs_elsewhere(image, box) or occurs_away(ref.image, image, box):
                lost["elsewhere"] += 1
            else:
                origin = data._place(box, image.shape, rng)
                if origin is None:
                    lost["crop"] += 1
                else:
                    ox, oy = origin
                    cases.append(Case(group=WIN, condition=condition, key=("win", ref.dialog, name), origin=origin,
                                      target=(box[0] - ox, box[1] - oy, box[2] - ox, box[3] - oy), **base))
            box, screen = win.boxes(ref.dialog, name, screen=True)[ref.key], win.image(ref.dialog, name, screen=True)
            if data.occurs_elsewhere(screen, box) or occurs_away(ref.image, screen, box):
                lost["elsewhere"] += 1
            else:
                cases.append(Case(group=WIN_SCREEN, condition=condition, key=("winscreen", ref.dialog, name),
                                  origin=None, target=box, **base))
            if other is not None and win.has(other, name):
                cases.append(Case(group=WIN, condition=condition, key=("win", other, name),
                                  origin=absent_origin(win.image(other, name), rng), target=None, **base))
                cases.append(Case(group=WIN_SCREEN, condition=condition, key=("winscreen", other, name), origin=None,
                                  target=None, **base))
    # The tables list a group's conditions in the order the cases first name them: crops, then screens,
    # each condition in WIN_CONDITIONS' order.
    order = {name: k for k, (name, _) in enumerate(WIN_CONDITIONS)}
    cases.sort(key=lambda c: (c.group != WIN, order[c.condition]))
    return cases, dict(needles=len(references), dialogs=list(win.dialogs), folder=str(win.folder), skipped=skipped,
                       lost=lost, kinds=dict(collections.Counter(r.kind.split()[0] for r in references)))


def mark_twins(images, cases):
    """Marks the absent searches whose search image, in the reference's own
    rendering, holds the reference up to brightness and contrast (holds_like):
    the same element on another background tint (a menu item with the same
    word), which the pixel-for-pixel checks above let through. Such a search
    is not one for an element that is not there: the tables leave it out of
    the false answers and say how many."""
    renders = {}
    for c in cases:
        if c.present:
            continue
        if c.group in (SYNTH, SYNTH_CROP):
            theme = images.heldout.layouts[c.layout]["themes"][0]
            c.twin = holds_like(c.reference, first_rendering(images, c.key[0], theme, renders))
        elif c.group == SHOT:
            c.twin = holds_like(c.block, images.search(c))
        elif c.group == GTK:
            c.twin = holds_like(c.reference, images.window(c.key[1])[c.source])
        elif c.group in (WIN, WIN_SCREEN):
            # The other dialog at the needle's own condition, and the searched image itself: Windows
            # draws an icon again at each DPI, so a small icon at 192 DPI is the 32 px needle.
            other = images.controls.image(c.key[1], WIN_REFERENCE, screen=c.group == WIN_SCREEN)
            c.twin = holds_like(c.reference, other) or holds_like(c.reference, images.search(c))
        else:  # GTK at two scales: the other page at the reference's scale
            page = c.key[1]
            c.twin = holds_like(c.reference, images.window(page)["Adwaita"] if c.factor == 2 else images.doubled(page))


def mark_copies(images, cases):
    """Gives each present search the boxes, clear of the true box, where its
    search image holds the reference up to brightness and contrast: an icon
    that a layout also draws in a smaller widget, so that at 125 % that copy
    has the reference's own size, or a block that recurs. The reference draw
    leaves out pixel-for-pixel copies only; an answer on one of these is
    counted right (Case.right)."""
    for c in cases:
        if not c.present:
            continue
        h, w = c.reference.shape[:2]
        t = c.target
        c.copies = [(x, y, x + w, y + h) for x, y in like_places(c.reference, images.search(c))
                    if x + w <= t[0] or t[2] <= x or y + h <= t[1] or t[3] <= y]
