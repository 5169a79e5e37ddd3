"""Test interface of the CPU device behind the CUDA driver API, through ctypes.

The CPU device is the libcuda.so.1 that the module itself loads at run time
(it sits next to the module file); loading the same file through ctypes
gives tests the same device.
"""

import ctypes
import os

import _rust_core

LIBRARY_NAME = "libcuda.so.1"
UNKNOWN_ERROR = 999  # CUDA_ERROR_UNKNOWN


class CudaSim:
    """Thin wrapper over the CPU device's C test interface."""

    def __init__(self, lib):
        self.lib = lib
        lib.cudasim_reset.restype = None
        lib.cudasim_set_device.argtypes = [ctypes.c_int32] * 4 + [ctypes.c_uint64, ctypes.c_char_p]
        lib.cudasim_set_device.restype = None
        lib.cudasim_set_driver_ptx_version.argtypes = [ctypes.c_int32] * 2
        lib.cudasim_set_driver_ptx_version.restype = None
        lib.cudasim_fail.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint32]
        lib.cudasim_fail.restype = None
        lib.cudasim_count.argtypes = [ctypes.c_char_p]
        lib.cudasim_count.restype = ctypes.c_uint64
        lib.cudasim_process_exiting.restype = None
        lib.cudasim_set_pageable_copies_async.argtypes = [ctypes.c_int32]
        lib.cudasim_set_pageable_copies_async.restype = None
        lib.cudasim_create_foreign_context.restype = ctypes.c_uint64
        lib.cudasim_current_context.restype = ctypes.c_uint64
        lib.cudasim_set_current_context.argtypes = [ctypes.c_uint64]
        lib.cudasim_set_current_context.restype = None

    def reset(self):
        self.lib.cudasim_reset()

    def set_device(self, count=1, major=8, minor=6, memory_pools=1, total_bytes=8 << 30, name=b"CPU device"):
        self.lib.cudasim_set_device(count, major, minor, memory_pools, total_bytes, name)

    def set_driver_ptx_version(self, major, minor):
        self.lib.cudasim_set_driver_ptx_version(major, minor)

    def set_pageable_copies_async(self, on):
        """Copies to host memory return before their data lands."""
        self.lib.cudasim_set_pageable_copies_async(int(on))

    def fail(self, function, result=UNKNOWN_ERROR, skip=0, times=1):
        self.lib.cudasim_fail(function.encode(), result, skip, times)

    def count(self, what):
        return self.lib.cudasim_count(what.encode())

    def process_exiting(self):
        self.lib.cudasim_process_exiting()

    def create_foreign_context(self):
        """A context of another library, as cuCtxCreate would make one."""
        return self.lib.cudasim_create_foreign_context()

    def current_context(self):
        """The calling thread's current context (0 for none)."""
        return self.lib.cudasim_current_context()

    def set_current_context(self, context):
        self.lib.cudasim_set_current_context(context)

    def alive(self):
        """What is left on the device: none of it should outlive a call."""
        names = ("buffers_alive", "modules_alive", "contexts_retained", "buffers_reclaimed", "modules_reclaimed")
        return {name: self.count(name) for name in names}


NOTHING_ALIVE = {
    "buffers_alive": 0,
    "modules_alive": 0,
    "contexts_retained": 0,
    "buffers_reclaimed": 0,
    "modules_reclaimed": 0,
}


def library_path():
    return os.path.join(os.path.dirname(os.path.abspath(_rust_core.__file__)), LIBRARY_NAME)


CUDASIM = CudaSim(ctypes.CDLL(library_path()))
