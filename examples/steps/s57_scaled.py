"""Another scale or theme: changed copies of screen blocks, searched exactly and with the scale-tolerant locator."""

import time

import numpy as np

from tinylocate_demo import screen_rgb

# The cases, easy to change: a name, a block of the screen (x, y, width,
# height) on desktop_a.png, and how its reference is changed: "scale" by the
# factor (a screen at another display scale), or "invert" the colours (a
# dark theme of a light element). The first is s55's block, the control
# panel's "Add/Remove Programs" icon shown 1.25x larger; the second the
# "Game Controllers" icon beside it in inverted colours.
CASES = [
    ("1.25x", (60, 96, 43, 43), "scale", 1.25),
    ("inverted", (150, 80, 46, 40), "invert", 1.0),
]
EXACT_CONFIDENCE = 0.9  # exact matching at its usual tolerance
CONFIDENCE = 0.6  # a correlation: 1.0 is the block itself up to brightness and contrast; with the placement check on (README)


def changed_reference(block, change, factor):
    from PIL import Image

    if change == "invert":
        return 255 - block
    height, width = block.shape[:2]
    size = (round(width * factor), round(height * factor))
    return np.asarray(Image.fromarray(block).resize(size, Image.BILINEAR))


def grey(rgb):
    """The module's grey conversion, (29 B + 150 G + 77 R) >> 8."""
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((29 * b + 150 * g + 77 * r) >> 8).astype(np.uint8)


def shown(result):
    """A result tuple with its floats (score, scale) rounded for reading."""
    if result is None:
        return "None"
    return "(" + ", ".join(f"{v:.3f}" if isinstance(v, float) else str(v) for v in result) + ")"


def verdict(result, block):
    """Whether the centre of a result (x, y, w, h, ...), where a click would land, lies on the block."""
    if result is None:
        return "nothing"
    bx, by, bw, bh = block
    x, y, w, h = result[:4]
    return "the block" if bx <= x + w / 2 <= bx + bw and by <= y + h / 2 <= by + bh else "another place"


def run(rc, desktop, picture):
    rgb = screen_rgb(rc)
    for name, block, change, factor in CASES:
        bx, by, bw, bh = block
        if by + bh > rgb.shape[0] or bx + bw > rgb.shape[1]:
            print(f"the screen is too small for the block at ({bx}, {by})")
            continue
        reference = changed_reference(np.ascontiguousarray(rgb[by : by + bh, bx : bx + bw]), change, factor)
        rh, rw = reference.shape[:2]
        needle = grey(reference).tobytes()
        what = f"scaled {factor}x" if change == "scale" else "with inverted colours"
        print(f"reference: the {bw}x{bh} block at ({bx}, {by}) {what}, {rw}x{rh}")

        exact = rc.locate_on_screen_rust(needle, rw, rh, EXACT_CONFIDENCE)
        print(f"  locate_on_screen_rust(reference, {EXACT_CONFIDENCE}) -> {exact}: {verdict(exact, block)}")
        if verdict(exact, block) != "the block":
            picture.box(bx, by, bw, bh, "", "exact_miss", margin=6)

        # Inverted placements count by default; the inverted case is also
        # searched without them, to show what they bring.
        searches = [False, True] if change == "invert" else [True]
        for allow_inverted in searches:
            start = time.perf_counter()
            found = rc.locate_scaled_on_screen_rust(needle, rw, rh, CONFIDENCE, allow_inverted=allow_inverted)
            ms = (time.perf_counter() - start) * 1000
            arguments = f"reference, {CONFIDENCE}" + ("" if allow_inverted else ", allow_inverted=False")
            print(f"  locate_scaled_on_screen_rust({arguments}) -> {shown(found)}: {verdict(found, block)}, "
                  f"{ms:.0f} ms (capture included)")
        if found is not None:
            x, y, w, h, score, scale = found
            # Outside the exact miss's dashed outline at the same place.
            picture.box(x, y, w, h, f"{name}: scale {scale:.2f}, score {score:.2f}", "scaled", margin=9)
        if change == "invert":  # a copy unlike anything on the screen: shown beside its block
            picture.image(reference, block, f"locate_scaled {name}: reference {rw}x{rh}", "scaled_reference")
