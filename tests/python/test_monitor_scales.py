"""The scale-tolerant search told the display scale a needle was cut at
(needle_scale), on a desktop of two monitors at 100 % and 150 %: the part of
the region on each monitor is searched around that monitor's scale over the
needle's, an answer clicked at its centre lands on the element's centre
pixel on either monitor, and an explicit range still wins."""

import threading
import time

import numpy as np
import pytest

import _rust_core as rc

MOUSEEVENTF_LEFTDOWN = 0x0002
LEFT = dict(rect=(-1024, 0, 1024, 768), dpi=96, name="\\\\.\\DISPLAY2")
PRIMARY = dict(rect=(0, 0, 1536, 1152), dpi=144, primary=True, name="\\\\.\\DISPLAY1")
DESKTOP = (-1024, 0, 2560, 1152)
CELL, COLUMNS, ROWS = 4, 10, 8
LEVELS = np.random.default_rng(37).integers(0, 256, (ROWS, COLUMNS)).astype(np.uint8)


def cells(size):
    """The needle's cells drawn `size` pixels each: at CELL, the needle."""
    return np.kron(LEVELS, np.ones((size, size), np.uint8))


NEEDLE = cells(CELL)


@pytest.fixture
def desktop(sim):
    sim.set_monitors([PRIMARY, LEFT])
    # A soft gradient everywhere, so that nothing else correlates.
    x = np.arange(DESKTOP[2])
    y = np.arange(DESKTOP[3])
    ground = (100 + 40 * np.sin(x[None, :] / 97.0) + 30 * np.cos(y[:, None] / 83.0)).astype(np.uint8)
    sim.ground = ground
    paint(sim, ground, DESKTOP[0], DESKTOP[1])
    return sim


def paint(sim, grey, left, top):
    h, w = grey.shape
    bgra = np.full((h, w, 4), 255, np.uint8)
    bgra[..., 0] = bgra[..., 1] = bgra[..., 2] = grey
    sim.put_pixels(left, top, w, h, bgra.tobytes())


def locate(**kwargs):
    return rc.locate_scaled_on_screen_rust(NEEDLE.tobytes(), NEEDLE.shape[1], NEEDLE.shape[0], 0.8, DESKTOP, **kwargs)


def clicked_pixel(sim, cx, cy):
    """Clicks (cx, cy) and maps the event's absolute position back to the
    pixel Windows delivers it to."""
    rc.send_mouse_event(MOUSEEVENTF_LEFTDOWN, cx, cy, 0)
    event = sim.events()[-1]
    left, top, width, height = DESKTOP
    return left + event.dx * width // 65536, top + event.dy * height // 65536


# (monitor, its scale, where the element's top-left is)
PLACES = [(LEFT, 1.0, (-800, 300)), (PRIMARY, 1.5, (700, 500))]


