"""Training searches for the placement check, drawn from training data only
(the training layouts of tools/screens/widgets.py, seeds 0 .. --layouts - 1,
data/screens/desktop_a, _c and _d, tools/screens/capture_apps.py's
captures without the widget factory, and the training half of
tools/screens/wine_controls/capture.py's dialogs; never the held-out
layouts, desktop_b, the held-out dialogs or the benchmark's captures).

Each search is run through the module's scale-tolerant locator (inverted
placements allowed, the check off) and its seven best placements are kept
(three are checked; the rest give the third its margin over the next
look-alike past its copies, as the module takes it). fit.py
labels them: the top placement of a search for an element that is there
and lands on it is a positive; every placement of a search for an element
that is not there is a negative.

- synthetic: a widget cut from one rendering of a layout (drawn on demand at
  0.8, 1.0, 1.25, 1.5, 1.75 or 2.0 in any theme) and searched for in
  another rendering of the same layout at half to twice the scale, in the
  same theme or another (present), and in another layout's rendering at
  that scale and theme (absent, after checking that the other layout,
  drawn as the reference was, holds no copy of it pixel for pixel); whole
  renderings and 320 x 240 crops;
- screenshots: a block of 16..128 px with content, rescaled by 0.5..2
  (random Pillow filter), re-contrasted, inverted or several of these,
  searched for in a 320 x 240 crop holding it, and in a crop that neither
  overlaps it nor holds it pixel for pixel;
- applications (--apps): a block of one theme's capture of a program
  searched for in another theme's capture of it at the same scale (where
  the gradients show it in the same place), and in a crop of another
  program's capture;
- Windows controls (--windows): a control or item of a training dialog
  (print, find, network, mail, display) cut from its capture at 96 DPI in
  classic colours and searched for in the same dialog drawn by Wine at 120,
  144 or 192 DPI or in high contrast at 96, 120 or 144 DPI, in a 320 x 240
  crop holding it or on the dialog's whole 1280 x 1024 screen (present),
  and in another training dialog's crop or screen at that condition
  (absent: one that holds no copy of it and does not show its dialog
  behind it).

    python tools/verify/cases.py OUT.pkl --seed 1 --synthetic 2000 --shots 1000 [--apps 1500] [--windows 1000]

OUT.pkl holds {"provenance": ..., "searches": [...]}: the provenance gives
this run's arguments (the seed among them), the module build that searched
(its file and sha256), the sha256 of the screenshots and captures read, the
library versions, the tree's commit and the searches drawn by source, for
fit.py to carry into the model it makes.
"""

from __future__ import annotations

import argparse
import hashlib
import pathlib
import pickle
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path[:0] = [str(HERE), str(ROOT / "tools"), str(ROOT / "tools" / "train"), str(ROOT / "tools" / "screens"),
                str(ROOT / "tests" / "python")]

import data  # noqa: E402
import features as V  # noqa: E402
import provenance  # noqa: E402
from blocks import draw_box  # noqa: E402
from greylevels import bgra, grey  # noqa: E402

CROP = (data.SEARCH_W, data.SEARCH_H)
KEEP = 7  # placements kept per search: three are checked, the next four give the third its look-alike past copies


def holds_copy(block, image):
    """Whether image holds block pixel for pixel anywhere."""
    bh, bw = block.shape[:2]
    ih, iw = image.shape[:2]
    if bh > ih or bw > iw:
        return False
    pack = np.array([1, 256, 65536], np.int64)
    g = image.astype(np.int64) @ pack
    b = block.astype(np.int64) @ pack

    def window_sums(a):
        c = np.pad(a.cumsum(0).cumsum(1), ((1, 0), (1, 0)))
        return c[bh:, bw:] - c[:-bh, bw:] - c[bh:, :-bw] + c[:-bh, :-bw]

    small = g % 1021
    bs = b % 1021
    ys, xs = np.nonzero((window_sums(small) == bs.sum()) & (window_sums(small * small) == (bs * bs).sum()))
    return any(np.array_equal(g[y:y + bh, x:x + bw], b) for y, x in zip(ys, xs))


