"""Several monitors at their own display scales: the scale-tolerant locate
given the scale the needle was cut at (needle_scale) against the full 0.5
to 2 range, on a simulated desktop of two monitors.

The desktop: a monitor at 100 % (96 DPI) left of the primary, at negative
coordinates, 1024 x 768, and the primary at 150 % (144 DPI), 1536 x 1152.
Each shows four held-out synthetic layouts (tools/screens/generate.py) in a
2 x 2 grid, drawn at its monitor's scale (1.0 on the left, 1.5 on the
primary): an application drawn again at each monitor's DPI. A reference is
a widget cut from its layout's 1.0 rendering (the bench's own references,
bench/scaled_locate/cases.py: found pixel for pixel nowhere else); a present
search shows its layout in one tile of one monitor (alternating), an absent
search shows four other layouts, none holding the reference pixel for pixel.

Sides, each with the defaults (inverted placements allowed, the placement
check on) over the whole virtual desktop:
- needle_scale=1.0: the part on each monitor searched around its scale
  over the needle's (0.91 to 1.1 on the left, 0.91 to 1.65 on the primary);
- the full range: min_scale 0.5, max_scale 2.0.

Hits: the top answer at confidence 0 centred in the true box. False answers:
absent searches answered at the recommended confidence (0.6), and at 0.5;
and at 0.6 over the absent searches whose layouts hold no look-alike of the
reference, |r| >= LOOKALIKE at its own size in their 1.0 renderings (a
widget of the same look in another layout is there to be found, whatever
the range).
Time: the median per search.

    .venv/bin/python tools/screens/generate.py data/generated/synth --train 0 --heldout 60
    nice -n 10 .venv/bin/python bench/bench_monitors.py [--cases 100] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import sys
import time

import cv2
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tests" / "python")]

from scaled_locate import cases as C  # noqa: E402  (puts tools/ on sys.path)

from greylevels import bgra, grey  # noqa: E402

LEFT = dict(rect=(-1024, 0, 1024, 768), dpi=96, scale=1.0)
PRIMARY = dict(rect=(0, 0, 1536, 1152), dpi=144, scale=1.5)
MONITORS = (LEFT, PRIMARY)
TILE = {1.0: (512, 384), 1.5: (768, 576)}
SIDES = {"needle_scale=1.0": dict(needle_scale=1.0), "full range 0.5 to 2": dict(min_scale=0.5, max_scale=2.0)}
CONFIDENCES = (0.5, 0.6)
LOOKALIKE = 0.9


def set_monitors(sim):
    sim.set_monitors([
        dict(rect=PRIMARY["rect"], work=PRIMARY["rect"][:3] + (PRIMARY["rect"][3] - 60,), dpi=PRIMARY["dpi"],
             primary=True, name="\\\\.\\DISPLAY1"),
        dict(rect=LEFT["rect"], work=LEFT["rect"], dpi=LEFT["dpi"], primary=False, name="\\\\.\\DISPLAY2"),
    ])


def paint(sim, images, monitor, layouts):
    """The monitor's 2 x 2 tiles: the layouts (indices) in the first theme of
    each, at the monitor's scale; a tile's top-left on the desktop for each."""
    left, top, width, height = monitor["rect"]
    tw, th = TILE[monitor["scale"]]
    canvas = np.full((height, width, 3), 90, np.uint8)
    places = []
    for k, li in enumerate(layouts):
        x, y = (k % 2) * tw, (k // 2) * th
        layout = images.heldout.layouts[li]
        rgb = images.get((li, monitor["scale"], layout["themes"][0]))
        canvas[y:y + rgb.shape[0], x:x + rgb.shape[1]] = rgb[:th, :tw]
        places.append((left + x, top + y))
    sim.put_pixels(left, top, width, height, bgra(canvas).tobytes())
    return places


def draw_searches(images, count, rng):
    references, _ = C.synthetic_references(images, count, rng)
    n = len(images.heldout.layouts)
    searches = []
    for i, ref in enumerate(references):
        others = [li for li in rng.permutation(n) if li != ref.layout
                  and not C.occurs_in(ref.image, images.get((li, 1.0, images.heldout.layouts[li]["themes"][0])))]
        if len(others) < 8:
            continue
        side = i % 2  # the monitor that shows the element: left (100 %) or primary (150 %)
        tile = int(rng.integers(4))
        present = [list(map(int, others[:4])), list(map(int, others[4:8]))]
        present[side][tile] = ref.layout
        absent = [list(map(int, others[:4])), list(map(int, others[4:8]))]
        searches.append(dict(ref=ref, present=present, side=side, tile=tile, absent=absent,
                             likeness=likeness(images, ref.image, others[:8])))
    return searches


def likeness(images, block, layouts):
    """The highest |r| of the RGB block's grey at its own size anywhere in
    the layouts' 1.0 renderings."""
    b = grey(block)
    best = 0.0
    for li in layouts:
        g = grey(images.get((li, 1.0, images.heldout.layouts[li]["themes"][0])))
        if b.shape[0] <= g.shape[0] and b.shape[1] <= g.shape[1]:
            best = max(best, float(np.abs(cv2.matchTemplate(g, b, cv2.TM_CCOEFF_NORMED)).max()))
    return best


