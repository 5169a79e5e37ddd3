"""Desktop metrics, absolute coordinates and the input primitives, observed
on the events the simulated desktop recorded."""

import threading

import pytest

import _rust_core as rc
from cases import table

MOVE_ABSOLUTE = 0xC001  # MOVE | VIRTUALDESK | ABSOLUTE


def mouse(events):
    return [(e.type, e.dx, e.dy, e.mouse_data, e.flags) for e in events]


def keys(events):
    return [(e.type, e.vk, e.scan, e.flags) for e in events]


@pytest.mark.parametrize(
    "pixel, origin, extent, expected", table("absolute_coordinates.inc", "COORDINATE_CASE")
)
def test_set_cursor_pos_maps_pixels_onto_the_virtual_desktop(sim, pixel, origin, extent, expected):
    sim.set_virtual_desktop(origin, 0, extent, 1080)
    rc.set_cursor_pos(pixel, 0)
    assert mouse(sim.events()) == [(0, expected, 0, 0, MOVE_ABSOLUTE)]


@pytest.mark.parametrize("left, top, width, height", [(0, 0, 1920, 1080), (-1280, -200, 3200, 1280)])
def test_cursor_lands_on_every_pixel_of_a_row_and_a_column(sim, left, top, width, height):
    sim.set_virtual_desktop(left, top, width, height)
    for x in range(left, left + width):
        rc.set_cursor_pos(x, top)
        assert rc.get_cursor_pos() == (x, top)
    for y in range(top, top + height):
        rc.set_cursor_pos(left + width - 1, y)
        assert rc.get_cursor_pos() == (left + width - 1, y)


def test_metrics_are_read_per_call(sim):
    rc.set_cursor_pos(1919, 0)
    sim.set_virtual_desktop(0, 0, 3840, 1080)
    rc.set_cursor_pos(1919, 0)
    assert [e.dx for e in sim.events()] == [65535, 32751]


def test_send_mouse_event_carries_buttons_wheel_and_absolute_position(sim):
    rc.send_mouse_event(0x800, 960, 540, -120)
    rc.send_mouse_event(0, 0, 0, 0)
    rc.send_mouse_event(0x3, 1919, 1079, 0)
    rc.send_mouse_event(0x8000, 5, 5, 2**31 - 1)
    assert mouse(sim.events()) == [
        (0, 32768, 32768, 0xFFFFFF88, 0xC800),
        (0, 0, 0, 0, 0xC000),
        (0, 65535, 65535, 0, 0xC003),
        (0, 171, 304, 0x7FFFFFFF, 0xC000),
    ]
    assert rc.get_cursor_pos() == (1919, 1079)  # the event without MOVE did not move it


@pytest.mark.parametrize(
    "vk, scan, flags, expected_scan, expected_flags", table("key_events.inc", "KEYSTROKE_CASE")
)
def test_send_keyboard_event_sends_scan_codes(sim, vk, scan, flags, expected_scan, expected_flags):
    rc.send_keyboard_event(vk, scan, flags)
    assert keys(sim.events()) == [(1, 0, expected_scan, expected_flags)]


def test_a_given_scan_code_skips_the_key_map(sim):
    rc.send_keyboard_event(0x41, 0x1E, 0)
    assert sim.call_count("MapVirtualKeyA") == 0
    rc.send_keyboard_event(0x41, 0, 0)
    assert sim.call_count("MapVirtualKeyA") == 1


def test_virtual_key_without_scan_code_sends_nothing(sim):
    with pytest.raises(OSError) as caught:
        rc.send_keyboard_event(0x01, 0, 0)
    assert caught.value.args == ("virtual key 0x01 has no scan-code mapping",)
    assert caught.value.errno is None
    assert sim.call_count("SendInput") == 0


def test_scan_code_is_one_byte(sim):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        rc.send_keyboard_event(65, 256, 0)
    assert sim.events() == []


def test_move_rel_sends_pixels_without_reading_metrics(sim):
    sim.set_virtual_desktop(0, 0, 0, 0)  # would make any absolute move fail
    rc.move_rel(-7, 12)
    assert mouse(sim.events()) == [(0, -7, 12, 0, 0x1)]
    assert sim.call_count("GetSystemMetrics") == 0


