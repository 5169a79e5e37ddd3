"""Native core of the desktop-automation package (64-bit Windows).

The functions are listed in registration order, the order of ``__all__``,
grouped by the source file that defines them. Those that say they release the
interpreter lock let other Python threads run while they work.
"""

from collections.abc import Sequence

__all__: list[str]

# src/gpu_engine/gpu_py.cpp
def tinylocate_gpu_info() -> tuple[str, int, int, int] | None:
    """Name, compute capability and memory of GPU 0, or None."""
def tinylocate_gpu_self_test() -> bool:
    """Runs the GPU kernels on known data; True or False."""

# src/tinylocate/tinylocate_py.cpp
def tinylocate_model_info(path: str) -> tuple[int, int, int]:
    """(tensor count, parameter count, file size) of a TLN model file."""
def tinylocate_infer(
    model_path: str,
    reference_rgb: bytes,
    reference_width: int,
    reference_height: int,
    search_rgb: bytes,
    search_width: int,
    search_height: int,
) -> tuple[float, float, float, float, float]:
    """The best box (x0, y0, x1, y1, score) of the reference in the search image,
    edges as fractions of the search image. Releases the lock."""
def tinylocate_infer_all(
    model_path: str,
    reference_rgb: bytes,
    reference_width: int,
    reference_height: int,
    search_rgb: bytes,
    search_width: int,
    search_height: int,
    confidence: float,
    limit: int = 128,
) -> list[tuple[float, float, float, float, float]]:
    """All boxes (x0, y0, x1, y1, score) scoring at least confidence, best first,
    none overlapping another by more than 0.45 IoU, at most limit. Releases the lock."""

# src/win/input/input_py.cpp
def set_process_dpi_aware() -> bool:
    """Makes the process per-monitor DPI aware."""
def get_cursor_pos() -> tuple[int, int]:
    """Cursor position in virtual-desktop pixels."""
def get_system_metrics(index: int) -> int:
    """GetSystemMetrics(index)."""
def set_cursor_pos(x: int, y: int) -> None:
    """Moves the cursor by an injected absolute move. Releases the lock."""
def send_mouse_event(ev: int, x: int, y: int, data: int) -> None:
    """One mouse event at an absolute position (buttons, wheel). Releases the lock."""
def send_keyboard_event(vk: int, scan: int, flags: int) -> None:
    """One key event, sent by scan code. Releases the lock."""
def vk_key_scan_a(c: int) -> int:
    """Virtual key and shift state for a character."""
def mouse_is_swapped() -> bool:
    """Whether the mouse buttons are swapped."""
def move_rel(dx: int, dy: int) -> None:
    """Relative mouse move in pixels. Releases the lock."""

# src/win/input/timing_py.cpp
def time_begin_period(period: int) -> int:
    """timeBeginPeriod(period)."""
def time_end_period(period: int) -> int:
    """timeEndPeriod(period)."""

# src/win/input/batch_py.cpp
def send_inputs(events: Sequence[tuple[int, ...]]) -> int:
    """A validated batch of mouse and key events in one SendInput. Releases the lock."""

# src/win/input/timing_py.cpp
def move_to_smooth(x: int, y: int, duration: float, steps: int) -> None:
    """Straight-line cursor glide on a high-resolution schedule. Releases the lock."""

# src/win/capture/capture_py.cpp
def capture_screen_gdi(region: tuple[int, int, int, int] | None = None) -> bytes:
    """BGRA bytes of the primary screen or a region. Releases the lock."""

# src/win/display/monitors_py.cpp
def get_monitors() -> list[tuple[tuple[int, int, int, int], tuple[int, int, int, int], int, float, bool, str]]:
    """One ((left, top, width, height), (work_left, work_top, work_width, work_height),
    dpi, scale, is_primary, device_name) per monitor, the primary first: virtual-desktop
    pixels, the work area without the taskbar, the effective DPI and dpi / 96. Releases the lock."""

# src/win/input/failsafe_py.cpp
def start_failsafe_hook() -> None:
    """Starts the corner fail-safe hook thread (once)."""
def check_failsafe_triggered() -> bool:
    """Whether the mouse reached a corner."""
def reset_failsafe_triggered() -> None:
    """Clears the fail-safe flag."""

