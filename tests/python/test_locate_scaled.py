"""The two scale-tolerant locate functions on the simulated screen: their
argument checks and the order of those checks, needles that fit the region at
some scales or at none, monitors at negative coordinates, the interpreter
lock, and several copies of one element.

The tests that look at placements run the correlation search alone
(verify=False): what they test is where the search puts the needle and how it
ranks and cuts its placements, and their random block textures are nothing
like the screens the placement check learned from. The check has tests of
its own (test_scaled_verify.py).

Screens are painted grey (B = G = R) on a plain background, so that the grey
conversion is the level itself. The element searched for is a block pattern
of random grey levels, shown resized with Pillow: one place and one scale
stand out, and a search that misses either scores visibly lower."""

import json
import math
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "verify"))
# The module's grey conversion in numpy, shared with the placement check's tools.
import features  # noqa: E402

BACKGROUND = 200
# The score of a copy resized by Pillow: the module resamples the needle its
# own way, so a copy at another scale is not the same pixels; an exact copy
# scores 1.
RESIZED_SCORE = 0.98

CONFIDENCE_MESSAGE = "confidence must be a finite value between 0.0 and 1.0"
SCALES_MESSAGE = "min_scale and max_scale must be finite and positive, with min_scale <= max_scale"
FLAT_MESSAGE = "template has no contrast: a needle of one grey level cannot be correlated"
FAINT_MESSAGE = ("template has almost no contrast: its grey levels spread less than one level (standard deviation), "
                 "too little to tell it from a flat area")
# One level with one pixel a level off: a standard deviation of 0.1.
FAINT = bytes([100] * 99 + [101])
NEEDLE_SCALE_MESSAGE = "needle_scale must be a finite display scale above 0 and at most 16, or None"

FUNCTIONS = ["locate_scaled_on_screen_rust", "locate_all_scaled_on_screen_rust"]


def paint(sim, grey, left=0, top=0):
    """Puts a 2-D uint8 array on the screen as grey pixels."""
    grey = np.asarray(grey, dtype=np.uint8)
    bgra = np.repeat(grey[:, :, None], 4, axis=2)
    bgra[:, :, 3] = 255
    sim.put_pixels(left, top, grey.shape[1], grey.shape[0], bgra.tobytes())


def paint_screenshot(sim):
    """Puts data/screens/desktop_a.png on the screen in the module's grey, and returns that grey."""
    screen = features.grey(np.asarray(Image.open(ROOT / "data" / "screens" / "desktop_a.png").convert("RGB")))
    paint(sim, screen)
    return screen


def plain(sim, left, top, width, height):
    paint(sim, np.full((height, width), BACKGROUND, dtype=np.uint8), left, top)


