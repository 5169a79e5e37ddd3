"""Locate: find an icon on the screen with each locate function and point at it."""

import os
import time

import numpy as np

SCREENS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "screens")


def paint_desktop(desktop, name="desktop_a.png"):
    """Puts a screenshot of a real desktop on the simulated screen."""
    from PIL import Image

    rgb = np.asarray(Image.open(os.path.join(SCREENS, name)).convert("RGB"))
    height, width = rgb.shape[:2]
    bgra = np.dstack([rgb[..., 2], rgb[..., 1], rgb[..., 0], np.full((height, width), 255, np.uint8)])
    desktop.put_pixels(0, 0, width, height, np.ascontiguousarray(bgra).tobytes())
    return f"screenshot data/screens/{name}"


def grey_screen(rc, width, height):
    bgra = np.frombuffer(rc.capture_screen_gdi(), np.uint8).reshape(height, width, 4).astype(np.uint32)
    return ((29 * bgra[..., 0] + 150 * bgra[..., 1] + 77 * bgra[..., 2]) >> 8).astype(np.uint8)


def busiest_blocks(grey, w, h, count):
    """The `count` w x h blocks with the most contrast on a coarse grid, most first."""
    scored = [(float(grey[y : y + h : 2, x : x + w : 2].std()), x, y)
              for y in range(0, grey.shape[0] - h, 8) for x in range(0, grey.shape[1] - w, 8)]
    scored.sort(reverse=True)
    return [(x, y) for _, x, y in scored[:count]]


def matches_of(rc, grey, x, y, w, h, confidence, limit):
    return rc.locate_all_on_screen_rust(grey[y : y + h, x : x + w].tobytes(), w, h, confidence, None, limit)


def distinctive_block(rc, grey, w, h):
    """A busy block that nothing else on the screen resembles: an icon, not a
    piece of a flat strip or a pattern that repeats."""
    candidates = busiest_blocks(grey, w, h, 40)
    for x, y in candidates:
        if len(matches_of(rc, grey, x, y, w, h, 0.8, 2)) == 1:
            return x, y
    return candidates[0]


def repeated_block(rc, grey, w, h):
    """The busy block with the most exact copies on the screen (tiles of a grid, say)."""
    return max(busiest_blocks(grey, w, h, 40), key=lambda at: len(matches_of(rc, grey, *at, w, h, 0.99, 16)))


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, (time.perf_counter() - start) * 1000


def run(rc, desktop, picture):
    if desktop is not None:
        print("screen:", paint_desktop(desktop))
    width, height = rc.get_system_metrics(0), rc.get_system_metrics(1)
    grey = grey_screen(rc, width, height)
    x, y = distinctive_block(rc, grey, 48, 48)
    icon = grey[y : y + 48, x : x + 48].tobytes()
    print(f"icon: the 48 x 48 block at ({x}, {y}) of a {width} x {height} capture, unlike any other")

    found, ms = timed(rc.locate_on_screen_rust, icon, 48, 48, 0.9)
    print(f"locate_on_screen_rust -> {found} in {ms:.1f} ms (capture included)")
    if found is not None:
        picture.box(*found, "locate_on_screen_rust", "locate")
        rc.set_cursor_pos(found[0] + found[2] // 2, found[1] + found[3] // 2)
        print("cursor moved to its centre:", rc.get_cursor_pos())

    tx, ty = repeated_block(rc, grey, 16, 16)
    tile = grey[ty : ty + 16, tx : tx + 16].tobytes()
    matches, ms = timed(rc.locate_all_on_screen_rust, tile, 16, 16, 0.95, None, 8)
    print(f"locate_all_on_screen_rust (the 16 x 16 block at ({tx}, {ty}), which repeats; up to 8) "
          f"-> {len(matches)} in {ms:.1f} ms:")
    for rank, match in enumerate(matches, start=1):
        print("   ", match)
        picture.box(*match[:4], f"{rank}" if rank > 1 else "locate_all 1", "locate_all")

    flipped = grey[y : y + 48, x : x + 48][::-1].tobytes()
    variants = [(flipped, 48, 48), (icon, 48, 48)]
    region = (max(0, x - 100), max(0, y - 100), 300, 300)
    best, ms = timed(rc.locate_variants_on_screen_rust, variants, 0.9, region)
    print(f"locate_variants_on_screen_rust (flipped, original) in {region} -> {best} in {ms:.1f} ms")
    picture.box(*region, "search region of locate_variants", "variants")
    if best is not None:
        picture.box(*best[:4], f"variant {best[5]}, score {best[4]:.2f}", "variants", margin=3, label_above=True)
