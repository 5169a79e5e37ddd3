"""Where the scale-tolerant locate places an element: elements pasted at
random scales on whole screens, repeated elements at one or several scales,
and the same needles where they are not on the screen. Accuracy only;
nothing is timed.

Sides: the module's locate_scaled_on_screen_rust / locate_all_scaled_on_screen_rust
with its defaults (scales 0.5 to 2, allow_inverted=True, verify=True, the
placement check on) and the same call with verify=False (the correlation
search alone), both at confidence 0 unless said; and, where a top answer is
asked for, the OpenCV recipe of bench/scaled_locate/sides.py (the grey needle
resized with cv2.resize to 19 scales 0.5 * 4 ** (k / 18),
cv2.matchTemplate(TM_CCOEFF_NORMED), the best |r|). Every screen is painted
on the simulated desktop (1920 x 1080) and searched through the module as a
user calls it.

Blocks: 16..128 px boxes (tools/blocks.py's draw: log-uniform size, aspect
0.6..1.6) cut from held-out captures, data/screens/desktop_b.png or a
rendering of tools/screens/generate.py's heldout/ set (any layout, scale and
theme), kept when they have content: grey std at least 12 and not two-tone
(90 % of the pixels near two grey levels). Text blocks: the menu words of
the held-out layouts' 1.0 renderings (about 25..55 x 20 px; std at least 12,
two-tone allowed: crisp text often is).

Screens: desktop_b.png and five held-out layouts (seeds 1,000,600 to
1,000,604) laid out at 1920 x 1080, each in one of its two themes. A block
goes only on a screen that is not the capture it was cut from and that does
not hold it already: no window correlates 0.99 or more with it at its own
size (TM_CCOEFF_NORMED of the module's grey); another screen is drawn
otherwise.

1. Pasted at random scales. --count blocks (120), each resized with a random
   Pillow filter by a random scale 0.6..1.8 and pasted at a random place of
   its screen; searched for on the whole screen and in the 400 x 400 region
   centred on the pasted box (clipped to the screen). A hit: the centre of
   the top answer inside the pasted box. Per side: the hit rates, and the
   share of cases whose whole-screen answer scores within 0.02 of the
   region search's or higher (a lower whole-screen score means the search
   over the whole screen lost a placement it finds in the region). The worst
   cases are listed.
2. Repeated elements. --elements elements (40) per setup, blocks and text
   blocks in turn, pasted apart (16 px at least between boxes) on a
   plain-ish screen (a theme's window colour, a faint gradient and +-2
   levels of noise) or on one of the screens above, in turn:
   (a) four copies at 1.0x, searched with the needle the block resized 1.5x;
   (b) copies at 1.0x, 1.25x and 1.5x, searched with the block itself and
   with it resized 1.5x. locate_all_scaled_on_screen_rust(..., max_results=8)
   on the whole screen; a copy is found when an answer's centre lies in its
   box. Per side: copies found out of copies pasted, by the copy's size over
   the needle's; the copies found with verify=False and not with the
   defaults (none is right: the check should refuse look-alikes, not copies);
   and the searches of (a) that found one of the four identical copies and
   missed another.
3. Absent control. Each case of part 1, its needle searched for on the same
   screen before the paste (which holds no window correlating 0.99 with it);
   any answer is false. The module is called at confidence 0.6, 0.7 and 0.8
   (the check's outcome may depend on the confidence); the top scores at 0
   are listed.

Every draw comes from one numpy Generator seeded by --seed, in a fixed order,
so that a seed fixes the case set (and --count / --elements the sizes).

Needs opencv-python-headless in .venv and the held-out synthetic set:

    .venv/bin/python tools/screens/generate.py data/generated/synth --train 0 --heldout 60
    nice -n 10 .venv/bin/python bench/bench_placements.py --json /tmp/placements.json     # about 3 minutes
    .venv/bin/python bench/bench_placements.py --quick                                       # under a minute
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import sys
import time

import cv2
import numpy as np
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests" / "python")]

from scaled_locate import cases as C  # noqa: E402  (puts tools/, tools/train/ and tools/screens/ on sys.path)
from scaled_locate import sides as S  # noqa: E402

import data  # noqa: E402
from blocks import draw_box  # noqa: E402
from greylevels import bgra, grey  # noqa: E402

W, H = 1920, 1080
SCREEN_SEEDS = tuple(1_000_600 + k for k in range(5))
SCALE_RANGE = (0.6, 1.8)
FILTERS = {"nearest": Image.NEAREST, "box": Image.BOX, "bilinear": Image.BILINEAR, "hamming": Image.HAMMING,
           "bicubic": Image.BICUBIC, "lanczos": Image.LANCZOS}
REGION = 400
NEAR = 0.02  # the whole-screen score counts as the region's when this close
GAP = 16  # px between the boxes of repeated copies
MAX_RESULTS = 8
CONFIDENCES = (0.6, 0.7, 0.8)
# The module's two calls: verify on (the defaults) and off.
SIDES = {"defaults": True, "verify=False": False}
WORST = 16


# ---- screens and blocks -------------------------------------------------------------


class Screens:
    """The screens the blocks are pasted on, and the captures they are cut from."""

    def __init__(self, synthetic):
        import generate
        import widgets

        self.heldout = data.SyntheticSet(synthetic)
        self.shot = data.real_screens(data.REAL_HELDOUT)[0]
        self.screens = [("desktop_b.png", self.shot)]
        for k, seed in enumerate(SCREEN_SEEDS):
            theme = generate.themes_for(seed)[k % 2]
            image, _ = widgets.render(widgets.make_layout(seed, W, H), 1.0, theme)
            self.screens.append((f"layout {seed} {theme}", np.asarray(image.convert("RGB"))))
        self.menus = [(li, b[:4]) for li, layout in enumerate(self.heldout.layouts)
                      for b in layout["boxes"]["1.0"] if b[4] == "menu"]

    def rendering(self, li, scale, theme):
        return self.heldout.image(self.heldout.layouts[li], scale, theme)

    def block(self, rng):
        """(RGB block, the capture's name): a box of a held-out capture with content."""
        while True:
            if rng.random() < 0.5:
                name, image = "desktop_b.png", self.shot
            else:
                li = int(rng.integers(len(self.heldout.layouts)))
                layout = self.heldout.layouts[li]
                scale = layout["scales"][int(rng.integers(len(layout["scales"])))]
                theme = layout["themes"][int(rng.integers(2))]
                name, image = f"L{layout['seed']} s{scale} {theme}", self.rendering(li, scale, theme)
            box = draw_box(rng, image.shape[1], image.shape[0])
            if box is None:
                continue
            x0, y0, x1, y1 = box
            block = np.ascontiguousarray(image[y0:y1, x0:x1])
            if data._grey_std(block) >= 12 and not C.two_tone(block):
                return block, name

    def text(self, rng):
        """(RGB block, the capture's name): a menu word of a held-out layout's 1.0 rendering."""
        while True:
            li, (x0, y0, x1, y1) = self.menus[int(rng.integers(len(self.menus)))]
            layout = self.heldout.layouts[li]
            theme = layout["themes"][int(rng.integers(2))]
            block = np.ascontiguousarray(self.rendering(li, 1.0, theme)[y0:y1, x0:x1])
            if data._grey_std(block) >= 12:
                return block, f"L{layout['seed']} s1.0 {theme} menu"

    def screen_for(self, block, source, rng):
        """The index of a drawn screen that is not the block's capture and
        holds no window correlating 0.99 with it, or None; how many were
        passed over for holding it."""
        held = 0
        for k in rng.permutation(len(self.screens)):
            name, image = self.screens[k]
            if name == source:
                continue
            if C.holds_like(block, image):
                held += 1
                continue
            return int(k), held
        return None, held


def plain_screen(rng):
    """A plain-ish 1920 x 1080 screen: a theme's window colour, a vertical
    gradient of 8 levels and +-2 levels of noise."""
    import widgets

    colour = np.array(widgets.THEMES[widgets.THEME_NAMES[int(rng.integers(len(widgets.THEME_NAMES)))]]["window"])
    ramp = np.linspace(-4, 4, H)[:, None, None]
    noise = rng.integers(-2, 3, (H, W, 1))
    return np.clip(colour[None, None, :] + ramp + noise, 0, 255).astype(np.uint8)


def resized(block, factor, method):
    h, w = block.shape[:2]
    size = (max(1, round(w * factor)), max(1, round(h * factor)))
    return np.asarray(Image.fromarray(block).resize(size, FILTERS[method]))


def pasted(screen, piece, x, y):
    out = screen.copy()
    out[y:y + piece.shape[0], x:x + piece.shape[1]] = piece
    return out


def place_apart(rng, sizes, gap=GAP):
    """Top-left corners for boxes of the given (w, h) at random places of the
    screen, each at least gap px from the others; None if 500 draws do not do it."""
    boxes = []
    for w, h in sizes:
        for _ in range(500):
            x, y = int(rng.integers(0, W - w + 1)), int(rng.integers(0, H - h + 1))
            if all(x + w + gap <= b[0] or b[2] + gap <= x or y + h + gap <= b[1] or b[3] + gap <= y for b in boxes):
                boxes.append((x, y, x + w, y + h))
                break
        else:
            return None
    return boxes


# ---- calling the sides --------------------------------------------------------------


class Sides:
    """The module's calls on the painted screen, and the recipe on its grey.
    A call that raises counts as no answer; errors counts them by message."""

    def __init__(self, rc, sim):
        self.rc, self.sim = rc, sim
        self.errors = collections.Counter()
        self.painted = None

    def paint(self, screen):
        if self.painted is not screen:
            self.sim.put_pixels(0, 0, W, H, bgra(screen).tobytes())
            self.painted = screen

    def call(self, function, *args, **kwargs):
        try:
            return function(*args, **kwargs)
        except Exception as e:  # counted and reported; the case gets no answer
            self.errors[f"{function.__name__}: {type(e).__name__}: {e}"] += 1
            return None

    def one(self, needle, verify, region=None, confidence=0.0):
        h, w = needle.shape[:2]
        found = self.call(self.rc.locate_scaled_on_screen_rust, grey(needle).tobytes(), w, h, confidence, region,
                          verify=verify)
        return None if found is None else S.box_of(found)

    def every(self, needle, verify):
        h, w = needle.shape[:2]
        found = self.call(self.rc.locate_all_scaled_on_screen_rust, grey(needle).tobytes(), w, h, 0.0, None,
                          max_results=MAX_RESULTS, verify=verify)
        return [S.box_of(a) for a in found or []]

    @staticmethod
    def recipe(screen, needle, region=None):
        """The recipe's best |r| answer in screen coordinates, or None."""
        x0, y0, rw, rh = region or (0, 0, W, H)
        haystack = cv2.cvtColor(np.ascontiguousarray(screen[y0:y0 + rh, x0:x0 + rw]), cv2.COLOR_RGB2GRAY)
        _, best = S.recipe(haystack, cv2.cvtColor(needle, cv2.COLOR_RGB2GRAY))
        if best is None:
            return None
        x, y, w, h, score, scale = best
        return (x + x0, y + y0, x + x0 + w, y + y0 + h, float(score), float(scale))


def region_around(box):
    """The REGION x REGION rectangle centred on the box, clipped to the screen, as (left, top, width, height)."""
    cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
    x0, y0 = max(0, cx - REGION // 2), max(0, cy - REGION // 2)
    x1, y1 = min(W, cx + REGION // 2), min(H, cy + REGION // 2)
    return (x0, y0, x1 - x0, y1 - y0)


# ---- part 1 and 3: pasted at random scales, and absent ---------------------------------


def draw_pasted(screens, count, rng):
    """The pasted cases: the block, its capture, its screen (index), the
    filter, the scale and the pasted box. Screens passed over for holding
    the block are counted."""
    out, held = [], 0
    while len(out) < count:
        block, source = screens.block(rng)
        k, passed = screens.screen_for(block, source, rng)
        held += passed
        if k is None:
            continue
        scale = float(rng.uniform(*SCALE_RANGE))
        method = list(FILTERS)[int(rng.integers(len(FILTERS)))]
        piece = resized(block, scale, method)
        ph, pw = piece.shape[:2]
        x, y = int(rng.integers(0, W - pw + 1)), int(rng.integers(0, H - ph + 1))
        out.append(dict(block=block, source=source, screen=k, method=method, scale=scale, piece=piece,
                        box=(x, y, x + pw, y + ph)))
    return out, held


def run_pasted(sides, screens, drawn, progress):
    """Every side on every pasted case (whole screen and region), then the
    same needle on the screen without it (the module at each confidence of
    CONFIDENCES and at 0)."""
    records = []
    for i, c in enumerate(drawn):
        name, screen = screens.screens[c["screen"]]
        box, needle = c["box"], c["block"]
        shown = pasted(screen, c["piece"], box[0], box[1])
        region = region_around(box)
        sides.paint(shown)
        r = dict(source=c["source"], screen=name, size=list(needle.shape[1::-1]), scale=c["scale"],
                 true_scale=float(np.sqrt((box[2] - box[0]) * (box[3] - box[1]) / (needle.shape[0] * needle.shape[1]))),
                 method=c["method"], box=list(box), region=list(region))
        for side, verify in SIDES.items():
            r[side] = dict(whole=sides.one(needle, verify), region=sides.one(needle, verify, region))
        r["recipe"] = dict(whole=sides.recipe(shown, needle), region=sides.recipe(shown, needle, region))
        sides.paint(screen)
        r["absent"] = {side: {str(conf): sides.one(needle, verify, confidence=conf) for conf in (0.0,) + CONFIDENCES}
                       for side, verify in SIDES.items()}
        records.append(r)
        if (i + 1) % 20 == 0:
            progress(f"pasted: {i + 1} of {len(drawn)}")
    return records


def score(answer):
    return None if answer is None else answer[4]


def consistent(whole, region):
    """Whether the whole-screen answer scores within NEAR of the region's, or higher."""
    if region is None:
        return True
    return whole is not None and whole[4] >= region[4] - NEAR


def pasted_figures(records):
    n = len(records)
    out = dict(cases=n, sides={})
    for side in list(SIDES) + ["recipe"]:
        whole = [C.centre_in(r[side]["whole"], r["box"]) if r[side]["whole"] else False for r in records]
        region = [C.centre_in(r[side]["region"], r["box"]) if r[side]["region"] else False for r in records]
        f = dict(whole_hits=sum(whole), region_hits=sum(region),
                 whole_none=sum(r[side]["whole"] is None for r in records),
                 region_none=sum(r[side]["region"] is None for r in records))
        if side in SIDES:
            f["consistent"] = sum(consistent(r[side]["whole"], r[side]["region"]) for r in records)
            f["region_only"] = sum(g and not w for w, g in zip(whole, region))
        out["sides"][side] = f
    # By the pasted scale: shrunk below 1, 1 to 1.4, above.
    bands = (("0.6-1.0", 0.6, 1.0), ("1.0-1.4", 1.0, 1.4), ("1.4-1.8", 1.4, 1.81))
    out["by_scale"] = {}
    for label, lo, hi in bands:
        rows = [r for r in records if lo <= r["scale"] < hi]
        out["by_scale"][label] = dict(cases=len(rows), **{
            side: sum(bool(r[side]["whole"]) and C.centre_in(r[side]["whole"], r["box"]) for r in rows)
            for side in list(SIDES) + ["recipe"]})
    return out


def worst_pasted(records, side, count=WORST):
    """The cases where the side's whole-screen search misses, then those
    where it hits but scores more than NEAR under its region search; the
    largest shortfall first in each."""
    misses, short = [], []
    for i, r in enumerate(records):
        whole, region = r[side]["whole"], r[side]["region"]
        shortfall = (score(region) or 0.0) - (score(whole) or 0.0)
        if not (whole and C.centre_in(whole, r["box"])):
            misses.append((shortfall, i))
        elif shortfall > NEAR:
            short.append((shortfall, i))
    return [i for _, i in sorted(misses, reverse=True) + sorted(short, reverse=True)][:count]


def absent_figures(records):
    out = {}
    for side in SIDES:
        out[side] = {conf: sum(r["absent"][side][conf] is not None for r in records) for conf in map(str, CONFIDENCES)}
        out[side]["none at 0"] = sum(r["absent"][side]["0.0"] is None for r in records)
    return out


# ---- part 2: repeated elements ------------------------------------------------------


def draw_repeated(screens, count, rng):
    """Setups (a) and (b), count elements each: the block (a block or a text
    block in turn), its screen (plain-ish or one of the screens, in turn),
    the filter and the copies' boxes, each with the copy's size over the block's."""
    setups = {"a": (1.0, 1.0, 1.0, 1.0), "b": (1.0, 1.25, 1.5)}
    needles = {"a": (1.5,), "b": (1.0, 1.5)}
    out = []
    for setup, factors in setups.items():
        made = 0
        while made < count:
            kind = ("block", "text")[made % 2]
            block, source = screens.block(rng) if kind == "block" else screens.text(rng)
            if made // 2 % 2 == 0:
                screen_name, screen = "plain-ish", plain_screen(rng)
            else:
                k, _ = screens.screen_for(block, source, rng)
                if k is None:
                    continue
                screen_name, screen = screens.screens[k]
            method = list(FILTERS)[int(rng.integers(len(FILTERS)))]
            pieces = [block if f == 1.0 else resized(block, f, method) for f in factors]
            boxes = place_apart(rng, [p.shape[1::-1] for p in pieces])
            if boxes is None:
                continue
            shown = screen
            for p, b in zip(pieces, boxes):
                shown = pasted(shown, p, b[0], b[1])
            copies = [dict(box=b, factor=f) for b, f in zip(boxes, factors)]
            out.append(dict(setup=setup, kind=kind, source=source, screen=screen_name, method=method, block=block,
                            shown=shown, copies=copies, needles=needles[setup],
                            two_tone=bool(C.two_tone(block))))
            made += 1
    return out


def run_repeated(sides, drawn, progress):
    records = []
    for i, e in enumerate(drawn):
        sides.paint(e["shown"])
        r = dict(setup=e["setup"], kind=e["kind"], source=e["source"], screen=e["screen"], method=e["method"],
                 size=list(e["block"].shape[1::-1]), two_tone=e["two_tone"],
                 copies=[dict(box=list(c["box"]), factor=c["factor"]) for c in e["copies"]], searches=[])
        for f in e["needles"]:
            needle = e["block"] if f == 1.0 else resized(e["block"], f, e["method"])
            s = dict(needle=f, needle_size=list(needle.shape[1::-1]))
            for side, verify in SIDES.items():
                answers = sides.every(needle, verify)
                s[side] = dict(answers=answers, found=[next((k for k, a in enumerate(answers) if C.centre_in(a, c["box"])), None)
                                                       for c in e["copies"]])
            r["searches"].append(s)
        records.append(r)
        if (i + 1) % 20 == 0:
            progress(f"repeated: {i + 1} of {len(drawn)}")
    return records


def repeated_figures(records):
    """Copies found / pasted per (setup, needle, copy size over needle), per
    side; the same by element kind and screen; the copies found with
    verify=False and not with the defaults; and, per side, the searches that
    found one of the identical copies of setup (a) and missed another (the
    same pixels, shifted: they score the same, so the search lost one that
    it reported the equal of, while it reported weaker answers, if any)."""
    rows = collections.defaultdict(lambda: dict(pasted=0, **{side: 0 for side in SIDES}, lost=0))
    by_kind = collections.defaultdict(lambda: dict(pasted=0, **{side: 0 for side in SIDES}, lost=0))
    lost, twins = [], {side: [] for side in SIDES}
    for i, r in enumerate(records):
        for s in r["searches"]:
            for side in SIDES:
                found = s[side]["found"]
                if r["setup"] == "a" and any(k is not None for k in found) and None in found:
                    scores = [a[4] for a in s[side]["answers"]]
                    twins[side].append(dict(element=i, kind=r["kind"], screen=r["screen"], size=r["size"],
                                            missed=found.count(None), copies=len(found),
                                            found_score=max(scores[k] for k in found if k is not None),
                                            answers=len(scores), lowest=min(scores)))
            for k, c in enumerate(r["copies"]):
                by_scale = (f"({r['setup']}) needle {s['needle']:g}x", f"{c['factor'] / s['needle']:.2f}")
                kind = (r["kind"], "plain-ish" if r["screen"] == "plain-ish" else "screen")
                for table, key in ((rows, by_scale), (by_kind, kind)):
                    table[key]["pasted"] += 1
                    for side in SIDES:
                        table[key][side] += s[side]["found"][k] is not None
                    table[key]["lost"] += s["verify=False"]["found"][k] is not None and s["defaults"]["found"][k] is None
                if s["verify=False"]["found"][k] is not None and s["defaults"]["found"][k] is None:
                    a = s["verify=False"]["answers"][s["verify=False"]["found"][k]]
                    lost.append(dict(element=i, setup=r["setup"], kind=r["kind"], screen=r["screen"], size=r["size"],
                                     needle=s["needle"], copy=c["factor"], score=a[4], scale=a[5],
                                     rank=s["verify=False"]["found"][k] + 1,
                                     defaults_answers=len(s["defaults"]["answers"])))
    key = lambda item: item[0]  # noqa: E731
    return dict(rows={f"{a} | {b}": v for (a, b), v in sorted(rows.items(), key=key)},
                by_kind={f"{a} | {b}": v for (a, b), v in sorted(by_kind.items(), key=key)},
                lost=lost, twins=twins, elements=len(records))


# ---- report -------------------------------------------------------------------------


def rate(k, n):
    return f"{k / n:.2f} ({k}/{n})" if n else "n/a"


def fmt(answer, box=None):
    if answer is None:
        return "none"
    mark = "" if box is None else (" hit" if C.centre_in(answer, box) else " miss")
    return f"{answer[4]:.3f} @ {answer[5]:.2f}{mark}"


def report(f):
    lines = [f"module {f['module']} (built {f['module_built']}, sha256 {f['module_sha256']}); "
             f"OpenCV {f['opencv']} on {f['opencv_threads']} threads; seed {f['seed']}", ""]
    p = f["pasted"]
    n = p["cases"]
    lines += [f"#### Pasted at random scales ({n} blocks, scale {SCALE_RANGE[0]}..{SCALE_RANGE[1]}, "
              f"1920 x 1080 screens; {f['pasted_screens_held']} screens passed over for holding the block)", "",
              "| side | hits, whole screen | hits, 400 x 400 region | whole-screen score within 0.02 of the region's "
              "or higher | hit in the region only | answered none (whole / region) |",
              "|---|---|---|---|---|---|"]
    for side, s in p["sides"].items():
        cons = rate(s["consistent"], n) if "consistent" in s else "n/a"
        only = str(s["region_only"]) if "region_only" in s else "n/a"
        lines.append(f"| {side} | {rate(s['whole_hits'], n)} | {rate(s['region_hits'], n)} | {cons} | {only} | "
                     f"{s['whole_none']} / {s['region_none']} |")
    lines += ["", "| pasted scale | cases | " + " | ".join(f"whole-screen hits, {s}" for s in list(SIDES) + ["recipe"])
              + " |", "|---|---|" + "---|" * (len(SIDES) + 1)]
    for label, b in p["by_scale"].items():
        lines.append(f"| {label} | {b['cases']} | " + " | ".join(rate(b[s], b["cases"]) for s in list(SIDES) + ["recipe"])
                     + " |")
    for side in SIDES:
        worst = f["pasted_worst"][side]
        lines += ["", f"Worst cases, {side}: the whole-screen misses, then the hits scoring more than 0.02 under "
                  f"the region search, the largest shortfall first (score @ scale; at most {WORST})", ""]
        if not worst:
            lines.append("(none)")
            continue
        lines += ["| # | block | from | on | pasted scale (filter) | whole screen | region | recipe, whole |",
                  "|---|---|---|---|---|---|---|---|"]
        for i in worst:
            r = f["pasted_cases"][i]
            lines.append(f"| {i} | {r['size'][0]} x {r['size'][1]} | {r['source']} | {r['screen']} | "
                         f"{r['true_scale']:.2f} ({r['method']}) | {fmt(r[side]['whole'], r['box'])} | "
                         f"{fmt(r[side]['region'], r['box'])} | {fmt(r['recipe']['whole'], r['box'])} |")
    lines += ["", f"#### Absent: the same {n} needles on their screens before the paste (any answer is false)", "",
              "| side | " + " | ".join(f"false answers at {c}" for c in CONFIDENCES) + " | answered none at 0 |",
              "|---|" + "---|" * (len(CONFIDENCES) + 1)]
    for side, s in f["absent"].items():
        lines.append(f"| {side} | " + " | ".join(rate(s[str(c)], n) for c in CONFIDENCES) + f" | {s['none at 0']} |")
    top = f["absent_top"]
    lines += ["", "Highest absent scores at confidence 0 (score @ scale):", "",
              "| # | block | from | on | defaults | verify=False |", "|---|---|---|---|---|---|"]
    for i in top:
        r = f["pasted_cases"][i]
        lines.append(f"| {i} | {r['size'][0]} x {r['size'][1]} | {r['source']} | {r['screen']} | "
                     f"{fmt(r['absent']['defaults']['0.0'])} | {fmt(r['absent']['verify=False']['0.0'])} |")
    rp = f["repeated"]
    lines += ["", f"#### Repeated elements: copies found of copies pasted ({rp['elements']} elements; "
              f"locate_all_scaled_on_screen_rust, max_results={MAX_RESULTS}, confidence 0)", "",
              "| setup, needle | copy size / needle size | copies pasted | found, defaults | found, verify=False "
              "| found by verify=False only |", "|---|---|---|---|---|---|"]
    for key, v in rp["rows"].items():
        a_, b_ = key.split(" | ")
        lines.append(f"| {a_} | {b_} | {v['pasted']} | {rate(v['defaults'], v['pasted'])} | "
                     f"{rate(v['verify=False'], v['pasted'])} | {v['lost']} |")
    lines += ["", "| element | screen | copies pasted | found, defaults | found, verify=False | found by verify=False only |",
              "|---|---|---|---|---|---|"]
    for key, v in rp["by_kind"].items():
        a_, b_ = key.split(" | ")
        lines.append(f"| {a_} | {b_} | {v['pasted']} | {rate(v['defaults'], v['pasted'])} | "
                     f"{rate(v['verify=False'], v['pasted'])} | {v['lost']} |")
    lines += ["", f"Copies found with verify=False and not with the defaults: {len(rp['lost'])}"]
    if rp["lost"]:
        lines += ["", "| element | setup | kind | block | screen | needle | copy | verify=False score @ scale (rank) "
                  "| defaults' answers |", "|---|---|---|---|---|---|---|---|---|"]
        for x in rp["lost"]:
            lines.append(f"| {x['element']} | ({x['setup']}) | {x['kind']} | {x['size'][0]} x {x['size'][1]} | "
                         f"{x['screen']} | {x['needle']:g}x | {x['copy']:g}x | {x['score']:.3f} @ {x['scale']:.2f} "
                         f"({x['rank']}) | {x['defaults_answers']} |")
    for side, rows in rp["twins"].items():
        lines += ["", f"Setup (a), {side}: searches that found one of the identical copies and missed another: "
                  f"{len(rows)} ({sum(x['missed'] for x in rows)} copies missed)"]
        if rows:
            lines += ["", "| element | kind | block | screen | copies missed | best score on a copy | answers | "
                      "lowest answer's score |", "|---|---|---|---|---|---|---|---|"]
            for x in rows:
                lines.append(f"| {x['element']} | {x['kind']} | {x['size'][0]} x {x['size'][1]} | {x['screen']} | "
                             f"{x['missed']} of {x['copies']} | {x['found_score']:.3f} | {x['answers']} | "
                             f"{x['lowest']:.3f} |")
    if f["errors"]:
        lines += ["", "Calls that raised (counted as no answer):"] + [f"- {k}: {v}" for k, v in f["errors"].items()]
    if f.get("rebuilt"):
        lines += ["", f"**The module file changed during the run** (sha256 now {f['rebuilt']}): run again."]
    return "\n".join(lines)


def jsonable(value):
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.floating):
        return float(value)
    raise TypeError(type(value))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench_placements.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=None, help="pasted blocks (default 120, --quick 20)")
    parser.add_argument("--elements", type=int, default=None, help="repeated elements per setup (default 40, --quick 8)")
    parser.add_argument("--quick", action="store_true", help="a small run, about a minute")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--synthetic", default=str(ROOT / "data" / "generated" / "synth" / "heldout"))
    parser.add_argument("--json", help="also write the figures and every case's answers here")
    args = parser.parse_args(argv)
    count = args.count or (20 if args.quick else 120)
    elements = args.elements or (8 if args.quick else 40)

    from simdesktop import SIM

    started = time.perf_counter()

    def progress(what):
        print(f"[{time.perf_counter() - started:6.0f} s] {what}", file=sys.stderr, flush=True)

    SIM.reset()
    rc, _, real, build = S.load_module()
    if not real:
        raise SystemExit("the installed module has no locate_scaled_on_screen_rust")
    f = dict(build, opencv=cv2.__version__, opencv_threads=cv2.getNumThreads(), seed=args.seed, count=count,
             elements=elements)
    screens = Screens(args.synthetic)
    rng = np.random.default_rng(args.seed)
    drawn, f["pasted_screens_held"] = draw_pasted(screens, count, rng)
    repeated = draw_repeated(screens, elements, rng)
    progress(f"{len(drawn)} pasted cases and {len(repeated)} repeated elements drawn")
    sides = Sides(rc, SIM)
    records = run_pasted(sides, screens, drawn, progress)
    f["pasted"] = pasted_figures(records)
    f["pasted_worst"] = {side: worst_pasted(records, side) for side in SIDES}
    f["absent"] = absent_figures(records)
    f["absent_top"] = sorted(range(len(records)), key=lambda i: -max(
        score(records[i]["absent"][s]["0.0"]) or 0.0 for s in SIDES))[:10]
    f["repeated"] = repeated_figures(run_repeated(sides, repeated, progress))
    f["pasted_cases"] = records
    f["errors"] = dict(sides.errors)
    now = S.load_module()[3]["module_sha256"]
    f["rebuilt"] = now if now != build["module_sha256"] else None
    print(report(json.loads(json.dumps(f, default=jsonable))))
    progress("done")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(f, indent=1, default=jsonable))


if __name__ == "__main__":
    main()
