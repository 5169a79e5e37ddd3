"""The speed tables' measurement: a 1920 x 1080 synthetic screen and
desktop_b.png, square needles cut from the screen (every side must find the
place the needle was cut from before a time counts), and needles cut from
the other screen (not there: the slow path). Median milliseconds of each
side, the sides alternating so that load changes reach all of them."""

from __future__ import annotations

import statistics
import time

import cv2
import numpy as np

from .cases import centre_in, two_tone
from .sides import MAX_SCALE, MIN_SCALE, box_of, recipe

# tools/ and tools/train/, on sys.path by the package's __init__
import data
from greylevels import bgra, grey


def speed_screens():
    import generate
    import widgets

    seed = generate.HELDOUT_BASE + 500  # a held-out seed, laid out at 1920 x 1080
    image, _ = widgets.render(widgets.make_layout(seed, 1920, 1080), 1.0, generate.themes_for(seed)[0])
    return [(f"synthetic layout {seed}, 1920 x 1080", np.asarray(image.convert("RGB"))),
            ("desktop_b.png", data.real_screens(data.REAL_HELDOUT)[0])]


def unique(g, x, y, n):
    """Whether the grey n x n block at (x, y) is the only place of the grey
    screen correlating 0.95 or more with it at scale 1 (so a block that
    recurs, exactly or as a re-coloured copy, is not used as a speed needle)."""
    r = cv2.matchTemplate(g, g[y:y + n, x:x + n], cv2.TM_CCOEFF_NORMED)
    r[max(0, y - n // 2):y + n // 2 + 1, max(0, x - n // 2):x + n // 2 + 1] = -1
    return float(r.max()) < 0.95


def draw_block(rng, g, rgb, n, once=True):
    """(x, y, grey block) of an n x n needle with content at a drawn place of
    the screen (grey g, colours rgb), not two-tone, and with once, occurring
    nowhere else (unique); the last one drawn if 500 draws find none."""
    h, w = g.shape
    for _ in range(500):
        x, y = int(rng.integers(w - n)), int(rng.integers(h - n))
        block = np.ascontiguousarray(g[y:y + n, x:x + n])
        if block.std() >= 30 and not two_tone(rgb[y:y + n, x:x + n]) and (not once or unique(g, x, y, n)):
            break
    return x, y, block


def module_side(locator, needle, n, inverted, verify):
    return lambda: locator.locate_scaled_on_screen_rust(needle, n, n, 0.0, None, MIN_SCALE, MAX_SCALE, inverted, verify)


def time_sides(sides, runs):
    """Median milliseconds of each side over runs calls, the sides alternating
    so that load changes reach all of them."""
    times = {k: [] for k in sides}
    for _ in range(runs):
        for k, f in sides.items():
            start = time.perf_counter()
            f()
            times[k].append(time.perf_counter() - start)
    return {k: statistics.median(v) * 1000 for k, v in times.items()}


def ratio_summary(ratios, **extra):
    return {k: dict(median=statistics.median(v), worst=min(v), needles=len(v), **extra) for k, v in ratios.items() if v}


def measure(rc, locator, sim, sizes, runs, rng, progress=lambda what: None):
    """The speed figures: speed (a row per needle drawn: its place, whether
    every side found it, their answers, and the times when they did; a
    needle that some side misses is drawn again, three times at the most),
    speed_ratio (recipe / each module call over the timed needles),
    speed_absent and speed_absent_ratio (needles from the other screen)."""
    out = dict(speed_runs=runs, speed=[], speed_absent=[])
    ratios = {"module": [], "module_inv": [], "module_ver": []}
    screens = speed_screens()
    for name, screen in screens:
        h, w = screen.shape[:2]
        shot = bgra(screen)
        sim.put_pixels(0, 0, w, h, shot.tobytes())
        g = grey(screen)
        for n in sizes:
            for attempt in range(3):
                # A needle with content that occurs once on the screen, at a drawn place.
                x, y, block = draw_block(rng, g, screen, n)
                needle = block.tobytes()
                sides = {
                    "module": module_side(locator, needle, n, False, False),
                    "module_inv": module_side(locator, needle, n, True, False),
                    "module_ver": module_side(locator, needle, n, True, True),
                    "recipe": lambda: recipe(cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY), block)[1],
                    "sad": lambda: rc.locate_on_screen_rust(needle, n, n, 0.0),
                }
                # Every side must find the place the needle was cut from before any time counts.
                answers = {k: f() for k, f in sides.items()}
                boxes = {k: box_of(v) if k != "sad" else (v[0], v[1], v[0] + v[2], v[1] + v[3], 1.0, 1.0)
                         for k, v in answers.items() if v is not None}
                truth = (x, y, x + n, y + n)
                agree = len(boxes) == len(sides) and all(centre_in(b, truth) and centre_in(truth, b) for b in boxes.values())
                row = dict(screen=name, needle=n, place=truth, agree=agree,
                           answers={k: list(v) if v else None for k, v in answers.items()})
                out["speed"].append(row)
                if agree:
                    break
            if not agree:
                continue
            row.update(ms=time_sides(sides, runs))
            for k in ratios:
                ratios[k].append(row["ms"]["recipe"] / row["ms"][k])
            progress(f"speed: {name}, {n} x {n}")
    out["speed_ratio"] = ratio_summary(ratios)

    # A needle that is not on the screen is the slow path: no placement
    # correlates 0.9, so with inverted placements allowed the edge images are
    # searched too. Nothing to agree on here; times only.
    absent = {"module_inv": [], "module_ver": []}
    for i, (name, screen) in enumerate(screens):
        h, w = screen.shape[:2]
        shot = bgra(screen)
        sim.put_pixels(0, 0, w, h, shot.tobytes())
        source = screens[1 - i][1]
        sg = grey(source)
        for n in sizes:
            _, _, block = draw_block(rng, sg, source, n, once=False)
            needle = block.tobytes()
            sides = {
                "module_inv": module_side(locator, needle, n, True, False),
                "module_ver": module_side(locator, needle, n, True, True),
                "recipe": lambda: recipe(cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY), block)[1],
            }
            top = sides["module_inv"]()
            t = time_sides(sides, runs)
            for k in absent:
                absent[k].append(t["recipe"] / t[k])
            out["speed_absent"].append(dict(screen=name, needle=n, ms=t, top=None if top is None else list(top)))
            progress(f"speed, needle not on the screen: {name}, {n} x {n}")
    out["speed_absent_ratio"] = ratio_summary(absent)
    return out
