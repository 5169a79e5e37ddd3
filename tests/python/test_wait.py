"""Several needles on one capture, and the waits: for a needle to appear, for
one to vanish, for the screen to settle.

Screens are painted grey (B = G = R) so that the grey conversion is the level
itself; most tests use random block textures on a plain background and the
correlation search alone (verify=False), as test_locate_scaled.py does, and
one appear test uses a block of a real screenshot with the defaults. Another
thread changes the screen while the call under test waits on this one.

Times are checked with wide margins only: a wait must not end before its
timeout, and must end within a second or two of what ends it.
"""

import _thread
import contextlib
import importlib.util
import math
import pathlib
import signal
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "verify"))
import features  # noqa: E402  (the module's grey conversion in numpy)

BACKGROUND = 200
SCREEN = (0, 0, 1920, 1080)
# What "at once" and "soon after" allow for on a slow or loaded host.
PROMPT = 1.5

FAILSAFE_MESSAGE = "fail-safe triggered: the mouse went into a corner of the screen while waiting"
TIMEOUT_MESSAGE = "timeout must be a finite number of seconds from 0 to 2147483648"
INTERVAL_MESSAGE = "interval must be a finite number of seconds from 0.001 to 3600"
STILL_MESSAGE = "still_for must be a finite number of seconds from 0 to 2147483648"
LONGEST = 2147483648.0  # 2^31 s, the longest timeout and still time taken


def paint(sim, grey, left=0, top=0):
    """Puts a 2-D uint8 array on the screen as grey pixels."""
    grey = np.asarray(grey, dtype=np.uint8)
    bgra = np.repeat(grey[:, :, None], 4, axis=2)
    bgra[:, :, 3] = 255
    sim.put_pixels(left, top, grey.shape[1], grey.shape[0], bgra.tobytes())


def plain(sim, left=0, top=0, width=1920, height=1080, level=BACKGROUND):
    paint(sim, np.full((height, width), level, np.uint8), left, top)


