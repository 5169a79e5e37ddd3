"""get_monitors on the simulated desktop: the layout it was given, primary
first; the layouts its test interface refuses; failing calls."""

import pytest

import _rust_core as rc

SM_CXSCREEN, SM_CYSCREEN = 0, 1
SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN, SM_CMONITORS = 76, 77, 78, 79, 80

# Listed in enumeration order: the primary is not first. A 150 % monitor left
# of the primary one and lower, touching it; a 175 % one above it, right-aligned.
LAYOUT = [
    dict(rect=(-2880, 200, 2880, 1620), work=(-2880, 200, 2880, 1572), dpi=144, name="\\\\.\\DISPLAY2"),
    dict(rect=(0, 0, 2560, 1440), work=(0, 0, 2560, 1392), dpi=120, primary=True, name="\\\\.\\DISPLAY1"),
    dict(rect=(560, -1200, 2000, 1200), dpi=168, name="\\\\.\\DISPLAY3"),
]
PRIMARY = ((0, 0, 2560, 1440), (0, 0, 2560, 1392), 120, 1.25, True, "\\\\.\\DISPLAY1")
LEFT = ((-2880, 200, 2880, 1620), (-2880, 200, 2880, 1572), 144, 1.5, False, "\\\\.\\DISPLAY2")
ABOVE = ((560, -1200, 2000, 1200), (560, -1200, 2000, 1200), 168, 1.75, False, "\\\\.\\DISPLAY3")
DEFAULT = [((0, 0, 1920, 1080), (0, 0, 1920, 1080), 96, 1.0, True, "\\\\.\\DISPLAY1")]


def desktop_metrics():
    indices = [SM_CXSCREEN, SM_CYSCREEN, SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN,
               SM_CMONITORS]
    return [rc.get_system_metrics(i) for i in indices]


def test_the_default_desktop_is_one_monitor_on_the_primary_display(sim):
    monitors = rc.get_monitors()
    assert monitors == DEFAULT
    rect, work, dpi, scale, primary, name = monitors[0]
    assert (type(dpi), type(scale), type(primary), type(name)) == (int, float, bool, str)
    # Without a layout, the one monitor follows the primary display.
    sim.set_virtual_desktop(-1366, -300, 3286, 1380)
    sim.set_primary_size(1366, 768)
    assert rc.get_monitors() == [((0, 0, 1366, 768), (0, 0, 1366, 768), 96, 1.0, True, "\\\\.\\DISPLAY1")]


def test_reports_the_layout_primary_first_then_in_enumeration_order(sim):
    sim.set_monitors(LAYOUT)
    assert rc.get_monitors() == [PRIMARY, LEFT, ABOVE]
    # The virtual desktop is the bounding box; the primary display, the primary monitor.
    assert desktop_metrics() == [2560, 1440, -2880, -1200, 5440, 3020, 3]
    # Capture and input address the whole box: a pixel of the left monitor
    # comes back, and the cursor lands on it.
    sim.put_pixels(-2880, 1819, 1, 1, b"\x01\x02\x03\x04")
    assert rc.capture_screen_gdi((-2880, 1819, 1, 1)) == b"\x01\x02\x03\x04"
    rc.set_cursor_pos(-2880, 1819)
    assert rc.get_cursor_pos() == (-2880, 1819)


def test_a_new_virtual_desktop_drops_the_layout(sim):
    sim.set_monitors(LAYOUT)
    sim.set_virtual_desktop(0, 0, 1920, 1080)
    assert rc.get_monitors() == [((0, 0, 2560, 1440), (0, 0, 2560, 1440), 96, 1.0, True, "\\\\.\\DISPLAY1")]
    assert rc.get_system_metrics(SM_CMONITORS) == 1


def test_the_limits_of_an_accepted_layout(sim):
    """16 monitors in a row, touching, DPI at both ends of the range, a name of 31 characters."""
    layout = [dict(rect=(100 * i, 0, 100, 50), dpi=48 if i % 2 else 960, primary=i == 0) for i in range(16)]
    layout[5]["name"] = "N" * 31
    sim.set_monitors(layout)
    monitors = rc.get_monitors()
    assert [m[0][0] for m in monitors] == [100 * i for i in range(16)]
    assert [m[2] for m in monitors[:2]] == [960, 48]
    assert [m[3] for m in monitors[:2]] == [10.0, 0.5]
    assert monitors[5][5] == "N" * 31


