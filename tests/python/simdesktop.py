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

    def reset(self):
        self.lib.sim_reset()

    def set_virtual_desktop(self, left, top, width, height):
        self.lib.sim_set_virtual_desktop(left, top, width, height)

    def set_primary_size(self, width, height):
        self.lib.sim_set_primary_size(width, height)

    def set_metric(self, index, value):
        self.lib.sim_set_metric(index, value)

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
