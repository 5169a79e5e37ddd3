"""Speed of locate_scaled_on_screen_rust against an expert OpenCV
coarse-to-fine multi-scale search, side by side in one run.

The screens: the held-out synthetic layout of the scaled-location bench
(rendered at 1920 x 1080 and, for the 4K case, laid out and rendered at
3840 x 2160) and desktop_b.png. Each is shown enlarged 1.25x (cv2.resize,
INTER_LINEAR, the top-left crop of the screen's own size), and a square block
of the unenlarged screen is the needle, so the element sits on the screen at
1.25x the needle's size at a known box. Both sides search for the same grey
needle; a time counts only when both put the centre of their box inside the
true box (a needle either side misses is drawn again, three tries, and the
misses are listed).

Cases: the whole 1920 x 1080 and 3840 x 2160 screens and 320 x 240 and
640 x 480 regions holding the element (the module gets region, the recipe
the same crop of the captured pixels, cropped inside its timed call), scale
ranges 0.5-2.0 and 0.8-1.25, needles 16 to 128 px. Medians over --runs
calls, the sides alternating.

Then the module on 1, 2, 4, 8 and all cores: this script again with
--cores-only under taskset -c, each run reporting the CPUs it was given and
how many worker threads the module's pool started.

    nice .venv/bin/python bench/bench_scaled_speed.py --json /tmp/scaled_speed.json
    nice .venv/bin/python bench/bench_scaled_speed.py --quick
"""

from __future__ import annotations

import argparse
import ctypes
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np

from scaled_locate.cases import centre_in
from scaled_locate.sides import box_of, load_module
from scaled_locate.speed import draw_block, speed_screens, time_sides

# tools/ and tools/screens/, on sys.path by the scaled_locate package
import generate
import widgets
from greylevels import bgra, grey

ENLARGE = 1.25
RANGES = ((0.5, 2.0), (0.8, 1.25))
SIZES = (16, 24, 32, 48, 64, 96, 128)
REGIONS = (None, (320, 240), (640, 480))
TRIES = 3


# ---- the OpenCV recipe -------------------------------------------------------------

def grid(lo, hi, count=19):
    return [lo * (hi / lo) ** (k / (count - 1)) for k in range(count)]


def resized(needle, w, h):
    shrink = w < needle.shape[1]
    return cv2.resize(needle, (w, h), interpolation=cv2.INTER_AREA if shrink else cv2.INTER_LINEAR)


def factor_for(w, h):
    """The coarse pass's reduction: 4 while the needle keeps 8 px on its shorter side, else 2 while it keeps 4."""
    short = min(w, h)
    return 4 if short // 4 >= 8 else 2 if short // 2 >= 4 else 1


