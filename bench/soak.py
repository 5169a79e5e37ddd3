"""Soak: many mixed calls of every function, successes and injected
failures, while the process's resources are sampled. Every figure must stay
flat once the caches have warmed up: a leak of memory, Python objects, GDI
objects or kernel handles shows as a line that climbs.

Run by hand against the module installed in .venv (not timed, not in CI):

    .venv/bin/python bench/soak.py --calls 100000

Exit status 1 if a figure grew after warm-up beyond its tolerance.
"""

import argparse
import ctypes
import gc
import importlib.util
import os
import pathlib
import random
import sys
import tempfile
import threading
import time
import tracemalloc

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import _rust_core as rc  # noqa: E402
from simdesktop import SIM  # noqa: E402

_writer_spec = importlib.util.spec_from_file_location("tln_writer", HERE.parent / "tools" / "tln_writer.py")
tln = importlib.util.module_from_spec(_writer_spec)
_writer_spec.loader.exec_module(tln)

SIM.lib.sim_kernel_handles_open.restype = ctypes.c_uint64
WIDTH, HEIGHT = 320, 240
PAGE = os.sysconf("SC_PAGE_SIZE")


def cuda_buffers_alive():
    """Live buffers of the CPU device behind the CUDA driver API, once the
    module loads it (None until then)."""
    folder = pathlib.Path(rc.__file__).parent
    for candidate in folder.glob("libcuda*.so*"):
        lib = ctypes.CDLL(str(candidate))
        if hasattr(lib, "cudasim_count"):
            lib.cudasim_count.restype = ctypes.c_uint64
            lib.cudasim_count.argtypes = [ctypes.c_char_p]
            return lambda: lib.cudasim_count(b"buffers_alive")
    return None


def reset_desktop(rng):
    SIM.reset()
    SIM.set_virtual_desktop(0, 0, WIDTH, HEIGHT)
    SIM.set_primary_size(WIDTH, HEIGHT)