def content_crop(image, rng, avoid=None, block=None):
    """A 320 x 240 crop origin with content (grey std at least 12), away from
    the box `avoid` and holding no copy of `block`; None after 100 draws."""
    h, w = image.shape[:2]
    for _ in range(100):
        x, y = int(rng.integers(w - CROP[0] + 1)), int(rng.integers(h - CROP[1] + 1))
        crop = image[y:y + CROP[1], x:x + CROP[0]]
        if data._grey_std(crop) < 12:
            continue
        if avoid is not None:
            x0, y0, x1, y1 = avoid
            if x < x1 and x0 < x + CROP[0] and y < y1 and y0 < y + CROP[1]:
                continue
        if block is not None and holds_copy(block, crop):
            continue
        return x, y
    return None


def crop_of(image, origin):
    x, y = origin
    return np.ascontiguousarray(image[y:y + CROP[1], x:x + CROP[0]])


SYNTH_SCALES = (0.8, 1.0, 1.25, 1.5, 1.75, 2.0)


class Renderings:
    """Training layouts (seeds 0 .. layouts - 1) drawn on demand at any
    scale and theme, the last few kept."""

    def __init__(self, layouts):
        import widgets

        self.widgets, self.count, self.kept = widgets, layouts, {}

    def get(self, seed, scale, theme):
        key = (seed, scale, theme)
        if key not in self.kept:
            if len(self.kept) > 48:
                self.kept.clear()
            image, boxes = self.widgets.render(self.widgets.make_layout(seed), scale, theme)
            self.kept[key] = (np.asarray(image.convert("RGB")), self.widgets.visible_boxes(boxes))
        return self.kept[key]


def synthetic_searches(renderings, count, rng):
    themes = renderings.widgets.THEME_NAMES
    out = []
    while len(out) < count:
        seed = int(rng.integers(renderings.count))
        sa = SYNTH_SCALES[int(rng.integers(len(SYNTH_SCALES)))]
        sb = SYNTH_SCALES[int(rng.integers(len(SYNTH_SCALES)))]
        if not 0.5 <= sb / sa <= 2.0:
            continue
        ta = themes[int(rng.integers(len(themes)))]
        tb = ta if rng.random() < 0.5 else themes[int(rng.integers(len(themes)))]
        image_a, boxes_a = renderings.get(seed, sa, ta)
        searched, boxes_b = renderings.get(seed, sb, tb)
        if not boxes_a or len(boxes_a) != len(boxes_b):
            continue
        i = int(rng.integers(len(boxes_a)))
        x0, y0, x1, y1, kind = boxes_a[i]
        if boxes_b[i][4] != kind or min(x1 - x0, y1 - y0) < 8 or not 16 <= max(x1 - x0, y1 - y0) <= 128:
            continue
        reference = np.ascontiguousarray(image_a[y0:y1, x0:x1])
        if data._grey_std(reference) < 12:
            continue
        box = tuple(boxes_b[i][:4])
        if data.occurs_elsewhere(searched, box):
            continue
        whole = rng.random() < 0.5
        if whole:
            out.append(dict(reference=reference, search=searched, target=box, source="synthetic"))
        else:
            origin = data._place(box, searched.shape, rng)
            if origin is not None:
                ox, oy = origin
                out.append(dict(reference=reference, search=crop_of(searched, origin),
                                target=(box[0] - ox, box[1] - oy, box[2] - ox, box[3] - oy), source="synthetic"))
        other = int(rng.integers(renderings.count))
        # Generic widgets recur across layouts: a pixel-for-pixel copy in the
        # other layout, drawn as the reference was, is the same widget.
        if other == seed or holds_copy(reference, renderings.get(other, sa, ta)[0]):
            continue
        image = renderings.get(other, sb, tb)[0]
        if whole:
            out.append(dict(reference=reference, search=image, target=None, source="synthetic"))
        else:
            origin = content_crop(image, rng)
            if origin is not None:
                out.append(dict(reference=reference, search=crop_of(image, origin), target=None, source="synthetic"))
    return out[:count]