@pytest.mark.parametrize("monitor, scale, place", PLACES, ids=["left 100 %", "primary 150 %"])
def test_an_element_cut_at_100_percent_is_found_on_each_monitor_and_clicked_at_its_centre(desktop, monitor, scale,
                                                                                           place):
    shown = cells(round(CELL * scale))
    paint(desktop, shown, *place)
    found = locate(needle_scale=1.0)
    assert found is not None
    x, y, w, h, score, found_scale = found
    assert (x, y, w, h) == (place[0], place[1], shown.shape[1], shown.shape[0])
    assert found_scale == pytest.approx(scale) and score > 0.95
    cx, cy = x + w // 2, y + h // 2
    assert clicked_pixel(desktop, cx, cy) == (place[0] + shown.shape[1] // 2, place[1] + shown.shape[0] // 2)


def test_each_monitor_is_searched_at_the_scales_its_own_implies(desktop):
    # Shown 1.5 times larger on the 100 % monitor: not what an element cut
    # at 100 % looks like there, so the needle's scale leaves it out ...
    paint(desktop, cells(6), -800, 300)
    assert locate(needle_scale=1.0) is None
    # ... while the full range, and a range given with the needle's scale, find it.
    assert locate()[:2] == (-800, 300)
    assert locate(needle_scale=1.0, min_scale=1.25, max_scale=1.75)[:2] == (-800, 300)
    # A needle cut at 150 % is looked for at 2/3 on the 100 % monitor.
    cut_at_150 = cells(6)
    paint(desktop, desktop.ground[300:300 + 32, 1024 - 800:1024 - 800 + 40], -800, 300)
    paint(desktop, NEEDLE, -600, 200)
    found = rc.locate_scaled_on_screen_rust(cut_at_150.tobytes(), 60, 48, 0.8, DESKTOP, needle_scale=1.5)
    assert found is not None and found[:4] == (-600, 200, 40, 32)


def test_the_answers_of_all_monitors_are_ranked_together(desktop):
    paint(desktop, cells(4), -800, 300)
    paint(desktop, cells(6), 700, 500)
    found = rc.locate_all_scaled_on_screen_rust(NEEDLE.tobytes(), 40, 32, 0.8, DESKTOP, needle_scale=1.0)
    assert [f[:2] for f in found[:2]] == [(-800, 300), (700, 500)]  # the exact copy first, then by score
    assert found[0][4] >= found[1][4]
    # A region on one monitor alone searches only that monitor's part.
    only_primary = rc.locate_all_scaled_on_screen_rust(NEEDLE.tobytes(), 40, 32, 0.8, (0, 0, 1536, 1152),
                                                       needle_scale=1.0)
    assert [f[:2] for f in only_primary] == [(700, 500)]


def test_waits_and_several_needles_take_the_needle_scale_too(desktop):
    rc.reset_failsafe_triggered()  # a wait raises while it is up
    paint(desktop, cells(6), 700, 500)
    needles = [(NEEDLE.tobytes(), 40, 32)]
    assert rc.locate_any_scaled_on_screen_rust(needles, 0.8, DESKTOP, needle_scale=1.0)[0][:2] == (700, 500)
    assert rc.wait_on_screen_rust(needles, 0.8, 0.0, DESKTOP, needle_scale=1.0)[1][:2] == (700, 500)
    assert rc.wait_vanish_on_screen_rust(NEEDLE.tobytes(), 40, 32, 0.8, 0.0, DESKTOP, needle_scale=1.0) is False
    # At 150 % on the 100 % monitor it is not what the needle's scale looks for.
    paint(desktop, desktop.ground[500:532, 1024 + 700:1024 + 740], 700, 500)
    paint(desktop, cells(6), -800, 300)
    assert rc.locate_any_scaled_on_screen_rust(needles, 0.8, DESKTOP, needle_scale=1.0) == [None]


def test_a_wait_over_both_monitors_sees_the_element_appear_on_one_while_a_caret_blinks_on_the_other(desktop):
    """Each monitor's part is kept apart in a wait too: the caret's changes
    on the left monitor are looked at there, the element drawn at 150 % on
    the primary is found there, and the answer is the single call's."""
    rc.reset_failsafe_triggered()
    stop = threading.Event()

    def blink():
        level = 0
        while not stop.is_set():
            paint(desktop, np.full((16, 2), level, np.uint8), -500, 200)
            level = 255 - level
            time.sleep(0.01)

    def show():
        time.sleep(0.3)
        paint(desktop, cells(6), 700, 500)

    threads = [threading.Thread(target=blink), threading.Thread(target=show)]
    for t in threads:
        t.start()
    try:
        found = rc.wait_on_screen_rust([(NEEDLE.tobytes(), 40, 32)], 0.8, 10.0, DESKTOP, interval=0.05,
                                       needle_scale=1.0)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert found is not None and found[1][:2] == (700, 500)
    assert found[1] == locate(needle_scale=1.0)
