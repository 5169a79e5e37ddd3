"""Before/after comparison of two builds of this repository, alternating.

    python bench/ab_locate.py timer BEFORE/locate_timer AFTER/locate_timer [--rounds 5]
    python bench/ab_locate.py python BEFORE_BUILD_DIR AFTER_BUILD_DIR [--rounds 3]

`timer` runs the two native timers (bench/locate_timer.cpp; a timer of an
older commit needs only its own modes: grey, best, all) on the screens and
needles of bench_locate.py, a burst of each in turn. `python` runs the
locate functions, capture included, on the simulated desktop of each build
directory (its _rust_core and libwin32sim), each side in a process of its
own, in turn. Both print medians and check that the two builds gave the
same answers. Needs numpy, Pillow and opencv-python-headless (needle choice).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
SIZES = ((64, 48), (32, 32), (16, 16), (128, 128))


def needles(grey):
    from bench_locate import textured_block

    placed = []
    for w, h in SIZES:
        placed.append(textured_block(grey, w, h, placed))
    return {(w, h): np.ascontiguousarray(grey[y : y + h, x : x + w]) for (w, h), (x, y) in zip(SIZES, placed)}


def timer_side(exe, mode, screen, needle, confidence):
    args = [exe, mode, str(screen), "1920", "1080"]
    if needle is not None:
        path, w, h = needle
        args += [str(path), str(w), str(h), repr(confidence)] + (["16"] if mode == "all" else [])
    out = json.loads(subprocess.run(args + ["4"], check=True, capture_output=True, text=True).stdout)
    return out["ms"][1:], out["found"]


def compare_timers(before, after, rounds):
    from bench_locate import grey_of, load_screens

    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        for name, bgra in load_screens():
            screen = scratch / "screen.bgra"
            screen.write_bytes(bgra.tobytes())
            jobs = [("grey", None, None)]
            for (w, h), block in needles(grey_of(bgra)).items():
                path = scratch / f"needle{w}x{h}.raw"
                path.write_bytes(block.tobytes())
                jobs.append(("best", (path, w, h), 0.9))
                if (w, h) == (32, 32):
                    jobs.append(("all", (path, w, h), 0.95))
            for mode, needle, confidence in jobs:
                a, b = [], []
                for _ in range(rounds):
                    samples, found_a = timer_side(before, mode, screen, needle, confidence)
                    a += samples
                    samples, found_b = timer_side(after, mode, screen, needle, confidence)
                    b += samples
                size = "" if needle is None else f"{needle[1]}x{needle[2]}"
                report(f"{name} {mode} {size}", a, b, found_a == found_b, found_b)


def python_child():
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from bench_locate import grey_of, load_screens
    from simdesktop import SIM

    import _rust_core as rc

    out = {}
    for name, bgra in load_screens():
        n = needles(grey_of(bgra))
        SIM.reset()
        SIM.put_pixels(0, 0, 1920, 1080, bgra.tobytes())
        exact = n[(64, 48)]
        noisy = [np.clip(exact.astype(np.int16) + d, 0, 255).astype(np.uint8) for d in (23, -31)]
        items = [(v.tobytes(), 64, 48) for v in (noisy[0], noisy[1], exact)]
        calls = {f"best {w}x{h}": (lambda b=n[(w, h)].tobytes(), w=w, h=h: rc.locate_on_screen_rust(b, w, h, 0.9))
                 for w, h in SIZES}
        calls["all 32x32"] = lambda: rc.locate_all_on_screen_rust(n[(32, 32)].tobytes(), 32, 32, 0.95, None, 16)
        calls["variants 3x 64x48"] = lambda: rc.locate_variants_on_screen_rust(items, 0.9)
        for label, call in calls.items():
            call()
            samples = []
            for _ in range(4):
                start = time.perf_counter()
                found = call()
                samples.append((time.perf_counter() - start) * 1000)
            out[f"{name} {label}"] = (samples, repr(found))
    print(json.dumps(out))


def compare_python(before, after, rounds):
    sides = [{}, {}]
    for _ in range(rounds):
        for side, build in zip(sides, (before, after)):
            env = dict(os.environ, PYTHONPATH=f"{build}{os.pathsep}{ROOT / 'bench'}")
            result = subprocess.run([sys.executable, __file__, "child"], env=env, check=True, capture_output=True,
                                    text=True)
            for key, (samples, found) in json.loads(result.stdout).items():
                side.setdefault(key, ([], found))[0].extend(samples)
    for key, (a, found_a) in sides[0].items():
        b, found_b = sides[1][key]
        report(key, a, b, found_a == found_b, found_b)


def report(label, a, b, same, found):
    ma, mb = float(np.median(a)), float(np.median(b))
    print(f"{label:34} before {ma:8.2f} ms  after {mb:8.2f} ms  after/before {mb / ma:5.2f}  "
          + (f"same answer {found}" if same else "DIFFERENT ANSWERS"), flush=True)


def main():
    if sys.argv[1:2] == ["child"]:
        return python_child()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=("timer", "python"))
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=0)
    args = parser.parse_args()
    sys.path.insert(0, str(ROOT / "bench"))
    if args.kind == "timer":
        compare_timers(args.before, args.after, args.rounds or 5)
    else:
        compare_python(args.before, args.after, args.rounds or 3)


if __name__ == "__main__":
    sys.exit(main())