def element(seed, width=40, height=32, cell=4):
    """Blocks of cell x cell pixels, each of a random grey level."""
    levels = np.random.default_rng(seed).integers(0, 256, (height // cell, width // cell), dtype=np.uint8)
    return levels.repeat(cell, axis=0).repeat(cell, axis=1)


def resized(grey, width, height, resample=Image.Resampling.BILINEAR):
    return np.asarray(Image.fromarray(grey).resize((width, height), resample))


def screenshot(name):
    return features.grey(np.asarray(Image.open(ROOT / "data" / "screens" / name).convert("RGB")))


def needle_of(grey):
    return (np.ascontiguousarray(grey).tobytes(), grey.shape[1], grey.shape[0])


def timed(call, *args, **kwargs):
    start = time.monotonic()
    result = call(*args, **kwargs)
    return result, time.monotonic() - start


@contextlib.contextmanager
def meanwhile(*steps, blink=None):
    """Runs (delay, action) steps on another thread, each `delay` seconds
    after the block starts; with `blink` (sim, left, top), a 2 x 16 caret
    there also flips between black and white every 10 ms until the block
    ends. Waits for the thread at the end."""
    stop = threading.Event()
    errors = []

    def run():
        try:
            start = time.monotonic()
            pending = sorted(steps, key=lambda s: s[0])
            dark = True
            while not stop.is_set() and (pending or blink):
                now = time.monotonic() - start
                while pending and pending[0][0] <= now:
                    pending.pop(0)[1]()
                if blink:
                    sim, x, y = blink
                    plain(sim, x, y, 2, 16, 0 if dark else 255)
                    dark = not dark
                time.sleep(0.01)
        except BaseException as error:  # reported by the test
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join(10)
    assert not errors and not thread.is_alive()


# --- Appear ------------------------------------------------------------------


@pytest.mark.parametrize(
    "at, blink",
    [((900, 500), False), ((1848, 1008), False), ((33, 1), False), ((900, 500), True)],
    ids=["middle", "bottom-right corner", "top edge", "a caret blinking beside it"],
)
def test_an_element_painted_later_is_answered_as_locate_answers_the_final_screen(sim, rc, at, blink):
    """A block of desktop_b shown 1.5x larger (drawn again by Pillow, so not
    an exact copy) on desktop_a, searched for with the defaults: the wait's
    answer is the single call's on the screen it ends on. With a caret
    blinking 40 pixels away, every frame changes near the element."""
    paint(sim, screenshot("desktop_a.png"))
    block = np.ascontiguousarray(screenshot("desktop_b.png")[100:148, 150:198])
    needle = needle_of(block)
    assert rc.locate_scaled_on_screen_rust(*needle, 0.6) is None  # not on desktop_a
    shown = resized(block, 72, 72, Image.Resampling.BICUBIC)
    caret = (sim, at[0] - 40, at[1] + 20) if blink else None
    with meanwhile((0.3, lambda: paint(sim, shown, *at)), blink=caret):
        found, elapsed = timed(rc.wait_on_screen_rust, [needle], 0.6, 10.0, interval=0.05)
    final = rc.locate_scaled_on_screen_rust(*needle, 0.6)
    assert final is not None, final
    assert at[0] <= final[0] + final[2] / 2 <= at[0] + 72 and at[1] <= final[1] + final[3] / 2 <= at[1] + 72, final
    assert found == (0, final)
    assert 0.3 <= elapsed < 0.3 + PROMPT


def test_a_region_answers_in_screen_pixels(sim, rc):
    plain(sim)
    needle = element(3)
    region = (500, 300, 400, 300)
    with meanwhile((0.2, lambda: paint(sim, resized(needle, 50, 40), 620, 410))):
        found = rc.wait_on_screen_rust([needle_of(needle)], 0.9, 10.0, region, verify=False, interval=0.05)
    assert found is not None and found[1][:4] == (620, 410, 50, 40) and found[1][5] == 1.25, found
    assert found[1] == rc.locate_scaled_on_screen_rust(*needle_of(needle), 0.9, region, verify=False)


def test_of_several_needles_the_best_is_answered_with_its_index(sim, rc):
    plain(sim)
    a, b, absent = element(4), element(5), element(6)
    paint(sim, resized(a, 50, 40), 100, 100)  # a copy at another scale: below 1
    paint(sim, b, 700, 400)  # an exact copy: 1
    args = dict(confidence=0.9, timeout=0.0, verify=False)
    assert rc.wait_on_screen_rust([needle_of(absent), needle_of(a)], **args)[0] == 1
    found = rc.wait_on_screen_rust([needle_of(a), needle_of(b), needle_of(absent)], **args)
    assert found == (1, (700, 400, 40, 32, 1.0, 1.0))
    # Equal scores: the lower index.
    assert rc.wait_on_screen_rust([needle_of(b), needle_of(b)], **args)[0] == 0


def test_a_needle_already_there_is_answered_from_the_first_capture(sim, rc):
    plain(sim)
    needle = element(7)
    paint(sim, resized(needle, 60, 48), 300, 200)
    found, elapsed = timed(rc.wait_on_screen_rust, [needle_of(needle)], 0.9, 10.0, verify=False)
    assert found == (0, rc.locate_scaled_on_screen_rust(*needle_of(needle), 0.9, verify=False))
    assert found[1][:4] == (300, 200, 60, 48)
    assert sim.call_count("BitBlt") == 2  # the wait's capture and the check's
    assert elapsed < PROMPT


def test_two_threads_wait_at_once(sim, rc):
    plain(sim)
    needles = [element(8), element(9)]
    places = [(200, 150), (1300, 700)]
    results = [None, None]

    def wait(i):
        region = (places[i][0] - 100, places[i][1] - 100, 400, 300)
        results[i] = rc.wait_on_screen_rust([needle_of(needles[i])], 0.9, 10.0, region, verify=False, interval=0.05)

    threads = [threading.Thread(target=wait, args=(i,)) for i in range(2)]
    start = time.monotonic()
    with meanwhile(
        (0.2, lambda: paint(sim, resized(needles[0], 50, 40), *places[0])),
        (0.4, lambda: paint(sim, resized(needles[1], 30, 24), *places[1])),
    ):
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
    assert not any(t.is_alive() for t in threads)
    assert results[0] == (0, (200, 150, 50, 40, results[0][1][4], 1.25)), results
    assert results[1] == (0, (1300, 700, 30, 24, results[1][1][4], 0.75)), results
    assert time.monotonic() - start < 0.4 + PROMPT


# --- Exact matching (scaled=False) -------------------------------------------


def test_exact_mode_answers_the_similarity_and_scale_1(sim, rc):
    plain(sim)
    needle = element(10) // 2 + 60
    near = needle + 6  # 6 levels brighter: similarity 1 - 6 / 255
    with meanwhile((0.2, lambda: paint(sim, near, 640, 360))):
        found = rc.wait_on_screen_rust([needle_of(needle)], 0.95, 10.0, scaled=False, interval=0.05)
    best = rc.locate_all_on_screen_rust(*needle_of(needle), 0.95, None, 1)
    assert best and best[0][:4] == (640, 360, 40, 32)
    assert found == (0, (*best[0], 1.0))
    assert found[1][4] == pytest.approx(1 - 6 / 255, abs=1e-6)


def test_exact_mode_takes_a_flat_needle_and_misses_another_scale(sim, rc):
    plain(sim)
    paint(sim, np.full((10, 10), 90, np.uint8), 50, 60)
    flat = (bytes([90]) * 64, 8, 8)
    assert rc.wait_on_screen_rust([flat], 1.0, 0.0, scaled=False) == (0, (50, 60, 8, 8, 1.0, 1.0))
    needle = element(11)
    paint(sim, resized(needle, 50, 40), 400, 300)
    assert rc.wait_on_screen_rust([needle_of(needle)], 0.95, 0.3, scaled=False) is None
    assert rc.wait_on_screen_rust([needle_of(needle)], 0.9, 0.0, verify=False)[1][:4] == (400, 300, 50, 40)
    # Exact vanish: gone when the copy is painted over.
    paint(sim, needle, 1000, 100)
    with meanwhile((0.2, lambda: plain(sim, 1000, 100, 40, 32))):
        gone, elapsed = timed(rc.wait_vanish_on_screen_rust, *needle_of(needle), 0.95, 10.0, scaled=False,
                              interval=0.05)
    assert gone is True and 0.2 <= elapsed < 0.2 + PROMPT


# --- Vanish ------------------------------------------------------------------


def test_vanish_ends_once_the_element_is_painted_over(sim, rc):
    plain(sim)
    needle = element(12)
    paint(sim, resized(needle, 50, 40), 500, 500)
    args = (*needle_of(needle), 0.9, 10.0)
    # A caret blinks far from the element all along: frames change, the element stays.
    with meanwhile((0.3, lambda: plain(sim, 500, 500, 50, 40)), blink=(sim, 1500, 100)):
        gone, elapsed = timed(rc.wait_vanish_on_screen_rust, *args, verify=False, interval=0.05)
    assert gone is True
    assert 0.3 <= elapsed < 0.3 + PROMPT
    assert rc.locate_scaled_on_screen_rust(*needle_of(needle), 0.9, verify=False) is None


def test_vanish_of_something_absent_is_true_at_once(sim, rc):
    plain(sim)
    gone, elapsed = timed(rc.wait_vanish_on_screen_rust, *needle_of(element(13)), 0.9, 10.0, verify=False)
    assert gone is True and elapsed < PROMPT
    assert sim.call_count("BitBlt") == 1


def test_an_element_that_moves_has_not_vanished(sim, rc):
    plain(sim)
    needle = element(14)
    paint(sim, needle, 200, 200)

    def move():
        plain(sim, 200, 200, 40, 32)
        paint(sim, needle, 230, 210)  # overlapping where it was

    with meanwhile((0.15, move)):
        gone, elapsed = timed(rc.wait_vanish_on_screen_rust, *needle_of(needle), 0.9, 0.6, verify=False,
                              interval=0.05)
    assert gone is False and elapsed >= 0.6


# --- Still -------------------------------------------------------------------


def test_still_waits_for_the_last_change_and_then_still_for(sim, rc):
    plain(sim)
    region = (100, 100, 300, 200)
    stop = [False]

    def stop_blinking():
        stop[0] = True

    # A caret blinks inside the region for 0.4 s.
    def blink():
        dark = True
        while not stop[0]:
            plain(sim, 200, 150, 2, 16, 0 if dark else 255)
            dark = not dark
            time.sleep(0.01)

    blinker = threading.Thread(target=blink)
    blinker.start()
    try:
        with meanwhile((0.4, stop_blinking)):
            still, elapsed = timed(rc.wait_screen_still_rust, region, 0.3, 10.0, interval=0.05)
    finally:
        stop[0] = True
        blinker.join()
    assert still is True
    assert 0.4 + 0.3 - 0.05 <= elapsed < 0.7 + PROMPT


def test_still_for_zero_is_true_at_the_first_capture(sim, rc):
    plain(sim)
    still, elapsed = timed(rc.wait_screen_still_rust, None, 0.0, 10.0)
    assert still is True and elapsed < PROMPT
    assert sim.call_count("BitBlt") == 1


def test_a_change_outside_the_region_is_not_seen(sim, rc):
    """The needle painted and a caret blinking outside the region: the wait
    still times out, and the still-wait ends after still_for, while on the
    whole screen the caret keeps it from ending."""
    plain(sim)
    needle = element(15)
    region = (0, 0, 600, 400)
    outside = lambda: paint(sim, needle, 900, 600)  # noqa: E731
    with meanwhile((0.1, outside), blink=(sim, 700, 100)):
        found, elapsed = timed(rc.wait_on_screen_rust, [needle_of(needle)], 0.9, 0.5, region, verify=False,
                               interval=0.05)
        assert found is None and elapsed >= 0.5
        still, elapsed = timed(rc.wait_screen_still_rust, region, 0.3, 10.0, interval=0.05)
        assert still is True and 0.3 <= elapsed < 0.3 + PROMPT
        assert rc.wait_screen_still_rust(SCREEN, 0.3, 0.6, interval=0.05) is False
    assert rc.locate_scaled_on_screen_rust(*needle_of(needle), 0.9, verify=False)[:2] == (900, 600)


# --- Timeouts ----------------------------------------------------------------


def never_appears(rc):
    return rc.wait_on_screen_rust, [[needle_of(element(16))], 0.9], dict(verify=False), None


def never_vanishes(rc):
    return rc.wait_vanish_on_screen_rust, [*needle_of(element(17)), 0.9], dict(verify=False), False


def never_still(rc):
    return rc.wait_screen_still_rust, [(0, 0, 400, 300), 0.5], {}, False


WAITS = [never_appears, never_vanishes, never_still]


@pytest.fixture
def unfinished(sim):
    """A screen on which none of WAITS can end: element(17) shown and a caret
    blinking in the still-wait's region."""
    plain(sim)
    paint(sim, element(17), 800, 500)
    with meanwhile(blink=(sim, 100, 100)):
        yield


@pytest.mark.parametrize("wait", WAITS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("timeout, interval", [(0.5, 0.1), (0.5, 0.025), (0.3, 3600.0)])
def test_a_wait_ends_at_its_timeout_not_before(sim, rc, unfinished, wait, timeout, interval):
    call, args, kwargs, expected = wait(rc)
    before = sim.call_count("BitBlt")
    result, elapsed = timed(call, *args, timeout, **kwargs, interval=interval)
    captures = sim.call_count("BitBlt") - before
    assert result is expected
    assert timeout <= elapsed < timeout + PROMPT
    # Frames on the interval's schedule, not more often; the last one at the timeout.
    assert 2 <= captures <= timeout / min(interval, timeout) + 2, captures


@pytest.mark.parametrize("wait", WAITS, ids=lambda w: w.__name__)
def test_timeout_zero_captures_once(sim, rc, unfinished, wait):
    call, args, kwargs, expected = wait(rc)
    before = sim.call_count("BitBlt")
    result, elapsed = timed(call, *args, 0.0, **kwargs)
    assert result is expected
    assert sim.call_count("BitBlt") - before == 1
    assert elapsed < PROMPT


# --- Several needles on one capture ------------------------------------------


@pytest.fixture
def busy_screen(sim):
    """desktop_a with a block of desktop_b shown 1.25x larger on it, and the
    needles: a block of desktop_a (there as it is), that block of desktop_b
    (there larger), a block of desktop_c (not there) and a block of
    desktop_a 320 pixels wide, which fits no region below."""
    screen = screenshot("desktop_a.png")
    paint(sim, screen)
    other = np.ascontiguousarray(screenshot("desktop_b.png")[500:548, 600:648])
    paint(sim, resized(other, 60, 60, Image.Resampling.BICUBIC), 1000, 420)
    return [
        needle_of(screen[40:80, 60:110]),
        needle_of(other),
        needle_of(screenshot("desktop_c.png")[300:340, 900:950]),
        needle_of(screen[600:648, 100:740]),
    ]


@pytest.mark.parametrize(
    "region, kwargs",
    [(None, {}), (None, dict(verify=False)), ((0, 0, 1200, 600), dict(allow_inverted=False)),
     ((900, 380, 250, 200), dict(min_scale=0.8, max_scale=1.6))],
    ids=["defaults", "verify=False", "a region, allow_inverted=False", "a small region, 0.8 to 1.6"],
)
def test_locate_any_answers_each_needle_as_the_single_call(sim, rc, busy_screen, region, kwargs):
    needles = busy_screen
    single = [rc.locate_scaled_on_screen_rust(*n, 0.6, region, **kwargs) for n in needles]
    if region is None:
        assert single[0] is not None and single[1][:4] == (1000, 420, 60, 60), single
    if region is not None and region[2] < 320:
        assert single[3] is None  # the wide one
    for count in range(1, len(needles) + 1):
        before = sim.call_count("BitBlt")
        assert rc.locate_any_scaled_on_screen_rust(needles[:count], 0.6, region, **kwargs) == single[:count]
        assert sim.call_count("BitBlt") - before == 1  # one capture whatever the number
    # Order and repeats do not change an answer.
    order = [2, 0, 3, 1, 0]
    assert rc.locate_any_scaled_on_screen_rust([needles[i] for i in order], 0.6, region, **kwargs) == [
        single[i] for i in order
    ]


# --- The fail-safe and signals -----------------------------------------------


@pytest.fixture
def failsafe(rc):
    rc.start_failsafe_hook()
    rc.reset_failsafe_triggered()
    rc.set_cursor_pos(960, 540)
    yield
    rc.reset_failsafe_triggered()


@pytest.mark.parametrize("wait", WAITS, ids=lambda w: w.__name__)
def test_a_raised_fail_safe_ends_a_wait_at_once_and_stays_up(sim, rc, unfinished, failsafe, wait):
    call, args, kwargs, _ = wait(rc)
    rc.set_cursor_pos(0, 0)
    assert rc.check_failsafe_triggered()
    before = sim.call_count("BitBlt")
    with pytest.raises(RuntimeError) as raised:
        timed(call, *args, 60.0, **kwargs)
    assert raised.value.args == (FAILSAFE_MESSAGE,)
    assert sim.call_count("BitBlt") == before  # nothing captured
    assert rc.check_failsafe_triggered()


@pytest.mark.parametrize("wait", WAITS, ids=lambda w: w.__name__)
def test_the_fail_safe_going_up_ends_a_wait(sim, rc, unfinished, failsafe, wait):
    call, args, kwargs, _ = wait(rc)
    start = time.monotonic()
    with meanwhile((0.3, lambda: rc.set_cursor_pos(1919, 1079))):
        with pytest.raises(RuntimeError) as raised:
            call(*args, 60.0, **kwargs, interval=0.05)
    elapsed = time.monotonic() - start
    assert raised.value.args == (FAILSAFE_MESSAGE,)
    assert 0.3 <= elapsed < 0.3 + PROMPT
    assert rc.check_failsafe_triggered()


class Alarm(Exception):
    pass


def alarm(signum, frame):
    raise Alarm("from the handler")


@pytest.mark.parametrize("wait", WAITS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("how", ["interrupt_main", "raise_signal", "setitimer"])
def test_a_signal_ends_a_wait_on_the_main_thread(sim, rc, unfinished, wait, how):
    """Ctrl+C (as interrupt_main and SIGINT raised from another thread make
    it) ends the wait with KeyboardInterrupt; another handler's exception
    comes out as it is."""
    assert threading.current_thread() is threading.main_thread()
    call, args, kwargs, _ = wait(rc)
    expected = KeyboardInterrupt
    previous = signal.getsignal(signal.SIGALRM)
    if how == "setitimer":
        expected = Alarm
        signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        sender = None
    else:
        send = _thread.interrupt_main if how == "interrupt_main" else lambda: signal.raise_signal(signal.SIGINT)
        sender = threading.Timer(0.3, send)
    start = time.monotonic()
    try:
        with pytest.raises(expected):
            if sender:
                sender.start()
            call(*args, 60.0, **kwargs, interval=0.05)
        elapsed = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        if sender:
            sender.join()
    assert 0.3 <= elapsed < 0.3 + 1.0


# --- Arguments ---------------------------------------------------------------

GOOD = needle_of(element(1, 8, 8, cell=2))
FLAT = (bytes(16), 4, 4)
FLAT_MESSAGE = "has no contrast: a needle of one grey level cannot be correlated"

# (function, arguments, keyword arguments, message); every row raises
# ValueError before anything is captured. Rows that break two rules show
# which check comes first.
BAD_ARGUMENTS = [
    ("locate_any_scaled_on_screen_rust", ([], 0.9), {}, "at least one needle is required"),
    ("wait_on_screen_rust", ([], 0.9, 1.0), {}, "at least one needle is required"),
    ("wait_on_screen_rust", ([], 0.9, -1.0), {}, "at least one needle is required"),
    ("locate_any_scaled_on_screen_rust", ([GOOD, FLAT], 0.9), {}, "needle 1 " + FLAT_MESSAGE),
    ("wait_on_screen_rust", ([FLAT], 0.9, 1.0), {}, "needle 0 " + FLAT_MESSAGE),
    ("wait_vanish_on_screen_rust", (*FLAT, 0.9, 1.0), {}, "template " + FLAT_MESSAGE),
    ("wait_on_screen_rust", ([GOOD, (bytes(15), 4, 4)], 0.9, 1.0), {},
     "needle 1 has invalid dimensions or a short pixel buffer"),
    ("locate_any_scaled_on_screen_rust", ([(b"", 0, 4)], 0.9), {},
     "needle 0 has invalid dimensions or a short pixel buffer"),
    ("wait_on_screen_rust", ([GOOD], 1.5, -1.0), {}, "confidence must be a finite value between 0.0 and 1.0"),
    ("wait_on_screen_rust", ([GOOD], 0.9, 1.0), {"min_scale": 3.0},
     "min_scale and max_scale must be finite and positive, with min_scale <= max_scale"),
    *[("wait_on_screen_rust", ([GOOD], 0.9, t), {}, TIMEOUT_MESSAGE)
      for t in (-1.0, -1e-9, math.nan, math.inf, -math.inf, LONGEST * 1.0001, 1e300)],
    *[("wait_vanish_on_screen_rust", (*GOOD, 0.9, t), {}, TIMEOUT_MESSAGE) for t in (-0.5, math.nan, math.inf)],
    *[("wait_screen_still_rust", (None, 0.5, t), {}, TIMEOUT_MESSAGE) for t in (-0.5, math.nan, 2**40)],
    *[("wait_on_screen_rust", ([GOOD], 0.9, 1.0), {"interval": i}, INTERVAL_MESSAGE)
      for i in (0.0, -0.1, 0.0009, math.nan, math.inf, 3600.5)],
    ("wait_vanish_on_screen_rust", (*GOOD, 0.9, 1.0), {"interval": 0.0}, INTERVAL_MESSAGE),
    ("wait_screen_still_rust", (None, 0.5, 1.0), {"interval": -1.0}, INTERVAL_MESSAGE),
    ("wait_screen_still_rust", (None, 0.5, 1.0, 1e9), {}, INTERVAL_MESSAGE),
    ("wait_on_screen_rust", ([FLAT], 0.9, -1.0), {"scaled": False}, TIMEOUT_MESSAGE),  # flat is fine exact
    ("wait_on_screen_rust", ([GOOD], 0.9, math.nan), {"interval": 0.0}, TIMEOUT_MESSAGE),
    *[("wait_screen_still_rust", (None, s, 1.0), {}, STILL_MESSAGE)
      for s in (-0.5, math.nan, math.inf, LONGEST * 2)],
    ("wait_screen_still_rust", (None, -1.0, -1.0), {"interval": 0.0}, STILL_MESSAGE),
]


@pytest.mark.parametrize("function, args, kwargs, message", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_before_any_capture(sim, rc, function, args, kwargs, message):
    with pytest.raises(ValueError) as raised:
        getattr(rc, function)(*args, **kwargs)
    assert type(raised.value) is ValueError
    assert raised.value.args == (message,)
    assert sim.call_count("BitBlt") == 0


def test_the_limits_themselves_are_taken(sim, rc):
    plain(sim)
    paint(sim, element(1, 8, 8, cell=2), 10, 10)
    assert rc.wait_on_screen_rust([GOOD], 0.9, LONGEST, interval=0.001, verify=False)[1][:2] == (10, 10)
    assert rc.wait_on_screen_rust([GOOD], 0.9, 0.0, interval=3600.0, verify=False)[0] == 0
    assert rc.wait_vanish_on_screen_rust(*GOOD, 0.9, 0.0, interval=3600.0, verify=False) is False
    assert rc.wait_screen_still_rust(None, LONGEST, 0.0) is False
    assert rc.wait_screen_still_rust((0, 0, 50, 50), 0.0, LONGEST, 0.001) is True


# --- A change away from the element ------------------------------------------


@pytest.fixture
def crowded(sim):
    """desktop_a with a block of desktop_b shown 1.25x larger at (200, 700)
    and, on request, a noisy copy of it at (1400, 300): a change far from the
    first copy that changes which placements the whole frame's search keeps
    and how the check weighs them."""
    screen = screenshot("desktop_a.png")
    paint(sim, screen)
    block = np.ascontiguousarray(screenshot("desktop_b.png")[698:754, 1828:1884])
    first = resized(block, 70, 70)
    noise = np.random.default_rng(0).normal(0, 10, first.shape)
    noisy = np.clip(resized(block, 70, 70, Image.Resampling.BICUBIC) + noise, 0, 255).astype(np.uint8)
    return sim, screen, needle_of(block), first, noisy


# A change away from the element can change the whole frame's answer (the
# search keeps the frame's best peaks and the check weighs the next best):
# the waits search a changed frame whole, so they answer as locate does on
# the frame they stop at, whatever that answer is.
@pytest.mark.parametrize("kind", ["appear", "vanish"])
def test_a_change_away_from_the_element_answers_as_locate_does(rc, crowded, kind):
    sim, screen, needle, first, noisy = crowded
    paint(sim, first, 200, 700)
    remove_noisy = lambda: paint(sim, screen[300:370, 1400:1470], 1400, 300)  # noqa: E731
    add_noisy = lambda: paint(sim, noisy, 1400, 300)  # noqa: E731
    if kind == "appear":
        add_noisy()
        before = rc.locate_scaled_on_screen_rust(*needle, 0.6)
        with meanwhile((0.2, remove_noisy)):
            result = rc.wait_on_screen_rust([needle], 0.6, 1.0, interval=0.05)
        after = rc.locate_scaled_on_screen_rust(*needle, 0.6)
        assert after is not None
        assert result == (0, before if before is not None else after)
    else:
        assert rc.locate_scaled_on_screen_rust(*needle, 0.6)[:2] == (200, 700)
        with meanwhile((0.2, add_noisy)):
            result = rc.wait_vanish_on_screen_rust(*needle, 0.6, 1.0, interval=0.05)
        assert result is (rc.locate_scaled_on_screen_rust(*needle, 0.6) is None)


# --- The demo's step -----------------------------------------------------------


def test_the_demo_step_finds_the_dialog_and_sees_it_go(sim, rc, capsys):
    def step(name):
        found = importlib.util.spec_from_file_location(name, ROOT / "examples" / "steps" / f"{name}.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module

    step("s20_locate").paint_desktop(sim)
    before = rc.capture_screen_gdi()
    wait = step("s58_wait")
    wait.run(rc, sim)
    lines = capsys.readouterr().out.splitlines()
    x, y = wait.DIALOG_AT
    w, h = wait.DIALOG_SIZE
    assert any(f"-> (0, ({x}, {y}, {w}, {h}, " in line for line in lines), lines
    assert any("wait_vanish_on_screen_rust" in line and "-> True" in line for line in lines), lines
    assert rc.capture_screen_gdi() == before  # the screen as it was