# src/vision/locate_py.cpp
def locate_on_screen_rust(
    needle_bytes: bytes,
    needle_w: int,
    needle_h: int,
    confidence: float,
    region: tuple[int, int, int, int] | None = None,
) -> tuple[int, int, int, int] | None:
    """Best match of a grey template on the screen. Releases the lock."""
def locate_all_on_screen_rust(
    needle_bytes: bytes,
    needle_w: int,
    needle_h: int,
    confidence: float,
    region: tuple[int, int, int, int] | None = None,
    max_results: int = 16,
) -> list[tuple[int, int, int, int, float]]:
    """All non-overlapping matches, best first. Releases the lock."""
def locate_variants_on_screen_rust(
    variants: Sequence[tuple[Sequence[int], int, int]],
    confidence: float,
    region: tuple[int, int, int, int] | None = None,
) -> tuple[int, int, int, int, float, int] | None:
    """The best match among several templates. Releases the lock."""
def locate_scaled_on_screen_rust(
    needle_bytes: bytes,
    needle_w: int,
    needle_h: int,
    confidence: float,
    region: tuple[int, int, int, int] | None = None,
    min_scale: float | None = None,
    max_scale: float | None = None,
    allow_inverted: bool = True,
    verify: bool = True,
    needle_scale: float | None = None,
) -> tuple[int, int, int, int, float, float] | None:
    """Best match (x, y, w, h, score, scale) of a grey template at any scale of the range. Releases the lock.
    The score is the correlation (its absolute value with allow_inverted; there, where no placement
    reaches 0.9, also the edge correlation less 0.05 where that is higher). With verify, only a
    placement that passes the placement check; without, the correlation search alone. The range
    is 0.5 to 2 unless given; with needle_scale (the display scale the needle was cut at) and no
    range, the part of the region on each monitor is searched around that monitor's scale over it."""
def locate_all_scaled_on_screen_rust(
    needle_bytes: bytes,
    needle_w: int,
    needle_h: int,
    confidence: float,
    region: tuple[int, int, int, int] | None = None,
    min_scale: float | None = None,
    max_scale: float | None = None,
    allow_inverted: bool = True,
    max_results: int = 16,
    verify: bool = True,
    needle_scale: float | None = None,
) -> list[tuple[int, int, int, int, float, float]]:
    """All non-overlapping matches at any scale of the range, best first. Releases the lock.
    With verify, only those of the best few that pass the placement check."""

# src/vision/wait_py.cpp
def locate_any_scaled_on_screen_rust(
    needles: Sequence[tuple[Sequence[int], int, int]],
    confidence: float,
    region: tuple[int, int, int, int] | None = None,
    min_scale: float | None = None,
    max_scale: float | None = None,
    allow_inverted: bool = True,
    verify: bool = True,
    needle_scale: float | None = None,
) -> list[tuple[int, int, int, int, float, float] | None]:
    """Each needle's locate_scaled_on_screen_rust answer on one capture, the frame
    and its pyramid shared. Releases the lock."""
def wait_on_screen_rust(
    needles: Sequence[tuple[Sequence[int], int, int]],
    confidence: float,
    timeout: float,
    region: tuple[int, int, int, int] | None = None,
    scaled: bool = True,
    min_scale: float | None = None,
    max_scale: float | None = None,
    allow_inverted: bool = True,
    verify: bool = True,
    interval: float = 0.1,
    needle_scale: float | None = None,
) -> tuple[int, tuple[int, int, int, int, float, float]] | None:
    """(index, match) of the first needle found, None at the timeout; RuntimeError
    when the fail-safe goes up. Releases the lock."""
def wait_vanish_on_screen_rust(
    needle_bytes: bytes,
    needle_w: int,
    needle_h: int,
    confidence: float,
    timeout: float,
    region: tuple[int, int, int, int] | None = None,
    scaled: bool = True,
    min_scale: float | None = None,
    max_scale: float | None = None,
    allow_inverted: bool = True,
    verify: bool = True,
    interval: float = 0.1,
    needle_scale: float | None = None,
) -> bool:
    """True once the needle is not found, False at the timeout; RuntimeError when
    the fail-safe goes up. Releases the lock."""
def wait_screen_still_rust(
    region: tuple[int, int, int, int] | None,
    still_for: float,
    timeout: float,
    interval: float = 0.1,
) -> bool:
    """True once no pixel of the region has changed for still_for seconds, False
    at the timeout; RuntimeError when the fail-safe goes up. Releases the lock."""
