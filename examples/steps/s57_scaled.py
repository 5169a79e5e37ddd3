"""Another scale or theme: changed copies of screen blocks, searched exactly and with the scale-tolerant locator.

Then a button the screen does not show, which the scale-tolerant locator
answers with None, and every copy of a button shown at two scales, found by
locate_all_scaled_on_screen_rust.
"""

import os
import time

import numpy as np

from tinylocate_demo import screen_rgb

SCREENS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "screens")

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
# An element the screen does not show: Task Manager's "New Task..." button,
# cut from another screenshot (x, y, width, height on it). desktop_a.png has
# buttons of the same look with other text (OK, Cancel, Add application...):
# look-alikes that the placement check is there to refuse.
ABSENT = ("New Task... button", "desktop_b.png", (1626, 412, 104, 23))
# Copies of one block painted for locate_all at free places of the screen
# (plain desktop, used by no other step): the block (x, y, width, height;
# the settings dialog's OK button) and, for each copy, its scale and
# top-left corner. The block's own place is a third copy, at 1.0.
COPIED = ("OK button", (1266, 943, 77, 23))
COPIES = [(1.0, (120, 720)), (1.5, (260, 716))]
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


def bgra_of(rgb):
    height, width = rgb.shape[:2]
    return np.dstack([rgb[..., 2], rgb[..., 1], rgb[..., 0], np.full((height, width), 255, np.uint8)]).tobytes()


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

    search_absent(rc, desktop, picture)
    find_copies(rc, desktop, picture, rgb)


def search_absent(rc, desktop, picture):
    from PIL import Image

    name, screenshot, (ax, ay, aw, ah) = ABSENT
    reference = np.asarray(Image.open(os.path.join(SCREENS, screenshot)).convert("RGB"))[ay : ay + ah, ax : ax + aw]
    print(f"reference: the {aw}x{ah} {name} at ({ax}, {ay}) of data/screens/{screenshot}, "
          "which desktop_a.png does not show")
    start = time.perf_counter()
    found = rc.locate_scaled_on_screen_rust(grey(reference).tobytes(), aw, ah, CONFIDENCE)
    ms = (time.perf_counter() - start) * 1000
    # On the simulated screen (desktop_a.png) whatever it answers is a
    # look-alike; a real screen may show the button.
    if found is None:
        what = "not on the screen"
    else:
        what = "a look-alike" if desktop is not None else "found"
    print(f"  locate_scaled_on_screen_rust(reference, {CONFIDENCE}) -> {shown(found)}: {what}, "
          f"{ms:.0f} ms (capture included)")
    if found is not None:
        x, y, w, h, score, scale = found
        picture.box(x, y, w, h, f"{what} for the {name}: scale {scale:.2f}, score {score:.2f}", "scaled")


def find_copies(rc, desktop, picture, rgb):
    name, (bx, by, bw, bh) = COPIED
    block = np.ascontiguousarray(rgb[by : by + bh, bx : bx + bw])
    places = [(f"the {name}", (bx, by, bw, bh))]
    copies = []
    for factor, (x, y) in COPIES:
        copy = changed_reference(block, "scale", factor)
        places.append((f"its {factor}x copy", (x, y, copy.shape[1], copy.shape[0])))
        copies.append((copy, x, y))
    if any(x + w > rgb.shape[1] or y + h > rgb.shape[0] for _, (x, y, w, h) in places):
        print(f"the screen is too small for the {name} and its copies")
        return
    if desktop is None:
        print(f"reference: the {bw}x{bh} {name} at ({bx}, {by}); no simulated desktop to paint copies on")
        copies, places = [], places[:1]
    else:
        print(f"reference: the {bw}x{bh} {name} at ({bx}, {by}); copies painted: "
              + "; ".join(f"{factor}x at ({x}, {y}), {c.shape[1]}x{c.shape[0]}"
                          for (factor, _), (c, x, y) in zip(COPIES, copies)))
    # What the copies cover, put back afterwards: the screen is left as the
    # other steps expect it.
    before = rc.capture_screen_gdi() if copies else None
    under = [(x, y, c.shape[1], c.shape[0], rc.capture_screen_gdi((x, y, c.shape[1], c.shape[0])))
             for c, x, y in copies]
    try:
        for copy, x, y in copies:
            desktop.put_pixels(x, y, copy.shape[1], copy.shape[0], bgra_of(copy))
            picture.painted(copy, x, y)
        start = time.perf_counter()
        found = rc.locate_all_scaled_on_screen_rust(grey(block).tobytes(), bw, bh, CONFIDENCE)
        ms = (time.perf_counter() - start) * 1000
    finally:
        for x, y, w, h, pixels in under:
            desktop.put_pixels(x, y, w, h, pixels)
    print(f"  locate_all_scaled_on_screen_rust(reference, {CONFIDENCE}) -> {len(found)} answers, "
          f"{ms:.0f} ms (capture included)")
    for rank, result in enumerate(found, 1):
        on = [place_name for place_name, place in places if verdict(result, place) == "the block"]
        print(f"    {rank}: {shown(result)}: {on[0] if on else 'another place'}")
        x, y, w, h, score, scale = result
        picture.box(x, y, w, h, f"{rank}: scale {scale:.2f}, score {score:.2f}", "scaled_all")
    if under:
        after = "as it was" if rc.capture_screen_gdi() == before else "NOT as it was"
        print(f"  the copies taken away: the screen is {after}")
