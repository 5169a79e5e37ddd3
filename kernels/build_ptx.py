"""Compiles the six kernels into the PTX text the module carries.

    python3 kernels/build_ptx.py [output] [--nvrtc LIBNVRTC]

output defaults to kernels/tln_kernels.ptx. LIBNVRTC is the NVRTC library of
the pinned nvidia-cuda-nvrtc-cu11 wheel (kernels/requirements-cuda11.txt);
by default the one scripts/checks/25-ptx.sh installs under
.venv/ptx-tools/cuda11. Virtual architecture compute_50, flush-to-zero,
fused multiply-add and approximate division and square root: the one text
then loads on every device from compute capability 5.0 under every driver
that accepts its PTX ISA version (7.8 from CUDA 11.8's NVRTC).

The kernel sources are handed to NVRTC from memory, by the names they
include each other by, so the text does not depend on where the checkout
lies. Needs nothing but the standard library.
"""

import argparse
import ctypes
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
MAIN = "tln_kernels.cu"
OPTIONS = [
    "--gpu-architecture=compute_50",
    "--ftz=true",
    "--fmad=true",
    "--prec-div=false",
    "--prec-sqrt=false",
]


class NvrtcError(Exception):
    pass


def load(path):
    nvrtc = ctypes.CDLL(str(path))
    nvrtc.nvrtcGetErrorString.restype = ctypes.c_char_p
    nvrtc.nvrtcGetErrorString.argtypes = [ctypes.c_int]
    nvrtc.nvrtcVersion.argtypes = [ctypes.POINTER(ctypes.c_int)] * 2
    nvrtc.nvrtcCreateProgram.argtypes = [
        ctypes.POINTER(ctypes.c_void_p),
        ctypes.c_char_p,
        ctypes.c_char_p,
        ctypes.c_int,
        ctypes.POINTER(ctypes.c_char_p),
        ctypes.POINTER(ctypes.c_char_p),
    ]
    nvrtc.nvrtcCompileProgram.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    nvrtc.nvrtcGetProgramLogSize.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
    nvrtc.nvrtcGetProgramLog.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    nvrtc.nvrtcGetPTXSize.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
    nvrtc.nvrtcGetPTX.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    nvrtc.nvrtcDestroyProgram.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    return nvrtc


def check(nvrtc, result, call):
    if result != 0:
        raise NvrtcError(f"{call} failed: {nvrtc.nvrtcGetErrorString(result).decode()}")


def strings(values):
    array = (ctypes.c_char_p * len(values))()
    array[:] = [value.encode() for value in values]
    return array


def compile_ptx(nvrtc):
    """The PTX text of kernels/tln_kernels.cu and its build log."""
    headers = sorted(path.name for path in HERE.iterdir() if path.suffix in (".cu", ".h") and path.name != MAIN)
    sources = [(HERE / name).read_text(encoding="utf-8") for name in headers]
    program = ctypes.c_void_p()
    check(
        nvrtc,
        nvrtc.nvrtcCreateProgram(
            ctypes.byref(program),
            (HERE / MAIN).read_bytes(),
            MAIN.encode(),
            len(headers),
            strings(sources),
            strings(headers),
        ),
        "nvrtcCreateProgram",
    )
    try:
        compiled = nvrtc.nvrtcCompileProgram(program, len(OPTIONS), strings(OPTIONS))
        size = ctypes.c_size_t()
        check(nvrtc, nvrtc.nvrtcGetProgramLogSize(program, ctypes.byref(size)), "nvrtcGetProgramLogSize")
        log = ctypes.create_string_buffer(size.value)
        check(nvrtc, nvrtc.nvrtcGetProgramLog(program, log), "nvrtcGetProgramLog")
        log = log.value.decode(errors="replace").strip()
        if compiled != 0:
            raise NvrtcError(f"nvrtcCompileProgram failed: {nvrtc.nvrtcGetErrorString(compiled).decode()}\n{log}")
        check(nvrtc, nvrtc.nvrtcGetPTXSize(program, ctypes.byref(size)), "nvrtcGetPTXSize")
        ptx = ctypes.create_string_buffer(size.value)
        check(nvrtc, nvrtc.nvrtcGetPTX(program, ptx), "nvrtcGetPTX")
        return ptx.value.decode("ascii"), log
    finally:
        nvrtc.nvrtcDestroyProgram(ctypes.byref(program))


def default_nvrtc():
    tools = HERE.parent / ".venv" / "ptx-tools" / "cuda11"
    found = sorted(path for path in tools.rglob("libnvrtc.so.*") if "builtins" not in path.name)
    return found[0] if found else tools / "nvidia" / "cuda_nvrtc" / "lib" / "libnvrtc.so"


def main():
    parser = argparse.ArgumentParser(description="Compiles kernels/tln_kernels.cu to PTX with NVRTC.")
    parser.add_argument("output", nargs="?", type=pathlib.Path, default=HERE / "tln_kernels.ptx")
    parser.add_argument("--nvrtc", type=pathlib.Path, default=None, help="path of libnvrtc.so")
    arguments = parser.parse_args()
    library = arguments.nvrtc or default_nvrtc()
    try:
        nvrtc = load(library)
        major, minor = ctypes.c_int(), ctypes.c_int()
        check(nvrtc, nvrtc.nvrtcVersion(ctypes.byref(major), ctypes.byref(minor)), "nvrtcVersion")
        text, log = compile_ptx(nvrtc)
    except (OSError, NvrtcError) as error:
        print(f"build_ptx: {error}", file=sys.stderr)
        return 1
    if log:
        print(log, file=sys.stderr)
    arguments.output.write_bytes(text.encode("ascii"))
    print(f"build_ptx: NVRTC {major.value}.{minor.value}, {' '.join(OPTIONS)}: {arguments.output} ({len(text)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
