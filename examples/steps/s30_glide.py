"""Glide to something found on the screen, click and type there in one batch, and trip the fail-safe."""

import time

KEYUP = 0x2
LEFT_DOWN, LEFT_UP, MOVE = 0x2, 0x4, 0x1


def grey_patch(width, height):
    """A pattern with enough structure to be found in one place only."""
    return bytes((x * 7 + y * 13 + (x ^ y) * 3) % 256 for y in range(height) for x in range(width))


def find_target(rc, desktop, picture):
    """Paints a patch on the simulated screen (or takes one off the real one) and locates it."""
    width, height, at = 64, 48, (1400, 700)
    if desktop is not None:
        needle = grey_patch(width, height)
        desktop.put_pixels(*at, width, height, bytes(b for v in needle for b in (v, v, v, 255)))
    else:
        # The module's grey conversion of the screen: (29 B + 150 G + 77 R) >> 8.
        bgra = rc.capture_screen_gdi((*at, width, height))
        needle = bytes((29 * bgra[i] + 150 * bgra[i + 1] + 77 * bgra[i + 2]) >> 8
                       for i in range(0, len(bgra), 4))
    found = rc.locate_on_screen_rust(needle, width, height, 0.9)
    print(f"patch painted at {at}: locate_on_screen_rust found {found}")
    if found is not None:
        picture.box(*found, "glide target", "locate")
    if found is None:
        return at[0] + width // 2, at[1] + height // 2
    return found[0] + found[2] // 2, found[1] + found[3] // 2


def to_pixels(rc, event):
    """The virtual-desktop pixel an absolute move lands on: Windows maps v in
    0..65535 back to origin + floor(v * extent / 65536)."""
    left, top = rc.get_system_metrics(76), rc.get_system_metrics(77)
    width, height = rc.get_system_metrics(78), rc.get_system_metrics(79)
    return left + event.dx * width // 65536, top + event.dy * height // 65536


def run(rc, desktop, picture):
    x, y = find_target(rc, desktop, picture)
    start = rc.get_cursor_pos()
    before = len(desktop.events()) if desktop else 0
    began = time.monotonic()
    rc.move_to_smooth(x, y, 0.3, 30)
    took = time.monotonic() - began
    print(f"move_to_smooth from {start} to ({x}, {y}) in 30 steps over 0.3 s: took {took:.3f} s, "
          f"cursor at {rc.get_cursor_pos()}")
    if desktop:
        steps = desktop.events()[before:]
        gaps = [(b.time_ns - a.time_ns) / 1e6 for a, b in zip(steps, steps[1:])]
        print(f"  {len(steps)} absolute moves, {min(gaps):.2f} to {max(gaps):.2f} ms apart")
        picture.path([start] + [to_pixels(rc, e) for e in steps], "move_to_smooth", "glide")

    batch = [(0, x, y, 0, LEFT_DOWN), (0, x, y, 0, LEFT_UP)]
    for char in "ok":
        vk = rc.vk_key_scan_a(ord(char)) & 0xFF
        batch += [(1, vk, 0, 0), (1, vk, 0, KEYUP)]
    sent = rc.send_inputs(batch)
    print(f"send_inputs: a click at ({x}, {y}) and 'ok' typed, {sent} events in one batch")
    if desktop:
        calls = {e.call for e in desktop.events()[-sent:]}
        print(f"  inserted by {len(calls)} SendInput call")

    rc.start_failsafe_hook()
    rc.reset_failsafe_triggered()
    left, top = rc.get_system_metrics(76), rc.get_system_metrics(77)
    width, height = rc.get_system_metrics(78), rc.get_system_metrics(79)
    near = (left + 200, top + 200)
    rc.set_cursor_pos(*near)
    print(f"fail-safe armed; near the corner at {near}: triggered={rc.check_failsafe_triggered()}")
    before = len(desktop.events()) if desktop else 0
    rc.move_to_smooth(left, top, 0.1, 10)
    tripped = rc.check_failsafe_triggered()
    print(f"thrown into the corner ({left}, {top}): triggered={tripped}")
    if desktop:
        picture.path([near] + [to_pixels(rc, e) for e in desktop.events()[before:]], "", "glide")
    corners = [(left, top), (left + width - 1, top), (left, top + height - 1), (left + width - 1, top + height - 1)]
    for corner in corners:
        hit = tripped and corner == (left, top)
        picture.marker(*corner, f"fail-safe tripped at {corner}" if hit else "", "failsafe", filled=hit)
    rc.reset_failsafe_triggered()
    rc.set_cursor_pos(x, y)
