"""Test interface of the simulated Windows desktop, through ctypes.

The simulated desktop is the shared library that the module itself loaded
(it sits next to the module file); loading the same file through ctypes gives
tests and the demo the same desktop.
"""

import ctypes
import os
import sys

import _rust_core


class SimEvent(ctypes.Structure):
    _fields_ = [
        ("call", ctypes.c_uint64),
        ("type", ctypes.c_uint32),
        ("dx", ctypes.c_int32),
        ("dy", ctypes.c_int32),
        ("mouse_data", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("vk", ctypes.c_uint16),
        ("scan", ctypes.c_uint16),
        ("time_ns", ctypes.c_uint64),
    ]

    def __repr__(self):
        return "SimEvent(" + ", ".join(f"{n}={getattr(self, n)!r}" for n, _ in self._fields_) + ")"


class SimMonitor(ctypes.Structure):
    """One monitor of a layout (struct sim_monitor)."""

    _fields_ = [
        ("left", ctypes.c_int32),
        ("top", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("work_left", ctypes.c_int32),
        ("work_top", ctypes.c_int32),
        ("work_width", ctypes.c_int32),
        ("work_height", ctypes.c_int32),
        ("dpi", ctypes.c_uint32),
        ("primary", ctypes.c_int32),
        ("name", ctypes.c_char * 32),
    ]


# Why sim_set_monitors refused a layout, by its sim_layout_error code.
LAYOUT_ERRORS = {
    1: "no monitors, more than 16, or no array",
    2: "a monitor without width or height, or reaching past 32-bit coordinates",
    3: "a work area without width or height, or not inside its monitor",
    4: "a DPI outside 48..960",
    5: "a name empty, unterminated, not printable ASCII, or used twice",
    6: "not exactly one primary monitor",
    7: "the primary monitor's top-left is not (0, 0)",
    8: "two monitors overlap",
}


class Sim:
    """Thin wrapper over the simulated desktop's C test interface."""

    def __init__(self, lib):
        self.lib = lib
        lib.sim_reset.restype = None
        lib.sim_set_virtual_desktop.argtypes = [ctypes.c_int32] * 4
        lib.sim_set_primary_size.argtypes = [ctypes.c_int32] * 2
        lib.sim_set_metric.argtypes = [ctypes.c_int32] * 2
        lib.sim_set_cursor.argtypes = [ctypes.c_int32] * 2
        if hasattr(lib, "sim_put_pixels"):
            lib.sim_put_pixels.argtypes = [ctypes.c_int32] * 4 + [ctypes.c_char_p]
        lib.sim_event_count.restype = ctypes.c_uint64
        lib.sim_get_event.argtypes = [ctypes.c_uint64, ctypes.POINTER(SimEvent)]
        lib.sim_call_count.argtypes = [ctypes.c_char_p]
        lib.sim_call_count.restype = ctypes.c_uint64
        lib.sim_fail.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int64]
        lib.sim_gdi_objects_alive.restype = ctypes.c_uint64
        lib.sim_gdi_misuse_count.restype = ctypes.c_uint64
        lib.sim_set_monitors.argtypes = [ctypes.c_uint32, ctypes.POINTER(SimMonitor)]
        lib.sim_set_monitors.restype = ctypes.c_int

    def reset(self):
        self.lib.sim_reset()

    def set_virtual_desktop(self, left, top, width, height):
        self.lib.sim_set_virtual_desktop(left, top, width, height)

    def set_primary_size(self, width, height):
        self.lib.sim_set_primary_size(width, height)

    def set_metric(self, index, value):
        self.lib.sim_set_metric(index, value)

    def set_monitors(self, monitors):
        """Replaces the monitors, given in enumeration order as dicts:
        rect=(left, top, width, height) in virtual-desktop pixels; optional
        work (the work area, default the rect), dpi (default 96), primary
        (default False) and name (default \\\\.\\DISPLAY{n}, n counted from 1).
        The virtual desktop becomes their bounding box, its screen black.
        Raises ValueError, and changes nothing, for a layout the simulated
        desktop refuses (see LAYOUT_ERRORS)."""
        array = (SimMonitor * len(monitors))()
        for number, (slot, monitor) in enumerate(zip(array, monitors), start=1):
            unknown = set(monitor) - {"rect", "work", "dpi", "primary", "name"}
            if unknown:
                raise TypeError(f"unknown monitor keys: {sorted(unknown)}")
            slot.left, slot.top, slot.width, slot.height = monitor["rect"]
            slot.work_left, slot.work_top, slot.work_width, slot.work_height = monitor.get("work", monitor["rect"])
            slot.dpi = monitor.get("dpi", 96)
            slot.primary = 1 if monitor.get("primary", False) else 0
            # UTF-8, so that the simulated desktop itself refuses what is not ASCII.
            slot.name = monitor.get("name", f"\\\\.\\DISPLAY{number}").encode()
        code = self.lib.sim_set_monitors(len(monitors), array)
        if code != 0:
            raise ValueError(f"monitor layout refused: {LAYOUT_ERRORS.get(code, code)}")

    def set_cursor(self, x, y):
        self.lib.sim_set_cursor(x, y)

    def put_pixels(self, left, top, width, height, bgra):
        assert len(bgra) == width * height * 4
        self.lib.sim_put_pixels(left, top, width, height, bytes(bgra))

    def events(self):
        out = []
        for i in range(self.lib.sim_event_count()):
            event = SimEvent()
            assert self.lib.sim_get_event(i, ctypes.byref(event)) == 0
            out.append(event)
        return out

    def call_count(self, function):
        return self.lib.sim_call_count(function.encode())

    def fail(self, function, error_code, skip=0, times=1, value=0):
        self.lib.sim_fail(function.encode(), error_code, skip, times, value)

    def gdi_objects_alive(self):
        """Device contexts and bitmaps created and not yet released."""
        return self.lib.sim_gdi_objects_alive()

    def gdi_misuse_count(self):
        """GDI calls made with a dead or wrong handle since reset."""
        return self.lib.sim_gdi_misuse_count()


def _sim_library_path():
    folder = os.path.dirname(os.path.abspath(_rust_core.__file__))
    name = "libwin32sim.so" if sys.platform != "darwin" else "libwin32sim.dylib"
    return os.path.join(folder, name)


_SIM = Sim(ctypes.CDLL(_sim_library_path()))

SIM = _SIM
