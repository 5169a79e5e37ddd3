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
- absent searches: the same references in a rendering of another layout
  (same scale and theme slot), and in desktop_b crops that neither overlap
  the block nor hold it pixel for pixel. Their top scores give the
  false-answer rate of each confidence.

Speed: a 1920 x 1080 synthetic screen and desktop_b.png, square needles cut
from the screen; both sides must find the same place before a time prints.

    .venv/bin/python bench/bench_locate_scaled.py --json /tmp/scaled.json

Needs opencv-python-headless in .venv, the held-out synthetic set
(tools/screens/generate.py data/generated/synth --train 0 --heldout 60) and
PyTorch (requirements-test.txt) for the TinyLocate column.
"""

from __future__ import annotations

import argparse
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
GROUPS = (SYNTH, SYNTH_CROP, SHOT)
# The conditions a recommended confidence must keep 0.9 of the hits of (both synthetic groups pooled).
REQUIRED = (("synthetic", "125 %"), ("synthetic", "150 %"), ("synthetic", "other theme"), (SHOT, "1.25x"),
            (SHOT, "inverted"))
MAX_FALSE, MIN_KEPT = 0.02, 0.9
SHORT = {SYNTH: "synthetic screens", SYNTH_CROP: "synthetic crops", SHOT: "desktop_b", "synthetic": "synthetic"}
CONFIDENCES = tuple(round(0.5 + 0.05 * k, 2) for k in range(10))

SIDES = ("module", "module_inv", "recipe_abs", "recipe", "tinylocate", "sad")
LABELS = {"module": "module", "module_inv": "module, inverted allowed", "recipe_abs": "recipe |r|",
          "recipe": "recipe r", "tinylocate": "TinyLocate", "sad": "exact SAD"}
SCORED = ("module", "module_inv", "recipe_abs", "recipe")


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
                                     max_scale=MAX_SCALE, allow_inverted=False):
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


def occurs_in(block, image):
    """Whether the RGB block occurs pixel for pixel somewhere in the image."""
    if block.shape[0] > image.shape[0] or block.shape[1] > image.shape[1]:
        return False
    result = cv2.matchTemplate(image.astype(np.float32), block.astype(np.float32), cv2.TM_SQDIFF)
    return float(result.min()) < 0.5


# ---- cases ------------------------------------------------------------------------


class Images:
    """Search images by key, loaded on first use."""

    def __init__(self, heldout):
        self.heldout = heldout
        self.shot = data.real_screens(data.REAL_HELDOUT)[0]

    def get(self, key):
        if key == "desktop_b":
            return self.shot
        layout, scale, theme = key
        return self.heldout.image(self.heldout.layouts[layout], scale, theme)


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
    pixel for pixel nowhere else in any rendering they are searched in."""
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
               for _, scale, slot in SYNTH_CONDITIONS):
            skipped["elsewhere"] += 1
            continue
        out.append(dict(layout=li, index=i, kind=kind, reference=np.ascontiguousarray(reference)))
        if len(out) == count:
            break
    return out, skipped


def synthetic_cases(images, references, rng):
    """Present and absent searches for every reference and condition, in
    whole renderings and in 320 x 240 crops. A case is a search image key, an
    origin (the crop's top-left, None for the whole image) and a true box in
    the search image's pixels (None when absent)."""
    heldout = images.heldout
    cases = []
    for ref in references:
        layout = heldout.layouts[ref["layout"]]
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
            # Absent: another layout in the same scale and theme slot, where the reference is not found pixel for pixel.
            for _ in range(20):
                other = int(rng.integers(len(heldout.layouts)))
                if other == ref["layout"]:
                    continue
                key = (other, scale, heldout.layouts[other]["themes"][slot])
                image = images.get(key)
                if not occurs_in(ref["reference"], image):
                    break
            else:
                continue
            cases.append(dict(base, group=SYNTH, key=key, origin=None, target=None))
            origin = (int(rng.integers(image.shape[1] - CROP[0] + 1)), int(rng.integers(image.shape[0] - CROP[1] + 1)))
            cases.append(dict(base, group=SYNTH_CROP, key=key, origin=origin, target=None))
    return cases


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
            base = dict(reference=c["reference"], condition=condition, key="desktop_b", group=SHOT)
            cases.append(dict(base, origin=(ox, oy), target=tuple(t)))
            x0, y0, x1, y1 = t[0] + ox, t[1] + oy, t[2] + ox, t[3] + oy
            for _ in range(100):
                ax = int(rng.integers(shot.shape[1] - CROP[0] + 1))
                ay = int(rng.integers(shot.shape[0] - CROP[1] + 1))
                overlaps = ax < x1 and x0 < ax + CROP[0] and ay < y1 and y0 < ay + CROP[1]
                if not overlaps and not occurs_in(block, shot[ay:ay + CROP[1], ax:ax + CROP[0]]):
                    cases.append(dict(base, origin=(ax, ay), target=None))
                    break
    return cases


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
        for side, inverted in (("module", False), ("module_inv", True)):
            found = self.call(side, self.locator.locate_scaled_on_screen_rust, needle, rw, rh, 0.0, region,
                              MIN_SCALE, MAX_SCALE, inverted)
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


