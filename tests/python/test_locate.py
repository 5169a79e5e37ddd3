"""The three locate functions on the simulated screen.

Screens are painted grey (B = G = R), whose grey conversion is the level
itself, so a needle is simply a copy of screen bytes."""

import math
import threading

import numpy as np
import pytest


def paint(sim, grey, left=0, top=0):
    """Puts a 2-D uint8 array on the screen as grey pixels."""
    grey = np.asarray(grey, dtype=np.uint8)
    bgra = np.repeat(grey[:, :, None], 4, axis=2)
    bgra[:, :, 3] = 255
    sim.put_pixels(left, top, grey.shape[1], grey.shape[0], bgra.tobytes())


@pytest.fixture
def screen(sim):
    """A random grey 1920 x 1080 screen."""
    grey = np.random.default_rng(5).integers(0, 256, (1080, 1920), dtype=np.uint8)
    paint(sim, grey)
    return grey


def cut(grey, x, y, w, h):
    return grey[y : y + h, x : x + w].tobytes()


def test_finds_needles_on_both_search_paths(screen, rc):
    for w, h in ((20, 10), (31, 40), (32, 32), (64, 48)):
        needle = cut(screen, 300, 200, w, h)
        assert rc.locate_on_screen_rust(needle, w, h, 0.9) == (300, 200, w, h)
        assert rc.locate_all_on_screen_rust(needle, w, h, 0.9) == [(300, 200, w, h, 1.0)]
        assert rc.locate_variants_on_screen_rust([(needle, w, h)], 0.9) == (300, 200, w, h, 1.0, 0)


@pytest.mark.parametrize("needle_level", [255, 0])
def test_an_absent_high_contrast_needle_is_not_found(sim, rc, needle_level):
    # Every difference is 255, the largest sum the scoring lanes must hold;
    # widths straddle 256 columns, where a row no longer fits 16 bits.
    paint(sim, np.full((300, 1100), 255 - needle_level, dtype=np.uint8))
    region = (0, 0, 1100, 300)
    for w in (255, 256, 257, 258, 259, 260, 514, 515, 770, 771, 1027):
        for h in (1, 2, 3, 40):
            needle = bytes([needle_level]) * (w * h)
            assert rc.locate_on_screen_rust(needle, w, h, 0.5, region) is None, (w, h)
            assert rc.locate_all_on_screen_rust(needle, w, h, 0.5, region) == [], (w, h)
            assert rc.locate_variants_on_screen_rust([(needle, w, h)], 0.5, region) is None, (w, h)


def test_buffer_length_checks(screen, rc):
    with pytest.raises(ValueError) as raised:
        rc.locate_on_screen_rust(bytes(199), 20, 10, 0.9)
    assert raised.value.args == ("template buffer has 199 bytes but 200 are required",)
    needle = cut(screen, 50, 60, 20, 10) + b"\xff" * 50  # extra bytes are ignored
    assert rc.locate_on_screen_rust(needle, 20, 10, 0.99) == (50, 60, 20, 10)
    assert rc.locate_all_on_screen_rust(needle, 20, 10, 0.99, None, 4) == [(50, 60, 20, 10, 1.0)]


@pytest.mark.parametrize("function", ["locate_on_screen_rust", "locate_all_on_screen_rust"])
def test_template_and_confidence_checks(sim, rc, function):
    locate = getattr(rc, function)
    with pytest.raises(ValueError) as raised:
        locate(bytes(10), 0, 10, 0.9)
    assert raised.value.args == ("template width and height must be positive",)
    with pytest.raises(OverflowError) as raised:
        locate(bytes(10), 2**32, 2**32, 0.9)
    assert raised.value.args == ("template dimensions are too large",)
    for confidence in (1.5, -0.1, math.nan, math.inf, 1e300):
        with pytest.raises(ValueError) as raised:
            locate(bytes(4), 2, 2, confidence)
        assert raised.value.args == ("confidence must be a finite value between 0.0 and 1.0",)
    # 1 + 2^-30 rounds to 1.0 as a 32-bit float and passes.
    locate(bytes(4), 2, 2, 1)
    locate(bytes(4), 2, 2, 1 + 2**-30)
    # Confidence is checked before the template.
    with pytest.raises(ValueError, match="confidence"):
        locate(bytes(1), 2, 2, 2.0)
    with pytest.raises(TypeError, match=r"^argument 'needle_bytes': 'bytearray' object cannot be converted to 'PyBytes'$"):
        locate(bytearray(4), 2, 2, 0.5)
    with pytest.raises(TypeError, match=r"^argument 'confidence': "):
        locate(bytes(4), 2, 2, "high")


