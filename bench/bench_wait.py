"""Waiting for an element: the module's wait against the loops a user writes
today, side by side in one run on the simulated desktop.

    nice .venv/bin/python bench/bench_wait.py [--quick] [--trials N] [--json FILE]

The screen is data/screens/desktop_a.png at 1920 x 1080; the element a
block of desktop_b.png (not on desktop_a) shown 1.25x larger, drawn again by
Pillow (bicubic), so that no side sees an exact copy. The sides, at the same
interval (0.1 s, the wait's default):

- wait: wait_on_screen_rust([needle], 0.6, timeout), the defaults;
- wait, interval / 4: the same at a quarter of the interval;
- loop: `while rc.locate_scaled_on_screen_rust(needle, w, h, 0.6) is None:
  time.sleep(interval)`;
- OpenCV loop: the same loop around the OpenCV multi-scale recipe
  (bench/scaled_locate/sides.py's recipe(): cv2.resize to 19 scales from 0.5
  to 2, cv2.matchTemplate(TM_CCOEFF_NORMED), the best |r|) on a capture
  (capture_screen_gdi, the module's grey formula in numpy), found at
  |r| >= 0.8.

Measured:

- latency: from the moment another thread has painted the element (after
  0.15 to 0.35 s, so that it lands anywhere in the schedule: every side
  gets the same delays, evenly spread over that range, in an order of its
  own, so that a side's median does not hang on where its random delays
  fell) to the moment the call or loop returns; median and 95th percentile over --trials
  trials per side, the sides taking turns. A trial counts only if its side
  answered with the element (the centre of its box inside the painted box);
  the others are reported as misses.
- CPU: seconds of CPU time of the whole process (time.process_time) per
  second of waiting for an element that is not there, on the unchanged
  screen and with a 2 x 16 caret blinking (a new grey level every 10 ms,
  so that every frame differs from the one before there); the blinking thread's own CPU, measured
  alone, is taken off.
- several needles: locate_any_scaled_on_screen_rust with 1, 2, 4, 8 and 16
  needles (blocks of both screenshots, 16 to 96 px, half of them on the
  screen) against as many locate_scaled_on_screen_rust calls, median of
  --repeats runs each, after checking that the answers are identical.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import statistics
import sys
import threading
import time

import cv2
import numpy as np
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tools"), str(ROOT / "tests" / "python")]

import _rust_core as rc  # noqa: E402
from greylevels import bgra, grey, grey_of_bgra  # noqa: E402
from scaled_locate.sides import recipe  # noqa: E402
from simdesktop import SIM  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
INTERVAL = 0.1
CONFIDENCE = 0.6  # the README's recommendation with the defaults
RECIPE_LEVEL = 0.8  # |r| at which the recipe's loop takes an answer
SCALE = 1.25
SIDES = ("wait", "wait_quarter", "loop", "opencv_loop")
LABELS = {"wait": "wait_on_screen_rust", "wait_quarter": "wait_on_screen_rust, interval / 4",
          "loop": "loop: locate_scaled + sleep", "opencv_loop": "loop: OpenCV recipe + sleep"}
INTERVALS = {"wait": INTERVAL, "wait_quarter": INTERVAL / 4, "loop": INTERVAL, "opencv_loop": INTERVAL}


def load(name):
    return np.asarray(Image.open(ROOT / "data" / "screens" / name).convert("RGB"))


def paint_rgb(rgb, x=0, y=0):
    SIM.put_pixels(x, y, rgb.shape[1], rgb.shape[0], bgra(rgb).tobytes())


def inside(answer, box):
    if answer is None:
        return False
    x, y, w, h = answer[:4]
    bx, by, bw, bh = box
    return bx <= x + w / 2 <= bx + bw and by <= y + h / 2 <= by + bh


def recipe_once(needle_grey):
    shot = np.frombuffer(rc.capture_screen_gdi(), np.uint8).reshape(HEIGHT, WIDTH, 4)
    _, best = recipe(grey_of_bgra(shot), needle_grey)
    return best if best is not None and best[4] >= RECIPE_LEVEL else None


class Bench:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.screen = load("desktop_a.png")
        self.other = load("desktop_b.png")
        SIM.reset()
        paint_rgb(self.screen)
        self.choose_element()

    def choose_element(self):
        """The first block of desktop_b, on a fixed grid, that every side
        misses on desktop_a and finds, shown 1.25x larger, at three test
        places: what both sides must find before a time counts."""
        places = [(200, 200), (900, 500), (1500, 800)]
        for y in range(0, HEIGHT - 64, 60):
            for x in range(0, WIDTH - 64, 90):
                rgb = np.ascontiguousarray(self.other[y : y + 48, x : x + 48])
                g = grey(rgb)
                if g.std() < 30:
                    continue
                self.needle = (g.tobytes(), 48, 48)
                self.needle_grey = g
                self.shown = np.asarray(Image.fromarray(rgb).resize((60, 60), Image.BICUBIC))
                if rc.locate_scaled_on_screen_rust(*self.needle, CONFIDENCE) or recipe_once(g):
                    continue
                if all(self.found_by_all(p) for p in places):
                    self.block = (x, y)
                    return
        raise SystemExit("no block of desktop_b is missed on desktop_a and found when shown")

    def found_by_all(self, at):
        box = (*at, 60, 60)
        paint_rgb(self.shown, *at)
        try:
            return (inside(rc.locate_scaled_on_screen_rust(*self.needle, CONFIDENCE), box)
                    and inside(recipe_once(self.needle_grey), box))
        finally:
            self.erase(at)

    def erase(self, at):
        x, y = at
        paint_rgb(np.ascontiguousarray(self.screen[y : y + 60, x : x + 60]), x, y)

    # --- the sides: each returns its answer once the element is found, or None at the deadline

    def side(self, name, timeout):
        interval = INTERVALS[name]
        if name.startswith("wait"):
            found = rc.wait_on_screen_rust([self.needle], CONFIDENCE, timeout, interval=interval)
            return None if found is None else found[1]
        locate = (lambda: rc.locate_scaled_on_screen_rust(*self.needle, CONFIDENCE)) if name == "loop" else (
            lambda: recipe_once(self.needle_grey))
        deadline = time.monotonic() + timeout
        while (found := locate()) is None:
            if time.monotonic() >= deadline:
                return None
            time.sleep(interval)
        return found

    def latency(self, trials):
        samples = {s: [] for s in SIDES}
        misses = {s: 0 for s in SIDES}
        spread = 0.15 + 0.2 * (np.arange(trials) + 0.5) / trials
        delays = {s: self.rng.permutation(spread) for s in SIDES}
        for trial in range(trials):
            for name in SIDES:
                at = (int(self.rng.integers(0, WIDTH - 60)), int(self.rng.integers(0, HEIGHT - 60)))
                delay = float(delays[name][trial])
                painted = []

                def show():
                    time.sleep(delay)
                    paint_rgb(self.shown, *at)
                    painted.append(time.perf_counter())

                painter = threading.Thread(target=show)
                painter.start()
                found = self.side(name, 10.0)
                returned = time.perf_counter()
                painter.join()
                self.erase(at)
                if painted and inside(found, (*at, 60, 60)):
                    samples[name].append(returned - painted[0])
                else:
                    misses[name] += 1
        out = {}
        for name in SIDES:
            s = sorted(samples[name])
            out[name] = dict(
                counted=len(s), misses=misses[name],
                median_ms=1000 * statistics.median(s) if s else None,
                p95_ms=1000 * s[min(len(s) - 1, round(0.95 * (len(s) - 1)))] if s else None,
            )
        return out

    def cpu(self, seconds):
        """CPU seconds per second of waiting, for every side and for the
        blinking caret alone, on the screen without the element."""
        out = {}
        for blink in (False, True):
            stop = threading.Event()

            def caret():
                # A new grey level every 10 ms, 256 flips before one comes
                # back: any two frames differ there.
                k = 0
                while not stop.is_set():
                    level = k * 37 % 256
                    SIM.put_pixels(700, 300, 2, 16, bytes([level, level, level, 255]) * 32)
                    k += 1
                    time.sleep(0.01)

            blinker = threading.Thread(target=caret)
            if blink:
                blinker.start()
            try:
                row = {}
                cpu0, wall0 = time.process_time(), time.perf_counter()
                time.sleep(seconds)
                idle = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
                row["idle"] = idle
                for name in SIDES:
                    cpu0, wall0 = time.process_time(), time.perf_counter()
                    found = self.side(name, seconds)
                    assert found is None, (name, found)
                    row[name] = (time.process_time() - cpu0) / (time.perf_counter() - wall0) - idle
                out["caret" if blink else "unchanged"] = row
            finally:
                stop.set()
                if blink:
                    blinker.join()
        return out

    def several(self, repeats):
        """locate_any with n needles against n single calls."""
        pool = []
        rng = np.random.default_rng(3)
        a, b = grey(self.screen), grey(self.other)
        while len(pool) < 16:
            src = a if len(pool) % 2 == 0 else b
            n = int(rng.integers(16, 97))
            x, y = int(rng.integers(0, WIDTH - n)), int(rng.integers(0, HEIGHT - n))
            block = np.ascontiguousarray(src[y : y + n, x : x + n])
            if block.std() >= 20:
                pool.append((block.tobytes(), n, n))
        out = {}
        for count in (1, 2, 4, 8, 16):
            needles = pool[:count]
            single = [rc.locate_scaled_on_screen_rust(*nd, CONFIDENCE) for nd in needles]
            assert rc.locate_any_scaled_on_screen_rust(needles, CONFIDENCE) == single, count
            times_any, times_single = [], []
            for _ in range(repeats):
                start = time.perf_counter()
                rc.locate_any_scaled_on_screen_rust(needles, CONFIDENCE)
                times_any.append(time.perf_counter() - start)
                start = time.perf_counter()
                for nd in needles:
                    rc.locate_scaled_on_screen_rust(*nd, CONFIDENCE)
                times_single.append(time.perf_counter() - start)
            out[count] = dict(found=sum(s is not None for s in single),
                              any_ms=1000 * statistics.median(times_any),
                              single_ms=1000 * statistics.median(times_single))
        return out


def report(f):
    lines = [f"module {f['module']} (built {f['module_built']}, sha256 {f['module_sha256']}); "
             f"OpenCV {f['opencv']} on {f['opencv_threads']} threads, {f['cpus']} CPUs",
             f"element: the 48 x 48 block at {tuple(f['block'])} of desktop_b.png shown {SCALE}x larger "
             f"(60 x 60) on desktop_a.png, 1920 x 1080; confidence {CONFIDENCE} (module, defaults), "
             f"|r| >= {RECIPE_LEVEL} (recipe)", ""]
    lines += [f"#### Latency: element painted -> call returns ({f['trials']} trials a side)", "",
              "| side | interval s | median ms | 95th percentile ms | counted | misses |", "|---|---|---|---|---|---|"]
    for name in SIDES:
        r = f["latency"][name]
        fmt = lambda v: "n/a" if v is None else f"{v:.0f}"  # noqa: E731
        lines.append(f"| {LABELS[name]} | {INTERVALS[name]:g} | {fmt(r['median_ms'])} | {fmt(r['p95_ms'])} | "
                     f"{r['counted']} | {r['misses']} |")
    c = f["cpu"]
    lines += ["", f"#### CPU seconds per second of waiting ({f['cpu_seconds']:g} s each, element absent)", "",
              "| side | interval s | unchanged screen | caret blinking (2 x 16) |", "|---|---|---|---|"]
    for name in SIDES:
        lines.append(f"| {LABELS[name]} | {INTERVALS[name]:g} | {c['unchanged'][name]:.3f} | "
                     f"{c['caret'][name]:.3f} |")
    lines.append(f"| (the caret's thread alone, taken off the rows above) | | {c['unchanged']['idle']:.3f} | "
                 f"{c['caret']['idle']:.3f} |")
    lines += ["", f"#### Several needles on one capture (median of {f['repeats']} runs)", "",
              "| needles | on the screen | locate_any ms | that many locate_scaled ms | ratio |",
              "|---|---|---|---|---|"]
    for count, r in f["several"].items():
        lines.append(f"| {count} | {r['found']} | {r['any_ms']:.1f} | {r['single_ms']:.1f} | "
                     f"{r['single_ms'] / r['any_ms']:.1f}x |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10 trials, 2 s of CPU measurement, 3 repeats")
    parser.add_argument("--trials", type=int, help="latency trials a side (default 50, 10 with --quick)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="save the figures to this file")
    args = parser.parse_args()
    trials = args.trials or (10 if args.quick else 50)
    cpu_seconds = 2.0 if args.quick else 5.0
    repeats = 3 if args.quick else 7

    built = pathlib.Path(rc.__file__)
    f = dict(module=rc.__file__, module_sha256=hashlib.sha256(built.read_bytes()).hexdigest()[:12],
             module_built=time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(built.stat().st_mtime)),
             opencv=cv2.__version__, opencv_threads=cv2.getNumThreads(), cpus=os.cpu_count(),
             trials=trials, cpu_seconds=cpu_seconds, repeats=repeats)
    bench = Bench(args.seed)
    f["block"] = bench.block
    f["latency"] = bench.latency(trials)
    f["cpu"] = bench.cpu(cpu_seconds)
    f["several"] = bench.several(repeats)
    print(report(f))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(f, indent=1))


if __name__ == "__main__":
    main()