def element(seed, width=40, height=32, cell=4):
    """Blocks of cell x cell pixels, each of a random grey level."""
    levels = np.random.default_rng(seed).integers(0, 256, (height // cell, width // cell), dtype=np.uint8)
    return levels.repeat(cell, axis=0).repeat(cell, axis=1)


def resized(grey, width, height):
    return np.asarray(Image.fromarray(grey).resize((width, height), Image.Resampling.BILINEAR))


def scale_of(grey, width, height):
    """The scale the functions report for a box of width x height."""
    return math.sqrt(width * height / (grey.shape[1] * grey.shape[0]))


def intersect(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def not_found(function):
    return None if function == "locate_scaled_on_screen_rust" else []


# --- Argument checks ---------------------------------------------------------

NEEDLE = bytes([0, 255, 255, 0])  # 2 x 2, with contrast

# (arguments, keyword arguments, exception type, message). Several rows break
# two rules at once: the earlier check must win.
BAD_ARGUMENTS = [
    ((NEEDLE, 2, 2, 1.5), {}, ValueError, CONFIDENCE_MESSAGE),
    ((NEEDLE, 2, 2, -0.1), {}, ValueError, CONFIDENCE_MESSAGE),
    ((NEEDLE, 2, 2, math.nan), {}, ValueError, CONFIDENCE_MESSAGE),
    ((NEEDLE, 2, 2, math.inf), {}, ValueError, CONFIDENCE_MESSAGE),
    ((bytes(1), 2, 2, 2.0), {}, ValueError, CONFIDENCE_MESSAGE),  # confidence before the buffer
    ((NEEDLE, 0, 2, 2.0), {"min_scale": -1.0}, ValueError, CONFIDENCE_MESSAGE),
    ((bytes(4), 0, 2, 0.9), {}, ValueError, "template width and height must be positive"),
    ((bytes(4), 2, 0, 0.9), {}, ValueError, "template width and height must be positive"),
    ((bytes(4), 2**32, 2**32, 0.9), {}, OverflowError, "template dimensions are too large"),
    ((b"\0\xff\0", 2, 2, 0.9), {}, ValueError, "template buffer has 3 bytes but 4 are required"),
    ((bytes(3), 2, 2, 0.9), {"min_scale": 0.0}, ValueError, "template buffer has 3 bytes but 4 are required"),
    ((NEEDLE, 2, 2, 0.9), {"min_scale": 0.0}, ValueError, SCALES_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"min_scale": -0.5}, ValueError, SCALES_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"min_scale": math.nan}, ValueError, SCALES_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"max_scale": math.nan}, ValueError, SCALES_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"max_scale": math.inf}, ValueError, SCALES_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"min_scale": 1.5, "max_scale": 1.25}, ValueError, SCALES_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"min_scale": 3.0}, ValueError, SCALES_MESSAGE),  # above the default maximum
    ((bytes(4), 2, 2, 0.9), {"max_scale": 0.25}, ValueError, SCALES_MESSAGE),  # scales before contrast
    ((NEEDLE, 2, 2, 0.9), {"needle_scale": 0.0}, ValueError, NEEDLE_SCALE_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"needle_scale": -1.5}, ValueError, NEEDLE_SCALE_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"needle_scale": math.nan}, ValueError, NEEDLE_SCALE_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"needle_scale": math.inf}, ValueError, NEEDLE_SCALE_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"needle_scale": 17.0}, ValueError, NEEDLE_SCALE_MESSAGE),
    ((NEEDLE, 2, 2, 0.9), {"min_scale": 0.0, "needle_scale": 0.0}, ValueError, SCALES_MESSAGE),  # the range first
    ((bytes(4), 2, 2, 0.9), {"needle_scale": 0.0}, ValueError, NEEDLE_SCALE_MESSAGE),  # before contrast
    ((bytes(4), 2, 2, 0.9), {}, ValueError, FLAT_MESSAGE),
    ((b"\x07" * 6 + b"\xff", 3, 2, 0.9), {}, ValueError, FLAT_MESSAGE),  # the extra byte is not the needle's
    ((bytes(4), 2, 2, 0.9, (0, 0, 0, 10)), {}, ValueError, FLAT_MESSAGE),  # contrast before the region
    ((FAINT, 10, 10, 0.9), {}, ValueError, FAINT_MESSAGE),
    ((bytes([100] * 50 + [101] * 50), 10, 10, 0.9), {}, ValueError, FAINT_MESSAGE),  # a spread of 0.5
    ((FAINT, 10, 10, 0.9, (0, 0, 0, 10)), {}, ValueError, FAINT_MESSAGE),
    ((NEEDLE, 2, 2, 0.9, (0, 0, 0, 10)), {}, OSError, "capture dimensions must be positive, got 0x10"),
    ((NEEDLE, 2, 2, 0.9, (5, 5, 7, -3)), {}, OSError, "capture dimensions must be positive, got 7x-3"),
    ((NEEDLE, 2, 2, 0.9, (0, 0, 10)), {}, ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (
        (NEEDLE, 2, 2, 0.9, [0, 0, 10, 10]),
        {},
        TypeError,
        "argument 'region': 'list' object cannot be converted to 'PyTuple'",
    ),
    (
        (bytearray(NEEDLE), 2, 2, 0.9),
        {},
        TypeError,
        "argument 'needle_bytes': 'bytearray' object cannot be converted to 'PyBytes'",
    ),
    ((NEEDLE, 2, 2, 0.9), {"min_scale": "0.5"}, TypeError, "argument 'min_scale': must be real number, not str"),
    ((NEEDLE, 2, 2, 0.9), {"needle_scale": "1.5"}, TypeError, "argument 'needle_scale': must be real number, not str"),
    (
        (NEEDLE, 2, 2, 0.9),
        {"allow_inverted": 1},
        TypeError,
        "argument 'allow_inverted': 'int' object cannot be converted to 'PyBool'",
    ),
    ((NEEDLE, 2, 2, 0.9), {"verify": 1}, TypeError, "argument 'verify': 'int' object cannot be converted to 'PyBool'"),
    # Conversions come before every check of the values, in parameter order.
    (
        (bytes(1), 0, 2, 5.0),
        {"allow_inverted": 0},
        TypeError,
        "argument 'allow_inverted': 'int' object cannot be converted to 'PyBool'",
    ),
    (
        (bytes(1), 0, 2, 5.0, (0, 0, 0, 10), 0.0, -1.0),
        {"verify": 0},
        TypeError,
        "argument 'verify': 'int' object cannot be converted to 'PyBool'",
    ),
    (
        (NEEDLE, 2, 2, 0.9),
        {"allow_inverted": "yes", "verify": "yes"},
        TypeError,
        "argument 'allow_inverted': 'str' object cannot be converted to 'PyBool'",
    ),
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("args, kwargs, error, message", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_in_order_before_any_capture(sim, rc, function, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        getattr(rc, function)(*args, **kwargs)
    assert type(raised.value) is error
    assert raised.value.args == (message,)
    assert sim.call_count("BitBlt") == 0


def test_max_results_kinds_as_the_exact_locate(sim, rc):
    locate_all = rc.locate_all_scaled_on_screen_rust
    with pytest.raises(OverflowError):
        locate_all(NEEDLE, 2, 2, 0.9, None, 0.5, 2.0, False, -1)
    with pytest.raises(TypeError, match=r"^argument 'max_results': 'float' object cannot be interpreted as an integer$"):
        locate_all(NEEDLE, 2, 2, 0.9, max_results=4.0)
    with pytest.raises(TypeError, match=r"^argument 'verify': 'int' object cannot be converted to 'PyBool'$"):
        locate_all(NEEDLE, 2, 2, 0.9, None, 0.5, 2.0, False, 4, 0)  # the tenth is verify, after max_results
    with pytest.raises(
        TypeError,
        match=r"^locate_all_scaled_on_screen_rust\(\) takes from 4 to 11 positional arguments but 12 were given$",
    ):
        locate_all(NEEDLE, 2, 2, 0.9, None, 0.5, 2.0, False, 4, False, None, 0)
    with pytest.raises(
        TypeError, match=r"^locate_scaled_on_screen_rust\(\) takes from 4 to 10 positional arguments but 11 were given$"
    ):
        rc.locate_scaled_on_screen_rust(NEEDLE, 2, 2, 0.9, None, 0.5, 2.0, False, False, None, 0)


# --- Where and at which scale ------------------------------------------------


@pytest.mark.parametrize("dx, dy", [(0, 0), (1, 0), (0, 1), (3, 2)], ids=lambda d: f"+{d}")
@pytest.mark.parametrize("scale", [0.75, 1.0, 1.25, 1.5], ids=lambda s: f"{s}x")
def test_a_resized_copy_is_found_at_its_place_and_scale(sim, rc, scale, dx, dy):
    # Offsets by one pixel or three move the copy off whatever grid a
    # reduced search works on; every one must be found exactly.
    plain(sim, 0, 0, 320, 240)
    needle = element(4)
    w, h = round(40 * scale), round(32 * scale)
    x, y = 100 + dx, 60 + dy
    paint(sim, resized(needle, w, h), x, y)
    found = rc.locate_scaled_on_screen_rust(needle.tobytes(), 40, 32, 0.9, (0, 0, 320, 240), verify=False)
    assert found is not None and found[:4] == (x, y, w, h), found
    assert found[5] == scale_of(needle, w, h)
    assert found[4] >= RESIZED_SCORE
    assert rc.locate_all_scaled_on_screen_rust(needle.tobytes(), 40, 32, 0.9, (0, 0, 320, 240), verify=False) == [found]


def test_every_exact_copy_on_a_busy_screenshot_is_found(sim, rc):
    """Blocks cut from a real screenshot and searched for on it over 0.5 to 2:
    each must come back scoring 1 (the block itself, or a copy of it up to
    brightness and contrast elsewhere, at any scale). Among many near scales
    and look-alikes a pyramid's beam can lose such a copy: one block in
    fifteen of this screenshot was lost so once."""
    screen = paint_screenshot(sim)
    height, width = screen.shape
    rng = np.random.default_rng(7)
    missed = []
    tried = 0
    while tried < 40:
        n = int(np.exp(rng.uniform(np.log(16), np.log(128))))
        x, y = int(rng.integers(0, width - n)), int(rng.integers(0, height - n))
        block = np.ascontiguousarray(screen[y : y + n, x : x + n])
        if block.std() < 12:
            continue
        tried += 1
        for inverted in (False, True):
            found = rc.locate_scaled_on_screen_rust(
                block.tobytes(), n, n, 0.0, (0, 0, width, height), 0.5, 2.0, inverted, verify=False
            )
            if found is None or found[4] < 0.999:
                missed.append(((x, y, n), inverted, found))
    assert not missed


def test_a_block_enlarged_is_found_at_its_own_size_and_place(sim, rc):
    """Blocks of a real screenshot enlarged 1.25 times (Pillow's box filter,
    which copies whole pixels) and searched for in the 320 x 240 area around
    them: the answer must score at least the best the module finds inside the
    block's own box. Text shrunk back to 0.8 scores well in one place at one size
    only, a pixel off either way it scores far less, so refinement that
    places other sizes by the centre of the first, or that steps the longer
    side alone (and skips the one pair of sides that fits), gave a poorer
    box: 3 of these 40 once."""
    screen = paint_screenshot(sim)
    height, width = screen.shape
    rng = np.random.default_rng(1)
    poorer = []
    for _ in range(40):
        while True:
            ox, oy = int(rng.integers(0, width - 320)), int(rng.integers(0, height - 240))
            bw, bh = (int(v) for v in rng.integers(16, 64, 2))
            x, y = ox + int(rng.integers(0, 320 - bw)), oy + int(rng.integers(0, 240 - bh))
            block = screen[y : y + bh, x : x + bw]
            if block.std() >= 30:
                break
        needle = np.asarray(Image.fromarray(block).resize((round(bw * 1.25), round(bh * 1.25)), Image.BOX))
        args = (needle.tobytes(), needle.shape[1], needle.shape[0], 0.0)
        own = rc.locate_scaled_on_screen_rust(*args, (x, y, bw, bh), 0.5, 2.0, False, verify=False)
        found = rc.locate_scaled_on_screen_rust(*args, (ox, oy, 320, 240), 0.5, 2.0, False, verify=False)
        if found[4] < own[4] - 1e-4:
            poorer.append(((x, y, bw, bh), own[4], found))
    assert not poorer


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize(
    "region",
    [(300, 200, 64, 48), (307, 205, 50, 40)],
    ids=["larger than the copy", "exactly the copy"],
)
def test_a_needle_too_large_at_some_scales_is_found_at_one_that_fits(sim, rc, function, region):
    # 40 x 32 at up to 2x (80 x 64) would not fit the region; at 1.25x it does.
    plain(sim, 250, 150, 200, 150)
    needle = element(7)
    paint(sim, resized(needle, 50, 40), 307, 205)
    found = getattr(rc, function)(needle.tobytes(), 40, 32, 0.9, region, verify=False)
    best = found if function == "locate_scaled_on_screen_rust" else found[0]
    assert best[:4] == (307, 205, 50, 40) and best[5] == 1.25, found
    assert best[4] >= RESIZED_SCORE
    if function == "locate_all_scaled_on_screen_rust":
        assert len(found) == 1


# (needle width, height, region width, height, min_scale, max_scale, searched)
FIT_CASES = [
    (40, 32, 39, 100, 1.0, 2.0, False),  # too wide at every scale
    (40, 32, 39, 100, 0.9, 2.0, True),  # 36 x 29 at 0.9
    (40, 32, 20, 16, 0.5, 2.0, True),  # exactly the region at 0.5
    (40, 32, 19, 16, 0.5, 2.0, False),
    (40, 32, 20, 15, 0.5, 2.0, False),
    (12, 12, 100, 100, 0.1, 0.2, False),  # at most 2 x 2: too small at every scale
    (12, 12, 100, 100, 0.1, 0.25, True),  # 3 x 3 at 0.25
    (40, 12, 100, 100, 0.1, 0.2, False),  # the shorter side decides: 8 x 2
    (40, 12, 100, 100, 0.1, 0.25, True),  # 10 x 3
    (40, 12, 7, 100, 0.1, 0.25, False),  # 7 wide or narrower only at 2 px tall
    # Needles thinner than 3 px are searched where they keep their own width.
    (1, 10, 100, 100, 1.0, 1.0, True),
    (10, 2, 100, 100, 0.9, 1.1, True),
    (2, 10, 100, 100, 0.4, 0.45, False),  # 1 px wide at most
    (1, 12, 100, 100, 0.1, 0.2, False),  # 2 px tall at most
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("w, h, region_w, region_h, min_scale, max_scale, searched", FIT_CASES)
def test_a_needle_that_fits_at_no_scale_is_not_captured(
    sim, rc, function, w, h, region_w, region_h, min_scale, max_scale, searched
):
    # With the capture made to fail, a search that captures raises; one that
    # does not capture returns nothing found.
    sim.fail("GetDC", 5, times=10)
    sim.fail("BitBlt", 5, times=10)
    needle = element(1, w, h, cell=1).tobytes()
    args = (needle, w, h, 0.5, (10, 10, region_w, region_h), min_scale, max_scale)
    if searched:
        with pytest.raises(OSError) as raised:
            getattr(rc, function)(*args)
        assert raised.value.args[0].startswith(("GetDC failed", "BitBlt failed"))
    else:
        assert getattr(rc, function)(*args) == not_found(function)
        assert sim.call_count("GetDC") == sim.call_count("BitBlt") == 0


@pytest.mark.parametrize("w, h", [(1, 10), (10, 1), (2, 12), (12, 2), (2, 2)])
@pytest.mark.parametrize("scales", [(0.5, 2.0), (1.0, 1.0), (0.9, 1.1)])
def test_a_thin_needle_is_found_at_every_range_that_holds_its_scale(sim, rc, w, h, scales):
    """A rule, a caret, a 2 x 2 dot: searched at its own width, with the
    defaults, whatever else the range holds."""
    needle = element(3, w, h, cell=1)
    screen = np.full((120, 160), BACKGROUND, np.uint8)
    screen[50:50 + h, 70:70 + w] = needle
    screen[20:20 + h, 10:10 + w] = needle
    paint(sim, screen)
    args = (needle.tobytes(), w, h, 0.9, (0, 0, 160, 120), *scales)
    assert rc.locate_scaled_on_screen_rust(*args) == (10, 20, w, h, 1.0, 1.0)
    assert [a[:2] for a in rc.locate_all_scaled_on_screen_rust(*args)] == [(10, 20), (70, 50)]


def test_regions_on_a_monitor_left_of_and_above_the_primary(sim, rc):
    sim.set_virtual_desktop(-1920, -300, 3840, 1380)
    plain(sim, -1920, -300, 2400, 600)
    needle = element(3)
    paint(sim, resized(needle, 60, 48), -1500, -250)  # on the left monitor only
    paint(sim, resized(needle, 30, 24), -12, -9)  # across both monitors' edges
    locate, locate_all = rc.locate_scaled_on_screen_rust, rc.locate_all_scaled_on_screen_rust

    found = locate(needle.tobytes(), 40, 32, 0.9, (-1600, -300, 400, 300), verify=False)
    assert found[:4] == (-1500, -250, 60, 48) and found[5] == 1.5, found
    found = locate(needle.tobytes(), 40, 32, 0.9, (-100, -50, 300, 200), verify=False)
    assert found[:4] == (-12, -9, 30, 24) and found[5] == 0.75, found
    both = locate_all(needle.tobytes(), 40, 32, 0.9, (-1920, -300, 2400, 600), verify=False)
    assert [m[:4] for m in both] == [(-1500, -250, 60, 48), (-12, -9, 30, 24)], both
    assert all(m[4] >= RESIZED_SCORE for m in both)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_the_interpreter_lock_is_released_while_searching(sim, rc, function):
    # With a long switch interval a thread keeps the interpreter until it
    # waits for something, so the watcher, which sleeps between looks, runs
    # while `searching` is set only if the search itself lets the lock go.
    # A held lock can never pass; a released one passes at the first search
    # in which the watcher is scheduled.
    plain(sim, 0, 0, 640, 480)
    needle = element(5)
    paint(sim, resized(needle, 50, 40), 200, 100)
    state = {"searching": False, "seen": False}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if state["searching"]:
                state["seen"] = True
            time.sleep(0.0001)

    interval = sys.getswitchinterval()
    watcher = threading.Thread(target=watch)
    sys.setswitchinterval(100)
    try:
        watcher.start()
        for _ in range(50):
            state["searching"] = True
            found = getattr(rc, function)(needle.tobytes(), 40, 32, 0.9, (0, 0, 640, 480), verify=False)
            state["searching"] = False
            if state["seen"]:
                break
    finally:
        stop.set()
        watcher.join()
        sys.setswitchinterval(interval)
    assert state["seen"]
    assert found  # the search ran and found the copy


# --- Several copies ------------------------------------------------------------


def test_every_copy_is_reported_once_best_first_without_overlap(sim, rc):
    plain(sim, 0, 0, 1200, 800)
    needle = element(11)
    paint(sim, needle, 200, 150)  # the needle's own pixels: score 1
    paint(sim, resized(needle, 60, 48), 900, 600)
    paint(sim, resized(needle, 30, 24), 240, 150)  # touching the first copy's right edge
    expected = [(200, 150, 40, 32, 1.0, 1.0), (900, 600, 60, 48), (240, 150, 30, 24)]
    found = rc.locate_all_scaled_on_screen_rust(needle.tobytes(), 40, 32, 0.9, (0, 0, 1200, 800), verify=False)
    assert [m[:4] for m in found] == [e[:4] for e in expected], found
    assert found[0] == expected[0]
    assert [m[5] for m in found] == [1.0, 1.5, 0.75]
    assert found[1][4] >= found[2][4] >= RESIZED_SCORE
    assert not any(intersect(a, b) for i, a in enumerate(found) for b in found[i + 1 :])
    # max_results cuts the same ranked list; 0 is taken as 1.
    for max_results, count in ((2, 2), (1, 1), (0, 1)):
        assert rc.locate_all_scaled_on_screen_rust(
            needle.tobytes(), 40, 32, 0.9, (0, 0, 1200, 800), max_results=max_results, verify=False
        ) == found[:count]
    assert rc.locate_scaled_on_screen_rust(needle.tobytes(), 40, 32, 0.9, (0, 0, 1200, 800), verify=False) == found[0]


@pytest.mark.parametrize("rows, max_results, count", [(8, 100, 64), (18, 1000, 256), (18, 300, 256)])
def test_every_copy_is_reported_up_to_max_results_and_at_most_256(sim, rc, rows, max_results, count):
    # rows x rows exact copies of a 16 x 16 element, 32 pixels apart; the
    # exact locate reports each of them.
    size = 32 * rows
    plain(sim, 0, 0, size, size)
    needle = element(2, 16, 16)
    for y in range(0, size, 32):
        for x in range(0, size, 32):
            paint(sim, needle, x, y)
    region = (0, 0, size, size)
    assert len(rc.locate_all_on_screen_rust(needle.tobytes(), 16, 16, 0.99, region, max_results)) == count
    found = rc.locate_all_scaled_on_screen_rust(
        needle.tobytes(), 16, 16, 0.99, region, 0.8, 1.25, False, max_results, verify=False
    )
    assert len(found) == count
    assert all(m[2:] == (16, 16, 1.0, 1.0) and m[0] % 32 == 0 and m[1] % 32 == 0 for m in found)
    # Equal scores come top to bottom, then left to right.
    assert found == sorted(found, key=lambda m: (m[1], m[0]))


def test_an_inverted_copy_counts_unless_turned_off(sim, rc):
    plain(sim, 0, 0, 400, 300)
    needle = element(6)
    paint(sim, 255 - resized(needle, 50, 40), 120, 80)
    region = (0, 0, 400, 300)
    locate, locate_all = rc.locate_scaled_on_screen_rust, rc.locate_all_scaled_on_screen_rust
    assert locate(needle.tobytes(), 40, 32, 0.5, region, allow_inverted=False, verify=False) is None
    assert locate_all(needle.tobytes(), 40, 32, 0.5, region, allow_inverted=False, verify=False) == []
    found = locate(needle.tobytes(), 40, 32, 0.9, region, verify=False)  # counted by default
    assert found[:4] == (120, 80, 50, 40) and found[5] == 1.25 and found[4] >= RESIZED_SCORE, found
    assert locate(needle.tobytes(), 40, 32, 0.9, region, 0.5, 2.0, True, verify=False) == found
    assert locate_all(needle.tobytes(), 40, 32, 0.9, region, verify=False) == [found]


# Run in a child process on one processor (the module's pool then has no
# workers: the calling thread does every run) and in this one on all: the
# same searches must give the same answers.
ONE_PROCESSOR_CHILD = r"""
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path[:0] = sys.argv[1:]
import numpy as np
from PIL import Image
import _rust_core as rc
import features
from simdesktop import SIM
import test_locate_scaled as t
SIM.reset()
print(json.dumps(t.searches_on_a_screenshot(SIM, rc)))
"""


def searches_on_a_screenshot(sim, rc):
    """Blocks of a real screenshot searched for on it: over the whole screen
    and in a region around them, the best placement and every copy."""
    screen = paint_screenshot(sim)
    rng = np.random.default_rng(11)
    answers = []
    for n in (12, 24, 48, 96):
        block = np.zeros((n, n), np.uint8)
        while block.std() < 20:
            x, y = int(rng.integers(0, 600)), int(rng.integers(0, 400))
            block = np.ascontiguousarray(screen[y : y + n, x : x + n])
        needle = block.tobytes()
        answers.append(rc.locate_scaled_on_screen_rust(needle, n, n, 0.0, None, 0.5, 2.0, True, False))
        answers.append(rc.locate_scaled_on_screen_rust(needle, n, n, 0.0, (max(0, x - 20), max(0, y - 20), 320, 240), 0.8, 1.25))
        answers.append(rc.locate_all_scaled_on_screen_rust(needle, n, n, 0.5, None, 0.5, 2.0, True, 5, False))
    return json.loads(json.dumps(answers))


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs processor affinity and two processors")
def test_answers_do_not_depend_on_the_processors_the_search_runs_on(sim, rc):
    here = searches_on_a_screenshot(sim, rc)
    paths = [str(pathlib.Path(__file__).resolve().parent), str(ROOT / "tools" / "verify")] + sys.path
    child = subprocess.run([sys.executable, "-c", ONE_PROCESSOR_CHILD, *paths], capture_output=True, text=True,
                           timeout=300, check=True)
    assert json.loads(child.stdout.strip().splitlines()[-1]) == here