def test_a_needle_larger_than_the_region_is_not_searched(sim, rc):
    sim.fail("GetDC", 5, times=10)
    sim.fail("BitBlt", 5, times=10)
    assert rc.locate_on_screen_rust(bytes(200), 20, 10, 0.9, (0, 0, 19, 50)) is None
    assert rc.locate_all_on_screen_rust(bytes(200), 20, 10, 0.9, (0, 0, 50, 9)) == []
    assert sim.call_count("BitBlt") == 0
    with pytest.raises(OSError, match=r"^GetDC failed \(Windows error: Access is denied. \(os error 5\)\)$"):
        rc.locate_variants_on_screen_rust([(bytes(200), 20, 10)], 0.9, (0, 0, 19, 50))


def test_positions_are_made_absolute(sim, rc):
    sim.set_virtual_desktop(-1920, 0, 3840, 1080)
    grey = np.random.default_rng(8).integers(0, 256, (300, 300), dtype=np.uint8)
    paint(sim, grey, 100, 200)
    needle = cut(grey, 5, 7, 40, 33)
    assert rc.locate_on_screen_rust(needle, 40, 33, 0.9, (100, 200, 300, 300)) == (105, 207, 40, 33)
    paint(sim, grey, -1000, 20)
    assert rc.locate_on_screen_rust(needle, 40, 33, 0.9, (-1100, 0, 600, 400)) == (-995, 27, 40, 33)


def test_absolute_coordinate_overflow(sim, rc):
    # Far right of any desktop: the capture is black, so a black 1 x 1
    # needle matches at every x of the region, and x = 10 overflows.
    with pytest.raises(OverflowError) as raised:
        rc.locate_all_on_screen_rust(b"\x00", 1, 1, 0.9, (2**31 - 10, 0, 20, 1))
    assert raised.value.args == ("absolute x coordinate overflowed i32",)
    assert rc.locate_on_screen_rust(b"\x00", 1, 1, 0.9, (2**31 - 10, 0, 20, 1)) == (2**31 - 10, 0, 1, 1)
    with pytest.raises(OverflowError) as raised:
        rc.locate_all_on_screen_rust(b"\x00", 1, 1, 0.9, (0, 2**31 - 3, 1, 10))
    assert raised.value.args == ("absolute y coordinate overflowed i32",)


def test_max_results_is_clamped(sim, rc):
    # A flat screen and a 1 x 1 needle: every pixel is an exact match.
    assert len(rc.locate_all_on_screen_rust(b"\x00", 1, 1, 1.0, (0, 0, 64, 64), 0)) == 1
    many = rc.locate_all_on_screen_rust(b"\x00", 1, 1, 1.0, (0, 0, 64, 64), 1000)
    assert len(many) == 256
    assert len(set((m[0], m[1]) for m in many)) == 256


def test_equal_matches_come_top_to_bottom_then_left_to_right(sim, rc):
    icon = np.random.default_rng(3).integers(0, 256, (12, 16), dtype=np.uint8)
    for x, y in ((500, 300), (100, 300), (900, 40)):
        paint(sim, icon, x, y)
    found = rc.locate_all_on_screen_rust(icon.tobytes(), 16, 12, 0.95)
    assert [(m[0], m[1]) for m in found] == [(900, 40), (100, 300), (500, 300)]
    assert rc.locate_on_screen_rust(icon.tobytes(), 16, 12, 0.95) == (900, 40, 16, 12)