def same_place(a, b, box):
    """Whether the block at box sits at the same place in two captures of one
    program: the correlation of their gradient magnitudes is highest with no
    shift (of up to 3 px each way) and at least 0.3."""
    def gradient(rgb):
        gx, gy = V.sobel_border_mirrored(grey(rgb).astype(np.float64))
        return np.hypot(gx, gy)

    x0, y0, x1, y1 = box
    ga = gradient(a[y0:y1, x0:x1])
    best, at_zero = -2.0, None
    for dy in range(-3, 4):
        for dx in range(-3, 4):
            if y0 + dy < 0 or x0 + dx < 0 or y1 + dy > b.shape[0] or x1 + dx > b.shape[1]:
                continue
            r = V.zncc(ga, gradient(b[y0 + dy:y1 + dy, x0 + dx:x1 + dx]))
            best = max(best, r)
            if dx == dy == 0:
                at_zero = r
    return at_zero is not None and at_zero >= 0.3 and at_zero >= best - 1e-9


def app_pairs(folder):
    """Captures of one program at one scale in two or more themes, from
    tools/screens/capture_apps.py (the widget factory left out: the
    benchmark's theme pairs are its pages), as lists of images."""
    import collections

    groups = collections.defaultdict(list)
    for p in sorted(pathlib.Path(folder).glob("*.png")):
        app, theme, scale = p.stem.rsplit("_", 2) if p.stem.count("_") >= 2 else (p.stem, "", "")
        if app.startswith("gtkfactory"):
            continue
        groups[(app, scale)].append(p)
    out = []
    for paths in groups.values():
        images = [data.load_rgb(str(p)) for p in paths]
        images = [i for i in images if i.shape == images[0].shape]
        if len(images) >= 2:
            out.append(images)
    return out


def app_searches(pairs, count, rng):
    """A block of one theme's capture searched for in another theme's
    capture of the same program and scale (present) and in a crop of
    another program's capture (absent)."""
    out = []
    tries = 0
    while len(out) < count and tries < 50 * count:
        tries += 1
        group = pairs[int(rng.integers(len(pairs)))]
        ia, ib = rng.choice(len(group), 2, replace=False)
        a, b = group[ia], group[ib]
        box = draw_box(rng, a.shape[1], a.shape[0])
        if box is None:
            continue
        x0, y0, x1, y1 = box
        block = np.ascontiguousarray(a[y0:y1, x0:x1])
        if data._grey_std(block) < 12 or data._grey_std(b[y0:y1, x0:x1]) < 12:
            continue
        if data.occurs_elsewhere(a, box) or data.occurs_elsewhere(b, box) or not same_place(a, b, box):
            continue
        origin = data._place(box, b.shape, rng)
        if origin is None:
            continue
        ox, oy = origin
        out.append(dict(reference=block, search=crop_of(b, origin),
                        target=(x0 - ox, y0 - oy, x1 - ox, y1 - oy), source="application"))
        others = [g for g in pairs if g is not group]
        other = others[int(rng.integers(len(others)))]
        image = other[int(rng.integers(len(other)))]
        away = content_crop(image, rng, block=block)
        if away is not None:
            out.append(dict(reference=block, search=crop_of(image, away), target=None, source="application"))
    return out[:count]


