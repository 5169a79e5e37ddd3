"""capture_screen_gdi on the simulated screen: regions, messages, GDI failures
and the per-thread GDI objects."""

import threading
import time

import pytest


def pattern(width, height, seed=0):
    return bytes((i * 31 + seed) & 0xFF for i in range(width * height * 4))


def test_no_region_captures_the_primary_display(sim, rc):
    sim.put_pixels(0, 0, 2, 1, b"\x01\x02\x03\x04\x05\x06\x07\x08")
    for args in ((), (None,)):
        pixels = rc.capture_screen_gdi(*args)
        assert len(pixels) == 1920 * 1080 * 4
        assert pixels[:12] == b"\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x00\xff"
    sim.set_primary_size(640, 480)
    assert len(rc.capture_screen_gdi(region=None)) == 640 * 480 * 4


def test_a_region_is_copied_exactly_fourth_byte_included(sim, rc):
    screen = pattern(30, 20, 7)
    sim.put_pixels(100, 50, 30, 20, screen)
    assert rc.capture_screen_gdi((100, 50, 30, 20)) == screen
    assert rc.capture_screen_gdi((100, 50, 1, 1)) == screen[:4]


def test_negative_origins_address_monitors_left_and_above(sim, rc):
    sim.set_virtual_desktop(-1920, -200, 3840, 1280)
    sim.put_pixels(-1920, -200, 2, 1, b"\x10\x20\x30\x40\x50\x60\x70\x80")
    assert rc.capture_screen_gdi((-1920, -200, 2, 1)) == b"\x10\x20\x30\x40\x50\x60\x70\x80"
    # Beyond the virtual desktop GDI delivers black with all four bytes 0.
    assert rc.capture_screen_gdi((-1921, -200, 2, 1)) == b"\x00\x00\x00\x00\x10\x20\x30\x40"


@pytest.mark.parametrize(
    "region, error, message",
    [
        ((10, 10, 0, 5), OSError, "capture dimensions must be positive, got 0x5"),
        ((10, 10, -3, 5), OSError, "capture dimensions must be positive, got -3x5"),
        ([0, 0, 10, 10], TypeError, "argument 'region': 'list' object cannot be converted to 'PyTuple'"),
        ((0, 0, 10), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    ],
)
def test_region_errors(sim, rc, region, error, message):
    with pytest.raises(error) as raised:
        rc.capture_screen_gdi(region)
    assert raised.value.args == (message,)


def test_region_items_convert_as_signed_32_bit_integers(sim, rc):
    class Index:
        def __index__(self):
            return 2

    class Region(tuple):
        pass

    assert len(rc.capture_screen_gdi(Region((0, 0, Index(), 1)))) == 8
    with pytest.raises(TypeError, match=r"^argument 'region': "):
        rc.capture_screen_gdi((0, 0, 1.5, 1))
    with pytest.raises(OverflowError) as raised:
        rc.capture_screen_gdi((0, 0, 2**31, 1))
    assert not str(raised.value).startswith("argument")


def test_invalid_primary_metrics(sim, rc):
    sim.set_primary_size(1920, 0)
    with pytest.raises(OSError) as raised:
        rc.capture_screen_gdi()
    assert raised.value.args == ("invalid primary screen metrics: 1920x0",)


@pytest.mark.parametrize(
    "function, code, text",
    [
        ("GetDC", 1450, "Insufficient system resources exist to complete the requested service."),
        ("CreateCompatibleDC", 8, "Not enough memory resources are available to process this command."),
        ("CreateDIBSection", 8, "Not enough memory resources are available to process this command."),
        ("SelectObject", 6, "The handle is invalid."),
    ],
)
def test_a_failed_rebuild_keeps_the_previous_surface(sim, rc, function, code, text):
    screen = pattern(16, 8)
    sim.put_pixels(0, 0, 16, 8, screen)
    assert rc.capture_screen_gdi((0, 0, 16, 8)) == screen
    alive = sim.gdi_objects_alive()
    sim.fail(function, code)
    with pytest.raises(OSError) as raised:
        rc.capture_screen_gdi((0, 0, 17, 8))
    assert raised.value.args == (f"{function} failed (Windows error: {text} (os error {code}))",)
    assert raised.value.errno is None
    assert sim.gdi_objects_alive() == alive
    dib_sections = sim.call_count("CreateDIBSection")
    assert rc.capture_screen_gdi((0, 0, 16, 8)) == screen
    assert sim.call_count("CreateDIBSection") == dib_sections  # reused, not rebuilt
    assert sim.gdi_misuse_count() == 0


def test_bitblt_is_retried_once_then_reported(sim, rc):
    rc.capture_screen_gdi((0, 0, 4, 4))
    sim.fail("BitBlt", 5, times=1)
    assert len(rc.capture_screen_gdi((0, 0, 4, 4))) == 64
    sim.fail("BitBlt", 5, times=2)
    with pytest.raises(OSError) as raised:
        rc.capture_screen_gdi((0, 0, 4, 4))
    assert raised.value.args == ("BitBlt failed (Windows error: Access is denied. (os error 5))",)


def test_same_size_captures_reuse_one_surface_and_results_stay_independent(sim, rc):
    sim.put_pixels(0, 0, 20, 1, pattern(20, 1))
    first = rc.capture_screen_gdi((0, 0, 5, 1))
    built = sim.call_count("CreateDIBSection")
    second = rc.capture_screen_gdi((10, 0, 5, 1))
    assert sim.call_count("CreateDIBSection") == built
    assert first == pattern(20, 1)[:20] and second == pattern(20, 1)[40:60]
    # Alternating sizes rebuild every time and release the old surface.
    alive = sim.gdi_objects_alive()
    for width in (3, 4, 3, 4):
        rc.capture_screen_gdi((0, 0, width, 1))
    assert sim.call_count("CreateDIBSection") == built + 4
    assert sim.gdi_objects_alive() == alive


def test_threads_capture_concurrently_and_release_at_exit(sim, rc):
    screen = pattern(64, 64, 3)
    sim.put_pixels(0, 0, 64, 64, screen)
    alive = sim.gdi_objects_alive()
    results = []

    def capture():
        for size in (64, 32, 64):
            results.append(rc.capture_screen_gdi((0, 0, size, size)) == rc.capture_screen_gdi((0, 0, size, size)))

    threads = [threading.Thread(target=capture) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 12
    # join() returns once the interpreter is done with a thread; the thread's
    # native state (its DCs and DIB section) goes a moment later, when the
    # operating-system thread itself ends.
    deadline = time.monotonic() + 10
    while sim.gdi_objects_alive() != alive and time.monotonic() < deadline:
        time.sleep(0.001)
    assert sim.gdi_objects_alive() == alive  # every thread released its DCs and DIB section
    assert sim.gdi_misuse_count() == 0
