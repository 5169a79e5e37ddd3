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
- Windows controls (tools/screens/wine_controls/capture.py), the held-out
  dialogs (backup, project, database, media, accounts): a control or item
  (list view item, tree item, toolbar button, tab...) cut from the dialog
  drawn by Wine at 96 DPI in classic colours, searched for in the same
  dialog drawn again at 120, 144 and 192 DPI and in high contrast at 96,
  120 and 144 DPI, in a 320 x 240 crop and on a 1280 x 1024 screen;
- absent searches: the same references in a rendering of another layout
  (same scale and theme slot), in desktop_b crops that neither overlap
  the block nor hold it pixel for pixel, in a crop of another page of
  the widget factory, and in another held-out dialog (crop and screen).
  Their top scores give the false-answer rate of each confidence.

Speed: a 1920 x 1080 synthetic screen and desktop_b.png, square needles cut
from the screen; both sides must find the same place before a time prints.

    .venv/bin/python bench/bench_locate_scaled.py --json /tmp/scaled.json
    .venv/bin/python bench/bench_locate_scaled.py --report /tmp/scaled.json

--report prints a saved run's tables again (the same text) without running
anything; --answers FILE saves every case's answers of every side as JSON,
keyed by case index, to compare two module builds case by case. --groups
draws only the named groups, e.g. the Windows controls alone:

    .venv/bin/python bench/bench_locate_scaled.py --groups windows --no-speed --json /tmp/windows.json

Needs opencv-python-headless in .venv, the held-out synthetic set
(tools/screens/generate.py data/generated/synth --train 0 --heldout 60) and
PyTorch (requirements-test.txt) for the TinyLocate column. The GTK and
Windows groups are left out, with a note, when their captures are missing.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import time

import numpy as np

from . import ROOT, cases, figures, misses, report, sides, speed


def arguments(argv=None):
    parser = argparse.ArgumentParser(prog="bench_locate_scaled.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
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
    parser.add_argument("--windows-controls", default=str(ROOT / "data" / "generated" / "wine_controls"),
                        help="Windows control captures of tools/screens/wine_controls/capture.py "
                             "(left out when missing)")
    parser.add_argument("--windows-cases", type=int, default=None,
                        help="Windows-control needles, each searched for in every condition (default 50, --quick 15)")
    parser.add_argument("--groups", default=",".join(cases.GROUP_NAMES),
                        help="the case groups to draw, comma-separated, of " + ", ".join(cases.GROUP_NAMES))
    parser.add_argument("--no-speed", action="store_true")
    parser.add_argument("--no-accuracy", action="store_true")
    parser.add_argument("--stand-in", action="store_true", help="use the OpenCV stand-in even if the module has the locator")
    parser.add_argument("--misses", help="save cases the module misses and the recipe hits here")
    parser.add_argument("--misses-max", type=int, default=12)
    parser.add_argument("--json", help="also write the figures here")
    parser.add_argument("--answers", help="also write every case's answers of every side here (JSON, by case index)")
    parser.add_argument("--report", metavar="FILE", help="print the tables of a run saved with --json; run nothing")
    args = parser.parse_args(argv)
    args.count = args.cases or (20 if args.quick else 100)
    args.windows_count = args.windows_cases or (15 if args.quick else 50)
    words = [w for w in args.groups.split(",") if w]
    unknown = [w for w in words if w not in cases.GROUP_NAMES]
    if unknown or not words:
        parser.error(f"--groups: {', '.join(unknown) or 'none given'}; choose from {', '.join(cases.GROUP_NAMES)}")
    args.group_list = tuple(g for w in cases.GROUP_NAMES if w in words for g in cases.GROUP_NAMES[w])
    args.runs = args.runs or (2 if args.quick else 5)
    args.sizes = (16, 48, 128) if args.quick else (16, 24, 32, 48, 64, 96, 128)
    return args


def jsonable(value):
    """numpy's scalars as Python's, for json.dumps."""
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.bool_):
        return bool(value)
    return float(value)


def plain(value):
    """The value as JSON gives it back: what --report renders from."""
    return json.loads(json.dumps(value, default=jsonable))


def show(section):
    print(section, flush=True)


def main(argv=None):
    args = arguments(argv)
    if args.report:
        for section in report.sections(json.loads(pathlib.Path(args.report).read_text())):
            show(section)
        return
    import cv2
    from simdesktop import SIM

    started = time.perf_counter()

    def progress(what):
        print(f"[{time.perf_counter() - started:6.0f} s] {what}", file=sys.stderr, flush=True)

    SIM.reset()
    rc, locator, real, build = sides.load_module(args.stand_in)
    figs = figures.header(build, cv2.__version__, cv2.getNumThreads(), args.count, args.seed)
    show(report.header(plain(figs)))
    if not args.no_accuracy:
        images, drawn = cases.draw(args.synthetic, args.theme_pairs, args.seed, args.count, args.windows_controls,
                                   args.group_list, args.windows_count)
        progress(f"{len(drawn.cases)} cases drawn")
        runner = sides.Runner(rc, locator, SIM)
        errors = sides.run_all(runner, images, drawn.cases, args.model, args.threads, progress)
        misses.probe(runner, images, drawn.cases)
        agrees = sides.all_agrees(rc, runner, images, drawn.cases) if real and hasattr(
            rc, "locate_all_scaled_on_screen_rust") else None
        saved = (args.misses, misses.save(images, drawn.cases, args.misses, args.misses_max)) if args.misses else None
        figs.update(figures.accuracy(drawn, args.theme_pairs, errors, agrees, saved, args.windows_controls))
        show(report.accuracy(plain(figs)))
        if args.answers:
            pathlib.Path(args.answers).write_text(json.dumps(plain(sides.answers_record(build, args.seed, drawn.cases))))
        progress("accuracy done")
    if not args.no_speed:
        figs.update(speed.measure(rc, locator, SIM, args.sizes, args.runs, np.random.default_rng(args.seed + 1), progress))
        show(report.speed(plain(figs)))
        progress("speed done")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figs, indent=1, default=jsonable))