def windows_searches(controls, count, rng):
    """Searches for Windows controls of the training dialogs (controls: a
    wine_controls.records.Captures of the training half), each needle an
    element of a dialog at the reference condition (at least 8 px a side,
    grey std at least 12, found pixel for pixel nowhere else in its own
    capture), searched for at one of the other conditions; see the module's
    docstring."""
    from wine_controls.records import REFERENCE, SEARCHED

    out, tries, dialogs = [], 0, controls.dialogs
    while len(out) < count and tries < 50 * count:
        tries += 1
        dialog = dialogs[int(rng.integers(len(dialogs)))]
        elements = controls.record(dialog, REFERENCE)["elements"]
        element = elements[int(rng.integers(len(elements)))]
        condition = SEARCHED[int(rng.integers(len(SEARCHED)))]
        whole = rng.random() < 0.5
        if not controls.has(dialog, condition):
            continue
        image = controls.image(dialog, REFERENCE)
        x0, y0, x1, y1 = box = tuple(element["box"])
        if min(x1 - x0, y1 - y0) < 8:
            continue
        reference = np.ascontiguousarray(image[y0:y1, x0:x1])
        if data._grey_std(reference) < 12 or data.occurs_elsewhere(image, box):
            continue
        target = controls.boxes(dialog, condition, screen=whole).get(element["key"])
        searched = controls.image(dialog, condition, screen=whole)
        if target is None or data.occurs_elsewhere(searched, target):
            continue
        if whole:
            out.append(dict(reference=reference, search=searched, target=target, source="windows"))
        else:
            origin = data._place(target, searched.shape, rng)
            if origin is None:
                continue
            ox, oy = origin
            out.append(dict(reference=reference, search=crop_of(searched, origin),
                            target=(target[0] - ox, target[1] - oy, target[2] - ox, target[3] - oy), source="windows"))
        others = [o for o in dialogs if o != dialog and dialog not in controls.behind(o) and controls.has(o, condition)]
        if not others:
            continue
        other = others[int(rng.integers(len(others)))]
        # The other dialog's screen drawn as the reference was: a copy there is the same control.
        if holds_copy(reference, controls.image(other, REFERENCE, screen=True)):
            continue
        image = controls.image(other, condition, screen=whole)
        if whole:
            out.append(dict(reference=reference, search=image, target=None, source="windows"))
        else:
            away = content_crop(image, rng, block=reference)
            if away is not None:
                out.append(dict(reference=reference, search=crop_of(image, away), target=None, source="windows"))
    return out[:count]


def changed(block, rng):
    """The block rescaled, re-contrasted and/or inverted (each at random)."""
    ref = block
    if rng.random() < 0.75:
        ref = data.rescale(ref, float(np.exp(rng.uniform(np.log(0.5), np.log(2.0)))), rng)
    if rng.random() < 0.25:
        x = ref.astype(np.float32)
        x = (x - 128) * rng.uniform(0.6, 1.2) + 128 + rng.uniform(-40, 40)
        ref = np.clip(x + 0.5, 0, 255).astype(np.uint8)
    if rng.random() < 0.25:
        ref = 255 - ref
    return np.ascontiguousarray(ref)


def screenshot_searches(screens, count, rng):
    out = []
    while len(out) < count:
        image = screens[int(rng.integers(len(screens)))]
        box = draw_box(rng, image.shape[1], image.shape[0])
        if box is None:
            continue
        x0, y0, x1, y1 = box
        block = image[y0:y1, x0:x1]
        if data._grey_std(block) < 12:
            continue
        reference = changed(block, rng)
        if min(reference.shape[:2]) < 8 or max(reference.shape[:2]) > 160:
            continue
        origin = data._place(box, image.shape, rng)
        if origin is None:
            continue
        ox, oy = origin
        search = crop_of(image, origin)
        target = (x0 - ox, y0 - oy, x1 - ox, y1 - oy)
        if data.occurs_elsewhere(search, target):
            continue
        out.append(dict(reference=reference, search=search, target=target, source="screenshot"))
        away = content_crop(image, rng, avoid=box, block=block)
        if away is not None:
            out.append(dict(reference=reference, search=crop_of(image, away), target=None, source="screenshot"))
    return out[:count]