class Calls:
    """One entry per kind of call: (name, function doing one call). Each
    function may arm a failure first; the exceptions it expects are caught by
    the driver loop."""

    def __init__(self, folder, rng):
        self.rng = rng
        self.model = str(folder / "model.tln")
        tln.write_tinylocate_model(self.model, seed=1, stem_channels=8, feature_channels=16)
        self.broken = str(folder / "broken.tln")
        pathlib.Path(self.broken).write_bytes(b"TLN1\x01\x00\x00\x00" + b"\xff" * 20)
        needle = bytes(rng.randrange(256) for _ in range(16 * 12))
        self.needle = needle
        # The needle drawn on the screen at (40, 30), its grey value in all three channels.
        self.screen = bytearray(WIDTH * HEIGHT * 4)
        for y in range(12):
            for x in range(16):
                i = ((30 + y) * WIDTH + 40 + x) * 4
                v = needle[y * 16 + x]
                self.screen[i:i + 4] = bytes((v, v, v, 255))
        self.entries = self._entries()

    def paint(self):
        SIM.put_pixels(0, 0, WIDTH, HEIGHT, self.screen)

    def _entries(self):
        r = self.rng
        fail = SIM.fail
        needle = self.needle
        variants = [(needle, 16, 12), (list(needle[:16]), 4, 4)]
        entries = [
            ("tinylocate_gpu_info", lambda: rc.tinylocate_gpu_info()),
            ("tinylocate_gpu_self_test", lambda: rc.tinylocate_gpu_self_test()),
            ("tinylocate_model_info", lambda: rc.tinylocate_model_info(r.choice([self.model, self.broken, "/nonexistent.tln"]))),
            ("tinylocate_infer", lambda: rc.tinylocate_infer(self.model, b"\0" * 12, 2, 2, b"\0" * 48, 4, 4)),
            ("tinylocate_infer_all", lambda: rc.tinylocate_infer_all(self.model, b"\0" * 12, 2, 2, b"\0" * 48, 4, 4, 0.5)),
            ("set_process_dpi_aware", lambda: rc.set_process_dpi_aware()),
            ("get_cursor_pos", lambda: (r.random() < 0.3 and fail("GetCursorPos", 5)) or rc.get_cursor_pos()),
            ("get_system_metrics", lambda: rc.get_system_metrics(r.randrange(100))),
            ("set_cursor_pos", lambda: (r.random() < 0.3 and fail("GetSystemMetrics", 0, 0, 4))
             or rc.set_cursor_pos(r.randrange(WIDTH), r.randrange(HEIGHT))),
            ("send_mouse_event", lambda: (r.random() < 0.3 and fail("SendInput", 5, 0, 1, 0))
             or rc.send_mouse_event(0x8001, r.randrange(WIDTH), r.randrange(HEIGHT), 0)),
            ("send_keyboard_event", lambda: rc.send_keyboard_event(r.choice([0x41, 0x0D, 0x00]), 0, r.choice([0, 2]))),
            ("vk_key_scan_a", lambda: rc.vk_key_scan_a(r.randrange(256))),
            ("mouse_is_swapped", lambda: rc.mouse_is_swapped()),
            ("move_rel", lambda: (r.random() < 0.3 and fail("SendInput", 5, 0, 1, 0)) or rc.move_rel(r.randint(-5, 5), 1)),
            ("time_begin_period", lambda: rc.time_begin_period(r.choice([0, 1, 2**32 - 1]))),
            ("time_end_period", lambda: rc.time_end_period(r.choice([0, 1, 2**32 - 1]))),
            ("send_inputs", lambda: (r.random() < 0.3 and fail("SendInput", 5, 0, 1, r.randrange(3)))
             or rc.send_inputs([(0, 5, 5, 0, 1), (1, 0x41, 0, 0), (1, 0x41, 0, 2), (0, 9, 9, 120, 0x800)])),
            ("move_to_smooth", lambda: (r.random() < 0.3 and fail(r.choice(["CreateWaitableTimerExW", "SendInput"]), 5, 1))
             or rc.move_to_smooth(r.randrange(WIDTH), r.randrange(HEIGHT), r.choice([0.0, 0.0002]), r.choice([0, 2]))),
            ("capture_screen_gdi", lambda: (r.random() < 0.3 and fail(r.choice(["CreateDIBSection", "BitBlt", "GetDC", "CreateCompatibleDC"]), 8))
             or rc.capture_screen_gdi(r.choice([None, (0, 0, 64, 48), (10, 10, r.randint(1, 200), 7), (0, 0, 0, 5)]))),
            ("capture_screen_gdi on a new thread", self.capture_on_a_thread),
            ("start_failsafe_hook", lambda: rc.start_failsafe_hook()),
            ("check_failsafe_triggered", lambda: rc.check_failsafe_triggered()),
            ("reset_failsafe_triggered", lambda: rc.reset_failsafe_triggered()),
            ("locate_on_screen_rust", lambda: (r.random() < 0.2 and fail("BitBlt", 8))
             or rc.locate_on_screen_rust(needle, 16, 12, r.choice([0.9, 1.5]), (0, 0, 96, 64))),
            ("locate_all_on_screen_rust", lambda: rc.locate_all_on_screen_rust(needle, 16, 12, 0.8, (32, 20, 64, 48), 4)),
            ("locate_variants_on_screen_rust", lambda: rc.locate_variants_on_screen_rust(r.choice([variants, []]), 0.9, (24, 16, 64, 48))),
            ("locate_scaled_on_screen_rust", lambda: (r.random() < 0.2 and fail("BitBlt", 8))
             or rc.locate_scaled_on_screen_rust(needle, 16, 12, r.choice([0.8, 1.5]), (0, 0, 96, 64),
                                                r.choice([0.5, 1.0]), r.choice([2.0, 0.1]))),
            ("locate_all_scaled_on_screen_rust", lambda: rc.locate_all_scaled_on_screen_rust(
                needle, 16, 12, 0.7, (32, 20, 64, 48), 0.8, 1.5, r.random() < 0.5, 4)),
            ("get_monitors", lambda: (r.random() < 0.2 and fail("GetMonitorInfoW", 5)) or rc.get_monitors()),
            ("locate_any_scaled_on_screen_rust", lambda: (r.random() < 0.2 and fail("BitBlt", 8))
             or rc.locate_any_scaled_on_screen_rust([(needle, 16, 12), (needle[::-1], 16, 12)], 0.7, (0, 0, 96, 64),
                                                    needle_scale=r.choice([None, 1.0]))),
            ("wait_on_screen_rust", lambda: (r.random() < 0.2 and fail("BitBlt", 8))
             or rc.wait_on_screen_rust([(needle, 16, 12)], 0.7, r.choice([0.0, 0.002]), (0, 0, 96, 64),
                                       r.random() < 0.5, interval=0.001)),
            ("wait_vanish_on_screen_rust", lambda: rc.wait_vanish_on_screen_rust(
                needle, 16, 12, 0.7, r.choice([0.0, 0.002]), (0, 0, 96, 64), interval=0.001)),
            ("wait_screen_still_rust", lambda: rc.wait_screen_still_rust((0, 0, 64, 48), 0.001, 0.003, 0.001)),
            ("argument refusals", lambda: r.choice([
                lambda: rc.move_rel(1.5, 0), lambda: rc.send_inputs("abc"), lambda: rc.capture_screen_gdi((0, 0, 1)),
                lambda: rc.locate_on_screen_rust(bytearray(4), 2, 2, 0.5), lambda: rc.vk_key_scan_a(256),
            ])()),
            ("internal fault", lambda: fail("internal_fault", 0, 0, 1, 1) or rc.get_cursor_pos()),
        ]
        return entries

    @staticmethod
    def capture_on_a_thread():
        # A thread's capture surface and GDI objects must go with the thread.
        # A failure armed for an earlier call may hit this capture.
        def capture():
            try:
                rc.capture_screen_gdi((0, 0, 32, 32))
            except OSError:
                pass

        worker = threading.Thread(target=capture)
        worker.start()
        worker.join()