@pytest.mark.parametrize(
    "call",
    [lambda: rc.set_cursor_pos(1, 1), lambda: rc.send_mouse_event(1, 1, 1, 0)],
    ids=["set_cursor_pos", "send_mouse_event"],
)
def test_invalid_desktop_metrics_fail_before_sending(sim, call):
    sim.set_virtual_desktop(-3, 4, 0, 0)
    with pytest.raises(OSError) as caught:
        call()
    assert caught.value.args == ("invalid virtual desktop metrics: left=-3, top=4, width=0, height=0",)
    assert sim.call_count("SendInput") == 0
    sim.set_virtual_desktop(0, 0, 1920, -1)
    with pytest.raises(OSError, match="width=1920, height=-1$"):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: rc.set_cursor_pos(1, 1),
        lambda: rc.send_mouse_event(0x2, 1, 1, 0),
        lambda: rc.send_keyboard_event(0x41, 0, 0),
        lambda: rc.move_rel(1, 1),
    ],
    ids=["set_cursor_pos", "send_mouse_event", "send_keyboard_event", "move_rel"],
)
def test_refused_input_raises_with_the_windows_error(sim, call):
    sim.fail("SendInput", 5)
    with pytest.raises(OSError) as caught:
        call()
    assert caught.value.args == ("SendInput inserted 0 of 1 events (Windows error: Access is denied. (os error 5))",)
    assert caught.value.errno is None
    sim.fail("SendInput", 0)
    with pytest.raises(OSError, match=r"^SendInput inserted 0 of 1 events \(Windows error: The operation "
                       r"completed successfully\. \(os error 0\)\)$"):
        call()
    sim.fail("SendInput", 4242)
    with pytest.raises(OSError, match=r"OS Error 4242 \(FormatMessageW\(\) returned error 317\) \(os error 4242\)\)$"):
        call()


def test_cursor_queries(sim):
    sim.set_cursor(-5, 17)
    assert rc.get_cursor_pos() == (-5, 17)
    sim.fail("GetCursorPos", 1400)
    with pytest.raises(OSError) as caught:
        rc.get_cursor_pos()
    assert caught.value.args == ("GetCursorPos failed (Windows error: Invalid window handle. (os error 1400))",)


def test_system_metrics_and_swapped_buttons(sim):
    assert rc.get_system_metrics(0) == 1920
    assert rc.get_system_metrics(79) == 1080
    assert rc.get_system_metrics(-1) == 0
    assert rc.get_system_metrics(12345) == 0
    sim.set_metric(43, 5)
    assert rc.get_system_metrics(43) == 5
    assert rc.mouse_is_swapped() is False
    sim.set_metric(23, 1)
    assert rc.mouse_is_swapped() is True


@pytest.mark.parametrize("char, expected", table("key_scans.inc", "KEY_SCAN_CASE"))
def test_vk_key_scan_a(char, expected):
    assert rc.vk_key_scan_a(char) == expected


def test_dpi_awareness_falls_back_and_never_raises(sim):
    assert rc.set_process_dpi_aware() is True
    assert sim.call_count("SetProcessDPIAware") == 0
    sim.reset()
    sim.fail("SetProcessDpiAwarenessContext", 5)
    assert rc.set_process_dpi_aware() is True
    assert sim.call_count("SetProcessDPIAware") == 1
    sim.reset()
    sim.fail("SetProcessDpiAwarenessContext", 5)
    sim.fail("SetProcessDPIAware", 5)
    assert rc.set_process_dpi_aware() is False


def test_threads_send_at_the_same_time_without_losing_events(sim):
    per_thread = 300

    def worker(index):
        for i in range(per_thread):
            if index % 2:
                rc.move_rel(index, i)
            else:
                rc.set_cursor_pos(i, index)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    events = sim.events()
    assert len(events) == 4 * per_thread
    assert sorted(e.call for e in events) == list(range(1, 4 * per_thread + 1))