def run(rc, searches):
    """Each search's KEEP best placements from the module (inverted allowed,
    no confidence), and grey copies of its images."""
    from simdesktop import SIM

    SIM.reset()
    for s in searches:
        search = s["search"]
        h, w = search.shape[:2]
        SIM.put_pixels(0, 0, w, h, bgra(search).tobytes())
        needle = grey(s["reference"])
        try:
            found = rc.locate_all_scaled_on_screen_rust(needle.tobytes(), needle.shape[1], needle.shape[0], 0.0,
                                                        (0, 0, w, h), 0.5, 2.0, True, KEEP, verify=False)
        except ValueError:  # a needle too faint to search: the check never sees it
            found = []
        s["needle"] = needle
        s["grey"] = grey(search)
        s["answers"] = [tuple(a) for a in found]
        del s["search"], s["reference"]
    return searches


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--synthetic", type=int, default=3000, help="synthetic searches (present and absent)")
    parser.add_argument("--shots", type=int, default=3000, help="screenshot searches (present and absent)")
    parser.add_argument("--apps", type=int, default=0, help="application theme-pair searches (present and absent)")
    parser.add_argument("--layouts", type=int, default=2000, help="training layout seeds 0 .. N-1")
    parser.add_argument("--captures", default=str(ROOT / "data" / "generated" / "apps"),
                        help="tools/screens/capture_apps.py's captures, for --apps")
    parser.add_argument("--windows", type=int, default=0, help="Windows-control searches (present and absent)")
    parser.add_argument("--windows-controls", default=str(ROOT / "data" / "generated" / "wine_controls"),
                        help="tools/screens/wine_controls/capture.py's captures, for --windows (the training half)")
    args = parser.parse_args(argv)
    import PIL
    import _rust_core as rc

    # The build is read before the searches: the module may be rebuilt while they run.
    made = dict(made_by="tools/verify/cases.py", made=provenance.utc(), tree=provenance.tree(),
                arguments=vars(args), rng=f"numpy.random.default_rng([{args.seed}, 31])",
                module=provenance.module_build(rc), libraries=provenance.libraries({"numpy": np, "pillow": PIL}))
    rng = np.random.default_rng([args.seed, 31])
    searches = synthetic_searches(Renderings(args.layouts), args.synthetic, rng)
    searches += screenshot_searches(data.real_screens(data.REAL_TRAIN), args.shots, rng)
    if args.shots:
        made["screenshots"] = {n: provenance.sha256_of(ROOT / "data" / "screens" / n) for n in data.REAL_TRAIN}
    if args.apps:
        searches += app_searches(app_pairs(args.captures), args.apps, rng)
        made["captures"] = captures_digest(args.captures)
    if args.windows:
        from wine_controls import records

        controls = records.Captures(args.windows_controls, "training")
        if not controls.dialogs:
            raise SystemExit(f"no training dialogs in {args.windows_controls}: "
                             "run tools/screens/wine_controls/capture.py")
        searches += windows_searches(controls, args.windows, rng)
        made["windows_controls"] = captures_digest(args.windows_controls, controls.files())
    run(rc, searches)
    made["searches"] = drawn(searches)
    pathlib.Path(args.out).write_bytes(pickle.dumps(dict(provenance=made, searches=searches)))
    present = sum(s["target"] is not None for s in searches)
    print(f"{args.out}: {present} present and {len(searches) - present} absent searches")


def captures_digest(folder, files=None):
    """The capture folder's PNG files (or the files given): how many, and one
    sha256 over their names and each file's sha256 (the captures are not
    reproducible bit for bit)."""
    files = sorted(pathlib.Path(folder).glob("*.png")) if files is None else files
    listing = "".join(f"{p.name} {provenance.sha256_of(p)}\n" for p in files)
    return dict(folder=str(folder), files=len(files), sha256=hashlib.sha256(listing.encode()).hexdigest())


def drawn(searches):
    """Searches by source: how many for an element that is there and not."""
    out = {}
    for s in searches:
        counts = out.setdefault(s["source"], dict(present=0, absent=0))
        counts["present" if s["target"] is not None else "absent"] += 1
    return out


if __name__ == "__main__":
    main()