def traced_bytes():
    """Memory that Python code allocated and still holds, leaving out this
    script's own records of the samples."""
    own = tracemalloc.Filter(False, __file__)
    return sum(stat.size for stat in tracemalloc.take_snapshot().filter_traces([own]).statistics("filename"))


def sample(count, buffers, rows):
    gc.collect()
    # References that the earlier samples hold: the list's to each record,
    # each record's to its keys and values.
    held = sum(1 + 2 * len(row) for row in rows)
    row = {
        "calls": count,
        "rss_kb": int(open("/proc/self/statm").read().split()[1]) * PAGE // 1024,
        "gc_objects": len(gc.get_objects()),
        "traced_kb": traced_bytes() // 1024,
        "gdi_objects": SIM.gdi_objects_alive(),
        "kernel_handles": SIM.lib.sim_kernel_handles_open(),
    }
    if hasattr(sys, "gettotalrefcount"):
        row["total_refs"] = sys.gettotalrefcount() - held
    if buffers is not None:
        row["cuda_buffers"] = buffers()
    return row


# How much a figure may rise above its value at the end of the warm-up.
# Python objects and traced memory move a little with dict and free-list
# resizing; the native counts must not move at all.
TOLERANCE = {"rss_kb": 2048, "gc_objects": 100, "traced_kb": 64, "total_refs": 1000,
             "gdi_objects": 0, "kernel_handles": 0, "cuda_buffers": 0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--samples", type=int, default=50)
    parser.add_argument("--warmup", type=float, default=0.1, help="share of the calls before the baseline")
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()

    rng = random.Random(options.seed)
    tracemalloc.start()
    buffers = cuda_buffers_alive()
    outcomes = {}
    with tempfile.TemporaryDirectory() as folder:
        calls = Calls(pathlib.Path(folder), rng)
        reset_desktop(rng)
        calls.paint()
        every = max(1, options.calls // options.samples)
        rows = []
        started = time.monotonic()
        # Each injected internal fault writes its report to standard error.
        saved_stderr = os.dup(2)
        quiet = os.open(os.devnull, os.O_WRONLY)
        os.dup2(quiet, 2)
        for count in range(1, options.calls + 1):
            if count % 1000 == 0:
                # The simulated desktop keeps every event it received: start a
                # new log now and then so that its growth does not count.
                reset_desktop(rng)
                calls.paint()
            name, call = rng.choice(calls.entries)
            try:
                call()
                outcome = "returned"
            except BaseException as error:  # InternalFault too
                if isinstance(error, KeyboardInterrupt):
                    raise
                outcome = type(error).__name__
            outcomes.setdefault(name, {}).setdefault(outcome, 0)
            outcomes[name][outcome] += 1
            if count % every == 0:
                rows.append(sample(count, buffers, rows))
        elapsed = time.monotonic() - started
        os.dup2(saved_stderr, 2)

    keys = [k for k in rows[0] if k != "calls"]
    print(f"{options.calls} calls in {elapsed:.1f} s; Python {sys.version.split()[0]}"
          f"{' (debug build)' if hasattr(sys, 'gettotalrefcount') else ''}")
    print("calls   " + " ".join(f"{k:>14}" for k in keys))
    for row in rows:
        print(f"{row['calls']:<7} " + " ".join(f"{row[k]:>14}" for k in keys))
    print("\noutcomes:")
    for name in sorted(outcomes):
        print(f"  {name}: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes[name].items())))

    baseline = next(row for row in rows if row["calls"] >= options.calls * options.warmup)
    after = [row for row in rows if row["calls"] >= baseline["calls"]]
    grew = False
    print(f"\nafter warm-up ({baseline['calls']} calls): baseline, highest, last")
    for k in keys:
        high = max(row[k] for row in after)
        flat = high - baseline[k] <= TOLERANCE[k]
        grew |= not flat
        print(f"  {k:>14}: {baseline[k]:>10} {high:>10} {after[-1][k]:>10}  {'flat' if flat else 'GREW'}")
    return 1 if grew else 0


if __name__ == "__main__":
    sys.exit(main())