def test_variant_checks(sim, rc):
    with pytest.raises(ValueError) as raised:
        rc.locate_variants_on_screen_rust([], 0.9)
    assert raised.value.args == ("at least one reference variant is required",)
    for bad in ((bytes(4), 0, 4), (bytes(3), 2, 2)):
        with pytest.raises(ValueError) as raised:
            rc.locate_variants_on_screen_rust([(bytes(4), 2, 2), bad], 0.9)
        assert raised.value.args == ("variant 1 has invalid dimensions or a short pixel buffer",)
    with pytest.raises(OverflowError) as raised:
        rc.locate_variants_on_screen_rust([(bytes(4), 2**32, 2**32)], 0.9)
    assert raised.value.args == ("template dimensions are too large",)
    with pytest.raises(OverflowError) as raised:
        rc.locate_variants_on_screen_rust([([0, 1, 256, 3], 2, 2)], 0.9)
    assert raised.value.args == ("out of range integral type conversion attempted",)
    with pytest.raises(TypeError, match=r"^argument 'variants': .*str"):
        rc.locate_variants_on_screen_rust("abc", 0.9)
    with pytest.raises(TypeError, match=r"^argument 'variants': .*str"):
        rc.locate_variants_on_screen_rust([("abcd", 2, 2)], 0.9)
    with pytest.raises(TypeError, match=r"^argument 'variants': 'list' object cannot be converted to 'PyTuple'$"):
        rc.locate_variants_on_screen_rust([[bytes(4), 2, 2]], 0.9)
    with pytest.raises(ValueError) as raised:
        rc.locate_variants_on_screen_rust([(bytes(4), 2)], 0.9)
    assert raised.value.args == ("expected tuple of length 3, but got tuple of length 2",)


def test_variants_pick_the_best_score_and_the_lower_index_on_ties(screen, rc):
    exact = cut(screen, 700, 500, 24, 16)
    flawed = bytearray(exact)
    flawed[0] ^= 0x40
    flawed = bytes(flawed)
    larger = bytes(2000 * 2)  # wider than the screen: never found
    cases = [
        ([(flawed, 24, 16), (exact, 24, 16)], 1, 1.0),
        ([(flawed, 24, 16), (list(flawed), 24, 16)], 0, None),
        ([(larger, 2000, 2), (flawed, 24, 16), (flawed, 24, 16)], 1, None),
        ([(exact, 24, 16), (exact, 24, 16)], 0, 1.0),
    ]
    for variants, index, score in cases:
        found = rc.locate_variants_on_screen_rust(variants, 0.9)
        assert found[:4] == (700, 500, 24, 16) and found[5] == index, variants
        if score is not None:
            assert found[4] == score
    assert rc.locate_variants_on_screen_rust([(larger, 2000, 2)], 0.9) is None


def test_scores_are_32_bit_floats(sim, rc):
    paint(sim, np.full((10, 10), 100, dtype=np.uint8))
    found = rc.locate_all_on_screen_rust(bytes([110]) * 100, 10, 10, 0.9, (0, 0, 10, 10))
    # sad 1000 of norm 25500: 1 - 1000 / 25500 in single precision.
    expected = float(np.float32(1) - np.float32(1000) / np.float32(25500))
    assert found == [(0, 0, 10, 10, expected)]
    assert rc.locate_variants_on_screen_rust([(bytes([110]) * 100, 10, 10)], 0.9, (0, 0, 10, 10))[4] == expected


def test_capture_failures_raise_oserror(sim, rc):
    sim.fail("BitBlt", 5, times=2)
    with pytest.raises(OSError) as raised:
        rc.locate_on_screen_rust(bytes(4), 2, 2, 0.5, (0, 0, 10, 10))
    assert raised.value.args == ("BitBlt failed (Windows error: Access is denied. (os error 5))",)
    with pytest.raises(OSError, match="capture dimensions must be positive, got 0x10"):
        rc.locate_all_on_screen_rust(bytes(4), 2, 2, 0.5, (0, 0, 0, 10))


def test_concurrent_calls_give_the_sequential_answers(screen, rc):
    calls = []
    for i, (w, h) in enumerate(((16, 16), (32, 32), (64, 48), (20, 30))):
        x, y = 100 + 300 * i, 50 + 200 * i
        needle = cut(screen, x, y, w, h)
        calls.append((rc.locate_on_screen_rust, (needle, w, h, 0.9)))
        calls.append((rc.locate_all_on_screen_rust, (needle, w, h, 0.8, (0, 0, 1000, 1000))))
        calls.append((rc.locate_variants_on_screen_rust, ([(bytes(w * h), w, h), (needle, w, h)], 0.9)))
    expected = [f(*args) for f, args in calls]
    results = {}

    def run(worker):
        results[worker] = [f(*args) for f, args in calls[worker::2] + calls[: worker + 1]]

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for worker, got in results.items():
        assert got == expected[worker::2] + expected[: worker + 1]