def top_peaks(result, rw, rh, count=3):
    """The count best (score, x, y) of a correlation map, a needle-sized neighbourhood cleared around each."""
    peaks = []
    for _ in range(count):
        _, score, _, (x, y) = cv2.minMaxLoc(result)
        if score < -1.0:  # everything left was cleared
            break
        peaks.append((score, x, y))
        result[max(0, y - rh // 2):y + rh // 2 + 1, max(0, x - rw // 2):x + rw // 2 + 1] = -2.0
    return peaks


class Recipe:
    """Coarse-to-fine TM_CCOEFF_NORMED over 19 geometric scales, as a skilled
    OpenCV user writes it: each scale matched on a screen reduced 4x or 2x,
    the 3 best peaks of each, the best 30 of all refined at full resolution
    at their scale, its grid neighbours and the scales between. Scales and
    refinements run on a thread pool (matchTemplate releases the GIL); only
    the pool outlives a call."""

    def __init__(self, workers):
        self.pool = ThreadPoolExecutor(workers)

    def locate(self, shot, needle, lo, hi, region=None):
        """(x, y, w, h, score, scale) in screen pixels, None when no scale fits."""
        left = top = 0
        if region is not None:
            left, top, width, height = region
            shot = shot[top:top + height, left:left + width]
        screen = cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY)
        H, W = screen.shape
        nh, nw = needle.shape
        scales = grid(lo, hi)
        plans = []
        for k, s in enumerate(scales):
            w, h = round(nw * s), round(nh * s)
            if min(w, h) >= 4 and w <= W and h <= H:
                plans.append((k, w, h, factor_for(w, h)))
        factors = sorted({p[3] for p in plans})
        shrink = lambda f: screen if f == 1 else cv2.resize(screen, (W // f, H // f), interpolation=cv2.INTER_AREA)
        reduced = dict(zip(factors, self.pool.map(shrink, factors)))

        def coarse(plan):
            k, w, h, f = plan
            small = resized(needle, w, h)
            if f > 1:
                small = cv2.resize(small, (max(1, round(w / f)), max(1, round(h / f))), interpolation=cv2.INTER_AREA)
            hay = reduced[f]
            if small.shape[0] > hay.shape[0] or small.shape[1] > hay.shape[1]:
                return []
            result = cv2.matchTemplate(hay, small, cv2.TM_CCOEFF_NORMED)
            return [(score, k, x * f, y * f, f) for score, x, y in top_peaks(result, small.shape[1], small.shape[0])]

        peaks = sorted((p for found in self.pool.map(coarse, plans) for p in found), reverse=True)[:30]

        def sizes_near(k):
            s = scales[k]
            near = {s * 0.95, s, s * 1.05}
            for j in (k - 1, k + 1):
                if 0 <= j < len(scales):
                    near |= {scales[j], math.sqrt(s * scales[j])}
            out = {(round(nw * c), round(nh * c)) for c in near if lo <= c <= hi}
            return [(w, h) for w, h in out if min(w, h) >= 4 and w <= W and h <= H]

        wanted = sorted({wh for p in peaks for wh in sizes_near(p[1])})
        needles = dict(zip(wanted, self.pool.map(lambda wh: resized(needle, *wh), wanted)))

        def refine(peak):
            _, k, x, y, f = peak
            pad = f + 2
            best = None
            for w, h in sizes_near(k):
                x0, y0 = max(0, x - pad), max(0, y - pad)
                x1, y1 = min(W, x + w + pad), min(H, y + h + pad)
                if x1 - x0 < w or y1 - y0 < h:
                    continue
                _, score, _, (px, py) = cv2.minMaxLoc(
                    cv2.matchTemplate(screen[y0:y1, x0:x1], needles[(w, h)], cv2.TM_CCOEFF_NORMED))
                if best is None or score > best[4]:
                    best = (x0 + px, y0 + py, w, h, score, w / nw)
            return best

        found = [b for b in self.pool.map(refine, peaks) if b is not None]
        if not found:
            return None
        x, y, w, h, score, scale = max(found, key=lambda b: b[4])
        return (x + left, y + top, w, h, float(score), scale)


# ---- screens and cases -------------------------------------------------------------

def base_screens(quick):
    """(name, RGB) of the screens before enlarging, at the size they are shown."""
    out = speed_screens()
    seed = generate.HELDOUT_BASE + 500
    image, _ = widgets.render(widgets.make_layout(seed, 3840, 2160), 1.0, generate.themes_for(seed)[0])
    out.append((f"synthetic layout {seed}, 3840 x 2160", np.asarray(image.convert("RGB"))))
    return [out[0], out[2]] if quick else out


def cases_of(screens, cores_only, quick):
    """(screen index, region size or None, scale range) of each timed case."""
    if cores_only:
        picked = [(0, None), (len(screens) - 1, None)]
        return [(i, r, RANGES[0]) for i, r in (picked[:1] if quick else picked)]
    out = []
    for i, (_, rgb) in enumerate(screens):
        regions = REGIONS if rgb.shape[1] < 3840 else (None,)
        out += [(i, r, span) for r in regions for span in RANGES]
    return out


def paint(sim, rgb):
    """Shows the screen enlarged 1.25x on the simulated desktop; returns its BGRA pixels."""
    h, w = rgb.shape[:2]
    shown = cv2.resize(rgb, None, fx=ENLARGE, fy=ENLARGE, interpolation=cv2.INTER_LINEAR)[:h, :w]
    shot = np.ascontiguousarray(bgra(shown))
    sim.set_virtual_desktop(0, 0, w, h)
    sim.set_primary_size(w, h)
    sim.put_pixels(0, 0, w, h, shot.tobytes())
    return shot


def measure_case(locator, recipe, shot, rgb, region_size, span, sizes, runs, defaults, rng):
    """A row per needle size: the true box, each side's answer and hit, and
    the median milliseconds when both sides hit; misses lists every drawing
    that either side missed."""
    H, W = rgb.shape[:2]
    usable = rgb[:int(H / ENLARGE), :int(W / ENLARGE)]  # what ends up inside the enlarged screen's crop
    g = grey(usable)
    lo, hi = span
    rows, misses = [], []
    for n in sizes:
        for attempt in range(TRIES):
            x, y, block = draw_block(rng, g, usable, n)
            truth = tuple(round(ENLARGE * v) for v in (x, y, x + n, y + n))
            region = None
            if region_size is not None:
                rw, rh = region_size
                left = int(rng.integers(max(0, truth[2] - rw), min(truth[0], W - rw) + 1))
                top = int(rng.integers(max(0, truth[3] - rh), min(truth[1], H - rh) + 1))
                region = (left, top, rw, rh)
            needle = block.tobytes()

            def module(inverted, verify):
                return lambda: locator.locate_scaled_on_screen_rust(needle, n, n, 0.0, region, lo, hi, inverted, verify)

            sides = {"module": module(False, False), "recipe": lambda: recipe.locate(shot, block, lo, hi, region)}
            if defaults:
                sides["module_defaults"] = module(True, True)
            answers = {k: f() for k, f in sides.items()}
            hits = {k: a is not None and centre_in(box_of(a), truth) for k, a in answers.items()}
            row = dict(needle=n, attempt=attempt, truth=truth, region=region, hits=hits,
                       answers={k: None if a is None else list(a) for k, a in answers.items()})
            if hits["module"] and hits["recipe"]:
                break
            misses.append(row)
        else:
            rows.append(dict(row, ms=None))
            continue
        rows.append(dict(row, ms=time_sides(sides, runs)))
    ratios = [r["ms"]["recipe"] / r["ms"]["module"] for r in rows if r["ms"]]
    summary = dict(median=statistics.median(ratios), worst=min(ratios), needles=len(ratios)) if ratios else None
    return dict(rows=rows, misses=misses, ratio=summary)


def run_cases(rc, locator, recipe, sim, args, progress):
    screens = base_screens(args.quick)
    rng = np.random.default_rng(args.seed)
    out, painted = [], None
    for i, region_size, span in cases_of(screens, args.cores_only, args.quick):
        name, rgb = screens[i]
        if painted != i:
            shot, painted = paint(sim, rgb), i
        where = "whole screen" if region_size is None else "%d x %d region" % region_size
        case = dict(screen=name, where=where, range=list(span))
        case.update(measure_case(locator, recipe, shot, rgb, region_size, span, args.sizes, args.runs,
                                 args.defaults and not args.cores_only, rng))
        out.append(case)
        progress(f"{name}, {where}, {span[0]}-{span[1]}")
    return out


# ---- threads -----------------------------------------------------------------------

def thread_count():
    return len(os.listdir("/proc/self/task"))


def module_pool_threads(locator, sim):
    """Threads the module's first scaled search starts (its worker pool), on a small desktop."""
    sim.reset()
    before = thread_count()
    needle = np.random.default_rng(1).integers(0, 256, 24 * 24, dtype=np.uint8).tobytes()
    locator.locate_scaled_on_screen_rust(needle, 24, 24, 0.0, None, 0.5, 2.0, False, False)
    return thread_count() - before


def cpu_report(pool_threads):
    return dict(affinity=len(os.sched_getaffinity(0)), cpu_count=os.cpu_count(),
                get_nprocs=ctypes.CDLL(None).get_nprocs(), module_pool_threads=pool_threads,
                opencv_threads=cv2.getNumThreads())


def pick_opencv_threads(recipe, sim, args):
    """OpenCV's own threads for the recipe: 1 (the pool spreads the scales) or
    OpenCV's default, whichever is faster on a 48 px needle, whole 1920 x 1080
    screen, 0.5-2.0."""
    default = cv2.getNumThreads()
    name, rgb = base_screens(True)[0]
    shot = paint(sim, rgb)
    _, _, block = draw_block(np.random.default_rng(args.seed + 7), grey(rgb[:800, :1500]), rgb[:800, :1500], 48)

    def run(threads):
        def call():
            cv2.setNumThreads(threads)
            return recipe.locate(shot, block, *RANGES[0])
        return call

    ms = time_sides({1: run(1), default: run(default)}, 3 if args.quick else 7)
    choice = min(ms, key=ms.get)
    cv2.setNumThreads(choice)
    return dict(default=default, ms={str(k): v for k, v in ms.items()}, chosen=choice)


def cores_runs(args, progress):
    """This script with --cores-only under taskset -c on the first k allowed CPUs, for each k."""
    cpus = sorted(os.sched_getaffinity(0))
    counts = [k for k in ((1, len(cpus)) if args.quick else (1, 2, 4, 8)) if k < len(cpus)] + [len(cpus)]
    if shutil.which("taskset") is None:
        return dict(note="taskset not found: not run")
    out = []
    for k in sorted(set(counts)):
        with tempfile.NamedTemporaryFile(suffix=".json") as f:
            command = ["taskset", "-c", ",".join(map(str, cpus[:k])), sys.executable, os.path.abspath(__file__),
                       "--cores-only", "--json", f.name, "--runs", str(args.runs), "--seed", str(args.seed),
                       "--opencv-threads", str(args.opencv_threads)] + (["--quick"] if args.quick else [])
            subprocess.run(command, check=True)
            out.append(dict(cores=k, command=" ".join(command[:3]) + " ...", **json.load(open(f.name))))
        progress(f"{k} cores done")
    return dict(runs=out)


# ---- report ------------------------------------------------------------------------

def ms_text(row, side):
    value = row["ms"][side] if row["ms"] else None
    if value is None:
        return "-"
    return f"{value:.1f}" + ("" if row["hits"].get(side, True) else " (miss)")


def case_table(case):
    head = f"### {case['screen']}, {case['where']}, scales {case['range'][0]}-{case['range'][1]}\n\n"
    defaults = any("module_defaults" in r["answers"] for r in case["rows"])
    cols = ["needle", "module ms", *(["module, defaults ms"] if defaults else []), "recipe ms", "recipe / module",
            "scale found (module / recipe)"]
    lines = ["| " + " | ".join(cols) + " |", "|" + "---|" * len(cols)]
    for r in case["rows"]:
        found = " / ".join("-" if r["answers"][k] is None else f"{r['answers'][k][5]:.3f}" for k in ("module", "recipe"))
        ratio = f"{r['ms']['recipe'] / r['ms']['module']:.2f}" if r["ms"] else "both missed" if not any(
            r["hits"].values()) else "not timed"
        cells = [f"{r['needle']}", ms_text(r, "module"), *([ms_text(r, "module_defaults")] if defaults else []),
                 ms_text(r, "recipe"), ratio, found]
        lines.append("| " + " | ".join(cells) + " |")
    s = case["ratio"]
    tail = f"\nrecipe / module: median {s['median']:.2f}, worst {s['worst']:.2f} over {s['needles']} needles" if s else \
        "\nno needle timed"
    missed = [f"{m['needle']} px ({', '.join(k for k, v in m['hits'].items() if not v)})" for m in case["misses"]]
    return head + "\n".join(lines) + tail + (f"; drawings missed: {'; '.join(missed)}" if missed else "") + "\n"


def cores_table(cores):
    if "runs" not in cores:
        return cores["note"]
    runs = cores["runs"]
    text = ["## The module on k cores (taskset)\n"]
    for r in runs:
        text.append(f"- k = {r['cores']}: affinity {r['cpus']['affinity']} CPUs, os.cpu_count() "
                    f"{r['cpus']['cpu_count']}, get_nprocs() {r['cpus']['get_nprocs']}, module pool "
                    f"{r['cpus']['module_pool_threads']} threads, OpenCV threads {r['cpus']['opencv_threads']}")
    for c, case in enumerate(runs[0]["cases"]):
        text.append(f"\n### {case['screen']}, {case['where']}, scales {case['range'][0]}-{case['range'][1]}: "
                    "module ms / recipe ms\n")
        text.append("| needle | " + " | ".join(f"k = {r['cores']}" for r in runs) + " |")
        text.append("|---|" + "---|" * len(runs))
        for i, row in enumerate(case["rows"]):
            cells = []
            for r in runs:
                other = r["cases"][c]["rows"][i]
                cells.append(f"{other['ms']['module']:.1f} / {other['ms']['recipe']:.1f}" if other["ms"] else "-")
            text.append(f"| {row['needle']} | " + " | ".join(cells) + " |")
    return "\n".join(text) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=None, help="timed calls per side and needle (default 15, --quick 3)")
    parser.add_argument("--quick", action="store_true", help="smoke run: synthetic screens, 16 and 64 px, 1 and all cores")
    parser.add_argument("--json", help="write every figure here")
    parser.add_argument("--seed", type=int, default=2027)
    parser.add_argument("--no-defaults", dest="defaults", action="store_false",
                        help="leave out the module's call with its defaults (verify, inverted allowed)")
    parser.add_argument("--no-cores", action="store_true", help="leave out the runs under taskset")
    parser.add_argument("--opencv-threads", type=int, default=None,
                        help="cv2.setNumThreads for the recipe (default: 1 or OpenCV's default, the faster)")
    parser.add_argument("--cores-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.runs = args.runs or (3 if args.quick else 15)
    args.sizes = (16, 64) if args.quick else SIZES

    from simdesktop import SIM

    started = time.perf_counter()

    def progress(what):
        print(f"[{time.perf_counter() - started:6.0f} s] {what}", file=sys.stderr, flush=True)

    rc, locator, real, build = load_module()
    pool_threads = module_pool_threads(locator, SIM)  # first, before OpenCV or the recipe start threads
    recipe = Recipe(os.cpu_count())
    figs = dict(build, opencv=cv2.__version__, runs=args.runs, seed=args.seed, recipe_workers=os.cpu_count())
    if args.opencv_threads is None:
        figs["opencv_threads_trial"] = pick_opencv_threads(recipe, SIM, args)
        args.opencv_threads = figs["opencv_threads_trial"]["chosen"]
    cv2.setNumThreads(args.opencv_threads)
    figs.update(opencv_threads=args.opencv_threads, cpus=cpu_report(pool_threads))
    if not args.cores_only:
        trial = figs.get("opencv_threads_trial")
        print(f"module {build['module']} ({build['module_sha256']}, built {build['module_built']})"
              f"{'' if real else ', OpenCV STAND-IN'}; OpenCV {cv2.__version__}; recipe: {os.cpu_count()} pool workers, "
              f"cv2.setNumThreads({args.opencv_threads})" +
              (f" (trial ms: {', '.join(f'{k}: {v:.1f}' for k, v in trial['ms'].items())})" if trial else "") +
              f"; {figs['cpus']}; medians of {args.runs}\n", flush=True)
    figs["cases"] = run_cases(rc, locator, recipe, SIM, args, progress)
    if not args.cores_only:
        for case in figs["cases"]:
            print(case_table(case), flush=True)
        if not args.no_cores:
            figs["cores"] = cores_runs(args, progress)
            print(cores_table(figs["cores"]), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figs, f, indent=1, default=lambda v: v.item() if hasattr(v, "item") else str(v))


if __name__ == "__main__":
    main()