def target_box(images, search, places):
    ref, monitor = search["ref"], MONITORS[search["side"]]
    layout = images.heldout.layouts[ref.layout]
    x0, y0, x1, y1 = layout["boxes"][str(monitor["scale"])][ref.index][:4]
    ox, oy = places[search["side"]][search["tile"]]
    return (ox + x0, oy + y0, ox + x1, oy + y1)


def centre_in(answer, box):
    if answer is None:
        return False
    x, y, w, h = answer[:4]
    cx, cy = x + w / 2, y + h / 2
    return box[0] <= cx < box[2] and box[1] <= cy < box[3]


def run(rc, sim, images, searches):
    """Every side on every search: (answer, seconds) of present and absent."""
    results = {side: dict(present=[], absent=[]) for side in SIDES}
    vleft, vtop = LEFT["rect"][0], 0
    vwidth, vheight = PRIMARY["rect"][2] - LEFT["rect"][0], max(LEFT["rect"][3], PRIMARY["rect"][3])
    region = (vleft, vtop, vwidth, vheight)
    for s in searches:
        needle = grey(s["ref"].image)
        h, w = needle.shape
        for kind in ("present", "absent"):
            places = [paint(sim, images, m, s[kind][k]) for k, m in enumerate(MONITORS)]
            for side, extra in SIDES.items():
                started = time.perf_counter()
                answer = rc.locate_scaled_on_screen_rust(needle.tobytes(), w, h, 0.0, region, **extra)
                results[side][kind].append((answer, time.perf_counter() - started))
            if kind == "present":
                s["box"] = target_box(images, s, places)
    return results


def figures(searches, results):
    out = {}
    for side, r in results.items():
        hits = {}
        for where, k in (("left, 100 %", 0), ("primary, 150 %", 1)):
            picked = [centre_in(a, s["box"]) for s, (a, _) in zip(searches, r["present"]) if s["side"] == k]
            hits[where] = (sum(picked), len(picked))
        false = {c: (sum(a is not None and a[4] >= c for a, _ in r["absent"]), len(r["absent"])) for c in CONFIDENCES}
        clean = [a for s, (a, _) in zip(searches, r["absent"]) if s["likeness"] < LOOKALIKE]
        false["clean"] = (sum(a is not None and a[4] >= 0.6 for a in clean), len(clean))
        kept = {c: sum(centre_in(a, s["box"]) and a[4] >= c for s, (a, _) in zip(searches, r["present"]))
                for c in CONFIDENCES}
        times = [t for _, t in r["present"] + r["absent"]]
        out[side] = dict(hits=hits, false=false, kept=kept, median_ms=1e3 * statistics.median(times),
                         p95_ms=1e3 * sorted(times)[int(0.95 * (len(times) - 1))])
    return out


def report(figs, n):
    print(f"\n{n} present and {n} absent searches over both monitors\n")
    print(f"| side | hits, left 100 % | hits, primary 150 % | false answers at 0.5 | at 0.6 "
          f"| at 0.6, no look-alike (|r| < {LOOKALIKE}) | hits kept at 0.6 | median time | 95th percentile |")
    print("|---|---|---|---|---|---|---|---|---|")
    for side, f in figs.items():
        (hl, nl), (hp, np_) = f["hits"]["left, 100 %"], f["hits"]["primary, 150 %"]
        (f5, n5), (f6, n6), (fc, nc) = f["false"][0.5], f["false"][0.6], f["false"]["clean"]
        print(f"| {side} | {hl / nl:.2f} ({hl}/{nl}) | {hp / np_:.2f} ({hp}/{np_}) | {f5 / n5:.3f} | {f6 / n6:.3f} "
              f"| {fc}/{nc} | {f['kept'][0.6]} | {f['median_ms']:.1f} ms | {f['p95_ms']:.1f} ms |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=100, help="references (half shown on each monitor)")
    parser.add_argument("--seed", type=int, default=2027)
    parser.add_argument("--synthetic", default=str(ROOT / "data" / "generated" / "synth" / "heldout"))
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()

    import _rust_core as rc
    import data
    from simdesktop import SIM

    SIM.reset()
    set_monitors(SIM)
    print("monitors:", rc.get_monitors())
    images = C.Images(data.SyntheticSet(args.synthetic))
    searches = draw_searches(images, args.cases, np.random.default_rng(args.seed))
    results = run(rc, SIM, images, searches)
    figs = figures(searches, results)
    report(figs, len(searches))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figs, indent=1, default=str))


if __name__ == "__main__":
    main()