def primary(**changes):
    return dict(dict(rect=(0, 0, 1920, 1080), primary=True), **changes)


def beside(**changes):
    return dict(dict(rect=(1920, 0, 1280, 1024), name="\\\\.\\DISPLAY2"), **changes)


@pytest.mark.parametrize(
    "layout, reason",
    [
        ([], "no monitors, more than 16, or no array"),
        ([primary()] + [beside(rect=(1920 + 10 * i, 0, 10, 10), name=f"M{i}") for i in range(16)],
         "no monitors, more than 16, or no array"),
        ([primary(rect=(0, 0, 0, 1080))], "a monitor without width or height"),
        ([primary(), beside(rect=(1920, 0, 1280, -1))], "a monitor without width or height"),
        ([primary(), beside(rect=(2**31 - 100, 0, 200, 10))], "reaching past 32-bit coordinates"),
        ([primary(work=(0, 0, 1921, 1080))], "not inside its monitor"),
        ([primary(), beside(work=(1919, 0, 100, 100))], "not inside its monitor"),
        ([primary(work=(0, 40, 1920, 0))], "a work area without width or height"),
        ([primary(dpi=47)], "a DPI outside 48..960"),
        ([primary(dpi=961)], "a DPI outside 48..960"),
        ([primary(name="")], "a name empty"),
        ([primary(name="DISPLAY\u00e9")], "not printable ASCII"),
        ([primary(name="D" * 32)], "unterminated"),
        ([primary(name="\\\\.\\DISPLAY1"), beside(name="\\\\.\\display1")], "used twice"),
        ([primary(primary=False), beside()], "not exactly one primary monitor"),
        ([primary(), beside(primary=True)], "not exactly one primary monitor"),
        ([primary(rect=(10, 0, 1920, 1080), work=(10, 0, 1920, 1080))], "top-left is not (0, 0)"),
        ([primary(), beside(rect=(1919, 1079, 100, 100))], "two monitors overlap"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_a_refused_layout_raises_and_changes_nothing(sim, layout, reason):
    sim.set_monitors(LAYOUT)
    sim.put_pixels(0, 0, 1, 1, b"\x09\x08\x07\x06")
    before = rc.get_monitors(), desktop_metrics()
    with pytest.raises(ValueError) as caught:
        sim.set_monitors(layout)
    assert reason in str(caught.value)
    assert (rc.get_monitors(), desktop_metrics()) == before
    assert rc.capture_screen_gdi((0, 0, 1, 1)) == b"\x09\x08\x07\x06"


@pytest.mark.parametrize(
    "function, code, message",
    [
        ("EnumDisplayMonitors", 5, "EnumDisplayMonitors failed (Windows error: Access is denied. (os error 5))"),
        ("GetMonitorInfoW", 1461, "GetMonitorInfoW failed (Windows error: Invalid monitor handle. (os error 1461))"),
    ],
)
def test_failing_calls_raise_os_error(sim, function, code, message):
    sim.set_monitors(LAYOUT)
    sim.fail(function, code, skip=1 if function == "GetMonitorInfoW" else 0)
    with pytest.raises(OSError) as caught:
        rc.get_monitors()
    assert type(caught.value) is OSError
    assert caught.value.args == (message,)
    assert rc.get_monitors() == [PRIMARY, LEFT, ABOVE]


def test_without_a_monitor_dpi_the_system_dpi_stands_in(sim):
    sim.set_monitors(LAYOUT)
    sim.fail("GetDpiForMonitor", 0x80070057, skip=0, times=1)  # the left monitor's (enumerated first)
    alive = sim.gdi_objects_alive()
    monitors = rc.get_monitors()
    # The system DPI is the primary monitor's.
    assert [(m[2], m[3]) for m in monitors] == [(120, 1.25), (120, 1.25), (168, 1.75)]
    assert sim.call_count("GetDeviceCaps") == 1
    assert sim.gdi_objects_alive() == alive  # the screen DC was released
