"""Locate: find an icon on the screen with each locate function and point at it."""

import os
import time

import numpy as np

SCREENS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "screens")


def paint_desktop(desktop):
    """Puts a real desktop screenshot on the simulated screen, or a synthetic one."""
    path = os.path.join(SCREENS, "desktop_a.png")
    try:
        from PIL import Image

        rgb = np.asarray(Image.open(path).convert("RGB").resize((1920, 1080)))
        source = "screenshot " + os.path.basename(path)
    except (ImportError, OSError):
        # A flat background, a window with a title bar, and one icon shown three times.
        grey = np.full((1080, 1920), 230, np.uint8)
        grey[200:700, 300:1100] = 250
        grey[200:230, 300:1100] = 70
        icon = np.random.default_rng(4).integers(0, 256, (40, 40), dtype=np.uint8)
        for x, y in ((1500, 100), (1500, 400), (200, 900)):
            grey[y : y + 40, x : x + 40] = icon
        rgb = np.repeat(grey[:, :, None], 3, axis=2)
        source = "synthetic desktop (screenshots not found)"
    bgra = np.dstack([rgb[..., 2], rgb[..., 1], rgb[..., 0], np.full(rgb.shape[:2], 255, np.uint8)])
    desktop.put_pixels(0, 0, 1920, 1080, np.ascontiguousarray(bgra).tobytes())
    return source


def grey_screen(rc, width, height):
    bgra = np.frombuffer(rc.capture_screen_gdi(), np.uint8).reshape(height, width, 4).astype(np.uint32)
    return ((29 * bgra[..., 0] + 150 * bgra[..., 1] + 77 * bgra[..., 2]) >> 8).astype(np.uint8)


def icon_on(grey, w, h):
    """The w x h block with the most contrast, on a coarse grid: an icon or a piece of text."""
    best, where = -1.0, (0, 0)
    for y in range(0, grey.shape[0] - h, 16):
        for x in range(0, grey.shape[1] - w, 16):
            spread = float(grey[y : y + h : 2, x : x + w : 2].std())
            if spread > best:
                best, where = spread, (x, y)
    return where


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, (time.perf_counter() - start) * 1000


def run(rc, desktop):
    if desktop is not None:
        print("screen:", paint_desktop(desktop))
    width, height = rc.get_system_metrics(0), rc.get_system_metrics(1)
    grey = grey_screen(rc, width, height)
    x, y = icon_on(grey, 48, 48)
    icon = grey[y : y + 48, x : x + 48].tobytes()
    print(f"icon: the 48 x 48 block at ({x}, {y}) of a {width} x {height} capture")

    found, ms = timed(rc.locate_on_screen_rust, icon, 48, 48, 0.9)
    print(f"locate_on_screen_rust -> {found} in {ms:.1f} ms (capture included)")
    if found is not None:
        rc.set_cursor_pos(found[0] + found[2] // 2, found[1] + found[3] // 2)
        print("cursor moved to its centre:", rc.get_cursor_pos())

    small = grey[y : y + 16, x : x + 16].tobytes()
    matches, ms = timed(rc.locate_all_on_screen_rust, small, 16, 16, 0.95, None, 5)
    print(f"locate_all_on_screen_rust (16 x 16 corner, up to 5) -> {len(matches)} in {ms:.1f} ms:")
    for match in matches:
        print("   ", match)

    flipped = grey[y : y + 48, x : x + 48][::-1].tobytes()
    variants = [(flipped, 48, 48), (icon, 48, 48)]
    best, ms = timed(rc.locate_variants_on_screen_rust, variants, 0.9, (x - 100, y - 100, 300, 300))
    print(f"locate_variants_on_screen_rust (flipped, original) near the icon -> {best} in {ms:.1f} ms")