# ---- figures ----------------------------------------------------------------------


def condition_key(case):
    group = "synthetic" if case["group"] in (SYNTH, SYNTH_CROP) else case["group"]
    return group, case["condition"]


def hit_table(cases, figures):
    print("\n### Hit rate (top answer at confidence 0.0; centre inside the true box)\n")
    print("| search | condition | cases | " + " | ".join(LABELS[s] for s in SIDES) + " |")
    print("|---|---|---|" + "---|" * len(SIDES))
    rows = {}
    for c in cases:
        if c["target"] is not None:
            rows.setdefault((c["group"], c["condition"]), []).append(c)
    for (group, condition), rs in rows.items():
        cells = []
        for side in SIDES:
            got = [r["answers"].get(side, "n/a") for r in rs]
            if any(g == "n/a" for g in got):
                cells.append("n/a")
                continue
            rate = float(np.mean([hit(g, r["target"]) for g, r in zip(got, rs)]))
            figures.setdefault("hit", {}).setdefault(f"{group} / {condition}", {})[side] = rate
            cells.append(f"{rate:.2f}")
        print(f"| {group} | {condition} | {len(rs)} | " + " | ".join(cells) + " |")


def score_tables(cases, figures):
    present = [c for c in cases if c["target"] is not None]
    absent = [c for c in cases if c["target"] is None]

    print("\n### Scores of hits (median, 10th percentile) and of absent searches\n")
    print("| search | condition | " + " | ".join(LABELS[s] for s in SCORED) + " |")
    print("|---|---|" + "---|" * len(SCORED))
    rows = {}
    for c in present:
        rows.setdefault((c["group"], c["condition"]), []).append(c)
    for (group, condition), rs in rows.items():
        cells = []
        for side in SCORED:
            s = [r["answers"][side][4] for r in rs if hit(r["answers"][side], r["target"])]
            cells.append(f"{np.median(s):.2f}, {np.quantile(s, 0.1):.2f}" if s else "-")
        print(f"| {group} | {condition} | " + " | ".join(cells) + " |")

    print("\n### Absent searches: top score quantiles (95th / 98th / 99th)\n")
    print("| absent searches | cases | " + " | ".join(LABELS[s] for s in SCORED) + " |")
    print("|---|---|" + "---|" * len(SCORED))
    figures["absent_quantiles"] = {}
    for group in GROUPS + ("all",):
        rs = [c for c in absent if group in ("all", c["group"])]
        cells = []
        for side in SCORED:
            s = np.array([r["answers"][side][4] if r["answers"][side] else 0.0 for r in rs])
            q = np.quantile(s, [0.95, 0.98, 0.99]) if len(s) else [float("nan")] * 3
            figures["absent_quantiles"].setdefault(group, {})[side] = [float(v) for v in q]
            cells.append(" / ".join(f"{v:.2f}" for v in q))
        print(f"| {group} | {len(rs)} | " + " | ".join(cells) + " |")

    figures["confidence"], figures["recommended"] = {}, {}
    for side in SCORED:
        print(f"\n### {LABELS[side]}: false answers on absent searches and hits kept, by confidence\n")
        kept_columns = list(dict.fromkeys(condition_key(c) for c in present))
        header = ["confidence"] + [f"false: {SHORT[g]}" for g in GROUPS]
        header += [f"kept: {SHORT[g]} {cnd}" for g, cnd in kept_columns] + ["meets"]
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        hits_of = {k: [c for c in present if condition_key(c) == k and hit(c["answers"][side], c["target"])]
                   for k in kept_columns}
        meeting = []
        for conf in CONFIDENCES:
            false = {}
            for group in GROUPS:
                rs = [c for c in absent if c["group"] == group]
                false[group] = float(np.mean([bool(r["answers"][side]) and r["answers"][side][4] >= conf for r in rs])) \
                    if rs else 0.0
            kept = {k: (float(np.mean([c["answers"][side][4] >= conf for c in hs])) if hs else 0.0)
                    for k, hs in hits_of.items()}
            ok = max(false.values()) <= MAX_FALSE and all(kept.get(k, 0.0) >= MIN_KEPT for k in REQUIRED)
            if ok:
                meeting.append(conf)
            figures["confidence"].setdefault(side, {})[str(conf)] = dict(
                false={g: v for g, v in false.items()}, kept={" / ".join(k): v for k, v in kept.items()}, meets=ok)
            print(f"| {conf:.2f} | " + " | ".join(f"{false[g]:.3f}" for g in GROUPS) + " | "
                  + " | ".join(f"{kept[k]:.2f}" for k in kept_columns) + f" | {'yes' if ok else ''} |")
        figures["recommended"][side] = meeting
        what = (f"{meeting[0]:.2f}" + (f" (met from {meeting[0]:.2f} to {meeting[-1]:.2f})" if len(meeting) > 1 else "")
                if meeting else "none")
        print(f"\nLowest confidence with at most {MAX_FALSE:.0%} false answers in every absent group and at least "
              f"{MIN_KEPT} of the hits kept on {', '.join(c for _, c in REQUIRED)}: {what}")


