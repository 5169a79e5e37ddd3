"""Template location against OpenCV, side by side in one run.

    PYTHONPATH=build-rel python bench/bench_locate.py [--runs 9] [--screens N]

The Python running this needs numpy, Pillow and opencv-python-headless (a venv
of your own); PYTHONPATH names a Release build directory of this repository,
in which the script builds the native timer (`locate_timer`, see
bench/locate_timer.cpp). The locate functions always capture first, so the
grey conversion and the search are timed by that native timer on the same
images, capture excluded, while OpenCV runs in this process:

- best match: our grey conversion + find_best_match (what locate_on_screen_rust
  does after the capture) against cv2.matchTemplate(TM_SQDIFF) + cv2.minMaxLoc
  on the same grey image (grey conversion not included on the OpenCV side);
- all matches: grey conversion + find_all_matches against matchTemplate +
  threshold + greedy suppression in numpy;
- grey conversion: ours against cv2.cvtColor(BGRA2GRAY), and against a
  plain native copy of the same BGRA bytes (memcpy, the yardstick).

Then the Python functions themselves, capture included, on the simulated
desktop showing the same screen, against OpenCV doing the same from the
same BGRA pixels in memory (cvtColor + the search above):
locate_on_screen_rust, locate_all_on_screen_rust and
locate_variants_on_screen_rust (three variants of the 64 x 48 needle:
two with noise, then the exact one) against cvtColor + one matchTemplate +
minMaxLoc per variant.

Every case first checks that both sides found the needle at the same
place(s); a disagreement is printed and the case gets no speed figure.
The two sides alternate in short bursts (--runs of them, two timed calls
each), and the figures are the medians of all timed calls. Screens: the 1920 x 1080 screenshots in
data/screens and a synthetic, mostly flat desktop.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
SCREENS = ROOT / "data" / "screens"
sys.path.insert(0, str(ROOT / "tools"))

# The module's grey conversion.
from greylevels import grey_of_bgra  # noqa: E402


def load_screens():
    screens = []
    for path in sorted(SCREENS.glob("*.png")):
        rgb = np.asarray(Image.open(path).convert("RGB"))
        bgra = np.dstack([rgb[..., 2], rgb[..., 1], rgb[..., 0], np.full(rgb.shape[:2], 255, np.uint8)])
        screens.append((path.stem, np.ascontiguousarray(bgra)))
    screens.append(("synthetic", synthetic_screen()))
    return screens


def synthetic_screen():
    """A mostly flat desktop: background, flat windows with title bars, and
    twelve copies of one 32 x 32 icon."""
    rng = np.random.default_rng(1)
    grey = np.full((1080, 1920), 236, np.uint8)
    for i in range(6):
        x, y = 80 + 290 * i, 120 + 60 * i
        grey[y : y + 400, x : x + 500] = 250
        grey[y : y + 28, x : x + 500] = 60 + 20 * i
        grey[y + 60 : y + 62, x + 20 : x + 480] = 120
    icon = rng.integers(0, 256, (32, 32), dtype=np.uint8)
    for i in range(12):
        grey[40 + 80 * (i % 3) : 72 + 80 * (i % 3), 1500 + 100 * (i // 3) - 900 * (i % 2) : 1532 + 100 * (i // 3) - 900 * (i % 2)] = icon
    return np.ascontiguousarray(np.repeat(grey[:, :, None], 4, axis=2))


def unique(grey, x, y, w, h):
    """True when nothing outside the block's own neighbourhood comes close to
    it, so that any two exact searches must agree on where it is."""
    res = cv2.matchTemplate(grey, grey[y : y + h, x : x + w], cv2.TM_SQDIFF)
    res[max(0, y - h // 2) : y + h // 2 + 1, max(0, x - w // 2) : x + w // 2 + 1] = np.inf
    return float(res.min()) > 64.0 * w * h  # a mean difference of about 8 levels or more


def textured_block(grey, w, h, avoid=()):
    """The top-left corner of a unique w x h block with much contrast."""
    scored = []
    for y in range(0, grey.shape[0] - h, max(4, h // 2)):
        for x in range(0, grey.shape[1] - w, max(4, w // 2)):
            if any(abs(x - ax) < 2 * w and abs(y - ay) < 2 * h for ax, ay in avoid):
                continue
            scored.append((float(grey[y : y + h : 2, x : x + w : 2].std()), x, y))
    scored.sort(reverse=True)
    for _, x, y in scored[:200]:
        if unique(grey, x, y, w, h):
            return x, y
    return scored[0][1:]


def flat_block(grey, w, h):
    for y in range(0, grey.shape[0] - h, 8):
        for x in range(0, grey.shape[1] - w, 8):
            block = grey[y : y + h, x : x + w]
            if block.min() == block.max():
                return x, y
    return None


def exact_copies(grey, needle):
    res = cv2.matchTemplate(grey, needle, cv2.TM_SQDIFF)
    ys, xs = np.nonzero(res < 0.5)
    return [[int(x), int(y)] for x, y in zip(xs, ys)
            if np.array_equal(grey[y : y + needle.shape[0], x : x + needle.shape[1]], needle)]


def sad_at(grey, needle, position):
    x, y = position
    h, w = needle.shape
    return int(np.abs(grey[y : y + h, x : x + w].astype(np.int32) - needle).sum())


def median_ms(samples):
    return float(np.median(samples))


def time_cv(function, runs):
    samples, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = function()
        samples.append((time.perf_counter() - start) * 1000)
    return samples, result


def side_by_side(ours, theirs, runs):
    """Alternates short bursts of both sides, so that load from elsewhere on
    the machine falls on both alike; returns both medians and answers."""
    our_samples, their_samples = [], []
    for _ in range(runs):
        samples, found, level = ours()
        our_samples += samples
        samples, their_found = theirs()
        their_samples += samples
    return median_ms(our_samples), found, level, median_ms(their_samples), their_found


class Timer:
    def __init__(self, build_dir, scratch):
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "locate_timer"], check=True,
                       stdout=subprocess.DEVNULL)
        self.exe = build_dir / "locate_timer"
        self.scratch = scratch

    def run(self, mode, screen_file, needle=None, confidence=None, max_results=None, runs=9):
        args = [str(self.exe), mode, str(screen_file), "1920", "1080"]
        if needle is not None:
            path = self.scratch / "needle.raw"
            path.write_bytes(needle.tobytes())
            args += [str(path), str(needle.shape[1]), str(needle.shape[0]), repr(confidence)]
            if mode == "all":
                args.append(str(max_results))
        args.append(str(runs))
        out = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
        # The first run starts the thread pool and touches fresh memory.
        return out["ms"][1:] or out["ms"], out["found"], out["level"]


def cv_best(grey, needle):
    res = cv2.matchTemplate(grey, needle, cv2.TM_SQDIFF)
    _, _, loc, _ = cv2.minMaxLoc(res)
    return [loc[0], loc[1]]


def cv_all(grey, needle, confidence, max_results):
    h, w = needle.shape
    res = cv2.matchTemplate(grey, needle, cv2.TM_SQDIFF)
    # The squared-difference twin of the SAD threshold: mean squared difference
    # at most (255 (1 - confidence))^2.
    limit = (255.0 * (1.0 - confidence)) ** 2 * w * h
    ys, xs = np.nonzero(res <= limit)
    order = np.lexsort((xs, ys, res[ys, xs]))
    accepted = []
    for i in order:
        x, y = int(xs[i]), int(ys[i])
        if all(abs(x - ax) >= w or abs(y - ay) >= h for ax, ay in accepted):
            accepted.append((x, y))
            if len(accepted) == max_results:
                break
    return [list(p) for p in accepted]


def cv_variants(bgra, variants):
    """cvtColor once, then the best placement of each variant; the best
    score wins, ties to the lower index (SQDIFF: the lower value)."""
    grey = cv2.cvtColor(bgra, cv2.COLOR_BGRA2GRAY)
    best = None
    for i, needle in enumerate(variants):
        res = cv2.matchTemplate(grey, needle, cv2.TM_SQDIFF)
        value, _, loc, _ = cv2.minMaxLoc(res)
        score = value / needle.size
        if best is None or score < best[0]:
            best = (score, [loc[0], loc[1]], i)
    return [best[1], best[2]]


def time_py(function, runs):
    return time_cv(function, runs)


def python_rows(rc, name, bgra, grey, cases, runs):
    """The Python functions, capture included, on the simulated desktop
    showing this screen, against OpenCV from the same BGRA bytes."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from simdesktop import SIM

    SIM.reset()
    SIM.put_pixels(0, 0, 1920, 1080, bgra.tobytes())
    rows = []
    for label, mode, needle, confidence in cases:
        if mode != "variants":
            h, w = needle.shape
            raw = needle.tobytes()
        if mode == "best":
            ours = lambda: time_py(lambda: rc.locate_on_screen_rust(raw, w, h, confidence), 2)
            theirs = lambda: time_cv(lambda: cv_best(cv2.cvtColor(bgra, cv2.COLOR_BGRA2GRAY), needle), 2)
        elif mode == "all":
            ours = lambda: time_py(lambda: rc.locate_all_on_screen_rust(raw, w, h, confidence, None, 16), 2)
            theirs = lambda: time_cv(
                lambda: cv_all(cv2.cvtColor(bgra, cv2.COLOR_BGRA2GRAY), needle, confidence, 16), 2)
        else:
            variants = needle
            items = [(v.tobytes(), v.shape[1], v.shape[0]) for v in variants]
            ours = lambda: time_py(lambda: rc.locate_variants_on_screen_rust(items, confidence), 2)
            theirs = lambda: time_cv(lambda: cv_variants(bgra, variants), 2)
        our_samples, their_samples = [], []
        for _ in range(runs):
            samples, found = ours()
            our_samples += samples
            samples, cv_found = theirs()
            their_samples += samples
        if mode == "best":
            found = None if found is None else [found[0], found[1]]
            same = found == cv_found
        elif mode == "all":
            found = [[m[0], m[1]] for m in found]
            same = sorted(found) == sorted(cv_found)
            if not same:
                exact = {tuple(p) for p in exact_copies(grey, needle)}
                same = exact <= {tuple(p) for p in found} and exact <= {tuple(p) for p in cv_found}
        else:
            found = None if found is None else [[found[0], found[1]], found[5]]
            same = found == cv_found
        verdict = "ok" if same else f"DIFFER ours {found} opencv {cv_found}"
        if not same and "flat" in label:
            verdict = f"flat: ours {found}, opencv {cv_found}"
        shown = len(found) if mode == "all" else found
        rows.append((name, "py " + label, shown, median_ms(our_samples), median_ms(their_samples), verdict))
    SIM.reset()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--screens", type=int, default=0, help="only the first N screens (0: all)")
    args = parser.parse_args()
    import _rust_core

    build_dir = Path(_rust_core.__file__).resolve().parent
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        timer = Timer(build_dir, scratch)
        screens = load_screens()
        if args.screens:
            screens = screens[: args.screens] + [screens[-1]]  # the synthetic screen always
        for name, bgra in screens:
            screen_file = scratch / f"{name}.bgra"
            screen_file.write_bytes(bgra.tobytes())
            grey = grey_of_bgra(bgra)

            ours, _, level, theirs, _ = side_by_side(
                lambda: timer.run("grey", screen_file, runs=3),
                lambda: time_cv(lambda: cv2.cvtColor(bgra, cv2.COLOR_BGRA2GRAY), 2), args.runs)
            rows.append((name, "grey conversion", "-", ours, theirs, "ok"))
            ours, _, level, copy, _ = side_by_side(
                lambda: timer.run("grey", screen_file, runs=3),
                lambda: timer.run("copy", screen_file, runs=3)[:2], args.runs)
            rows.append((name, "grey vs memcpy", "-", ours, copy, "ok"))

            cases = []
            placed = []
            for w, h in ((64, 48), (32, 32), (16, 16), (128, 128)):
                x, y = textured_block(grey, w, h, placed)
                placed.append((x, y))
                cases.append((f"best {w}x{h}", "best", grey[y : y + h, x : x + w].copy(), 0.9))
            flat = flat_block(grey, 64, 48)
            if flat is not None:
                x, y = flat
                cases.append(("best 64x48 flat", "best", grey[y : y + 48, x : x + 64].copy(), 0.9))
            x, y = placed[1]
            cases.append(("all 32x32 (16)", "all", grey[y : y + 32, x : x + 32].copy(), 0.95))
            if name == "synthetic":
                icon = grey[40:72, 1500:1532].copy()
                cases.append(("all 32x32 icons (16)", "all", icon, 0.95))

            py_cases = [c for c in cases if c[0] in ("best 64x48", "best 128x128", "best 32x32")
                        or c[1] == "all"]
            exact = cases[0][2]
            noisy = [np.clip(exact.astype(np.int16) + d, 0, 255).astype(np.uint8) for d in (23, -31)]
            py_cases.append(("variants 3x 64x48", "variants", [noisy[0], noisy[1], exact], 0.9))
            rows += python_rows(_rust_core, name, bgra, grey, py_cases, args.runs)

            for label, mode, needle, confidence in cases:
                needle = np.ascontiguousarray(needle)
                if mode == "best":
                    opencv = lambda: time_cv(lambda: cv_best(grey, needle), 2)
                else:
                    opencv = lambda: time_cv(lambda: cv_all(grey, needle, confidence, 16), 2)
                ours, found, _, theirs, cv_found = side_by_side(
                    lambda: timer.run(mode, screen_file, needle, confidence, 16, runs=3), opencv, args.runs)
                same = found == cv_found if mode == "best" else sorted(found) == sorted(cv_found)
                if mode == "all" and not same:
                    # The two measures (absolute against squared differences)
                    # disagree on near matches; what must agree is that both
                    # report every exact copy of the needle.
                    exact = {tuple(p) for p in exact_copies(grey, needle)}
                    same = exact <= {tuple(p) for p in found} and exact <= {tuple(p) for p in cv_found}
                verdict = "ok" if same else f"DIFFER ours {found} opencv {cv_found}"
                if not same and "flat" in label:
                    # Hundreds of thousands of exact copies: the coarse pass
                    # refines only around the 64 best reduced placements, all
                    # in the top rows, and returns the best placement there.
                    verdict = f"flat: ours {found} (sad {sad_at(grey, needle, found)}), opencv {cv_found}"
                rows.append((name, label, len(found) if mode == "all" else found, ours, theirs, verdict))

    ratios = [theirs / ours for _, label, _, ours, theirs, verdict in rows
              if verdict == "ok" and "grey" not in label and not label.startswith("py ")]
    py_ratios = [theirs / ours for _, label, _, ours, theirs, verdict in rows
                 if verdict == "ok" and label.startswith("py ")]
    print(f"load average at the end: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")
    for title, r in (("search alone", ratios), ("through Python, capture included", py_ratios)):
        if r:
            print(f"{title}: min {min(r):.1f}x, median {float(np.median(r)):.1f}x over {len(r)} cases")
    print(f"kernel level {level} (0 plain C++, 1 SSE2, 2 AVX2, 3 AVX-512BW); medians of 2 x {args.runs} timed calls per side, alternating\n")
    print(f"{'screen':<10} {'case':<22} {'found':<12} {'ours ms':>9} {'opencv ms':>10} {'speed-up':>9}")
    for name, label, found, ours, theirs, verdict in rows:
        speed = f"{theirs / ours:8.1f}x" if verdict == "ok" or verdict.startswith("flat") else "   -"
        print(f"{name:<10} {label:<22} {str(found):<12} {ours:9.2f} {theirs:10.2f} {speed:>9}"
              + ("" if verdict == "ok" else f"  {verdict}"))


if __name__ == "__main__":
    sys.exit(main())