def save_misses(images, cases, folder, limit):
    """Cases where the module misses and the recipe of the same kind hits:
    reference and search image as PNG pairs, with an annotated copy."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    found = {}
    for c in cases:
        if c["target"] is None:
            continue
        for side, peer in (("module_inv", "recipe_abs"), ("module", "recipe")):
            if not hit(c["answers"][side], c["target"]) and hit(c["answers"][peer], c["target"]):
                found.setdefault((c["group"], c["condition"]), []).append((c, side, peer))
                break
    picked, lines = [], []
    while len(picked) < limit and any(found.values()):
        for k in list(found):
            if found[k] and len(picked) < limit:
                picked.append(found[k].pop(0))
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
        m, p = c["answers"][side], c["answers"][peer]
        where = f"layout {images.heldout.layouts[c['key'][0]]['seed']} widget {c['ref']['index']} ({c['ref']['kind']})" \
            if c["key"] != "desktop_b" else "desktop_b"
        lines.append(f"{stem}: {c['group']}, {c['condition']}, {where}, crop origin {c['origin']}; reference "
                     f"{c['reference'].shape[1]} x {c['reference'].shape[0]}, true box {tuple(c['target'])}; "
                     f"{LABELS[side]} {fmt(m)} misses, {LABELS[peer]} {fmt(p)} hits (answers.png: green true, red module, blue recipe)")
    (folder / "index.txt").write_text("\n".join(lines) + "\n")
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


SPEED_LABELS = dict(LABELS, recipe="recipe |r|")


def median_time(function, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def speed(rc, locator, sim, sizes, runs, rng, figures):
    print(f"\n### Speed: 1920 x 1080 screens, scales {MIN_SCALE}..{MAX_SCALE}, median of {runs} runs each "
          f"(OpenCV {cv2.__version__}, {cv2.getNumThreads()} threads)\n")
    print("| screen | needle | module ms | module, inverted allowed ms | recipe ms | exact SAD, one scale ms "
          "| recipe / module | recipe / module, inverted | module / SAD |")
    print("|---|---|---|---|---|---|---|---|---|")
    ratios = {"module": [], "module_inv": []}
    figures["speed"] = []
    for name, screen in speed_screens():
        h, w = screen.shape[:2]
        shot = bgra(screen)
        sim.put_pixels(0, 0, w, h, shot.tobytes())
        region = (0, 0, w, h)
        g = grey(screen)
        for n in sizes:
            # A needle with content that occurs once on the screen, at a drawn place.
            for _ in range(500):
                x, y = int(rng.integers(w - n)), int(rng.integers(h - n))
                block = g[y:y + n, x:x + n]
                if block.std() >= 30 and not data.occurs_elsewhere(screen, (x, y, x + n, y + n)):
                    break
            needle = np.ascontiguousarray(block).tobytes()
            sides = {
                "module": lambda: locator.locate_scaled_on_screen_rust(needle, n, n, 0.0, None, MIN_SCALE, MAX_SCALE, False),
                "module_inv": lambda: locator.locate_scaled_on_screen_rust(needle, n, n, 0.0, None, MIN_SCALE, MAX_SCALE, True),
                "recipe": lambda: recipe(cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY), block)[1],
                "sad": lambda: rc.locate_on_screen_rust(needle, n, n, 0.0),
            }
            times, answers = {k: [] for k in sides}, {}
            for _ in range(runs):  # the sides alternate, so that load changes reach all of them
                for k, f in sides.items():
                    t, answers[k] = median_time(f, 1)
                    times[k].append(t)
            t = {k: statistics.median(v) * 1000 for k, v in times.items()}
            boxes = {k: box_of(v) if k != "sad" else (v[0], v[1], v[0] + v[2], v[1] + v[3], 1.0, 1.0)
                     for k, v in answers.items() if v is not None}
            truth = (x, y, x + n, y + n)
            agree = len(boxes) == 4 and all(centre_in(boxes[k], boxes["recipe"]) and centre_in(boxes["recipe"], boxes[k])
                                            for k in ("module", "module_inv", "sad"))
            agree = agree and centre_in(boxes["recipe"], truth)
            row = dict(screen=name, needle=n, place=truth, agree=agree,
                       answers={k: list(v) if v else None for k, v in answers.items()})
            if not agree:
                print(f"| {name} | {n} x {n} at ({x}, {y}) | answers differ: "
                      + "; ".join(f"{SPEED_LABELS[k]} {answers[k]}" for k in sides) + " | | | | | | |")
                figures["speed"].append(row)
                continue
            row.update(ms=t)
            figures["speed"].append(row)
            for k in ratios:
                ratios[k].append(t["recipe"] / t[k])
            print(f"| {name} | {n} x {n} | {t['module']:.1f} | {t['module_inv']:.1f} | {t['recipe']:.1f} | {t['sad']:.2f} "
                  f"| {t['recipe'] / t['module']:.1f}x | {t['recipe'] / t['module_inv']:.1f}x | {t['module'] / t['sad']:.1f}x |",
                  flush=True)
    for k, v in ratios.items():
        if v:
            print(f"\nRecipe / {LABELS[k]} over {len(v)} needles: median {statistics.median(v):.1f}x, worst {min(v):.1f}x")
            figures.setdefault("speed_ratio", {})[k] = dict(median=statistics.median(v), worst=min(v), needles=len(v))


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
    print(f"module {rc.__file__}; scaled locator: {'the module' if real else 'STAND-IN (the recipe through the capture)'}")
    figures = dict(module=rc.__file__, stand_in=not real, opencv=cv2.__version__, opencv_threads=cv2.getNumThreads(),
                   cases=count, seed=args.seed)
    started = time.perf_counter()

    def progress(what):
        print(f"[{time.perf_counter() - started:6.0f} s] {what}", file=sys.stderr, flush=True)

    if not args.no_accuracy:
        images = Images(data.SyntheticSet(args.synthetic))
        check_layouts(images.heldout)
        rng = np.random.default_rng(args.seed)
        references, skipped = synthetic_references(images, count, rng)
        cases = synthetic_cases(images, references, rng)
        cases += screenshot_cases(images, args.seed, count, rng)
        present = [c for c in cases if c["target"] is not None]
        print(f"{len(references)} synthetic references from {len(images.heldout.layouts)} held-out layouts (passed over: "
              f"{skipped['size']} by size, {skipped['flat']} nearly flat, {skipped['elsewhere']} found elsewhere); "
              f"{len(present)} present and {len(cases) - len(present)} absent searches")
        progress(f"{len(cases)} cases drawn")
        runner = Runner(rc, locator, SIM)
        for i, c in enumerate(cases):
            c["answers"] = runner.run(images, c)
            if (i + 1) % 200 == 0:
                progress(f"{i + 1} of {len(cases)} searches")
        crops = [c for c in present if c["origin"] is not None]
        for c, a in zip(crops, tinylocate_answers(images, crops, args.model, args.threads)):
            c["answers"]["tinylocate"] = a
        for c in present:
            c["answers"].setdefault("tinylocate", "n/a")
        progress("TinyLocate done")
        if runner.errors:
            print("\nCalls that raised (counted as no answer):")
            for (side, message), n in runner.errors.items():
                print(f"- {LABELS[side]}: {message} ({n} calls)")
        hit_table(cases, figures)
        score_tables(cases, figures)
        if real and hasattr(rc, "locate_all_scaled_on_screen_rust"):
            sample = present[:: max(1, len(present) // 40)]
            same = 0
            for c in sample:
                search = search_image(images, c)
                h, w = search.shape[:2]
                SIM.put_pixels(0, 0, w, h, bgra(search).tobytes())
                ref = c["reference"]
                args_ = (grey(ref).tobytes(), ref.shape[1], ref.shape[0], 0.0, (0, 0, w, h), MIN_SCALE, MAX_SCALE, True)
                one = rc.locate_scaled_on_screen_rust(*args_)
                every = rc.locate_all_scaled_on_screen_rust(*args_, 16)
                same += bool(every) and one is not None and tuple(every[0][:4]) == tuple(one[:4])
            print(f"\nlocate_all_scaled_on_screen_rust's first answer equals locate_scaled_on_screen_rust's on "
                  f"{same} of {len(sample)} sampled cases (inverted allowed)")
            figures["all_agrees"] = [same, len(sample)]
        if args.misses:
            lines = save_misses(images, cases, args.misses, args.misses_max)
            print(f"\n{len(lines)} cases the module misses and the recipe hits saved to {args.misses}")
        progress("accuracy done")
    if not args.no_speed:
        speed(rc, locator, SIM, sizes, runs, np.random.default_rng(args.seed + 1), figures)
        progress("speed done")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figures, indent=1, default=float))


if __name__ == "__main__":
    main()
