"""Input: read the desktop, move the cursor and type through the input stream."""

KEYEVENTF_KEYUP = 0x2


def type_text(rc, text):
    """Types ASCII text as scan-code key presses, holding Shift where the layout needs it."""
    for char in text:
        scan = rc.vk_key_scan_a(ord(char))
        if scan == -1:
            continue
        vk, shift = scan & 0xFF, scan & 0x100
        if shift:
            rc.send_keyboard_event(0x10, 0, 0)
        rc.send_keyboard_event(vk, 0, 0)
        rc.send_keyboard_event(vk, 0, KEYEVENTF_KEYUP)
        if shift:
            rc.send_keyboard_event(0x10, 0, KEYEVENTF_KEYUP)


SECOND = (-1280, 0, 1280, 1024)  # the simulated second monitor, left of the primary


def run(rc, desktop, picture):
    if desktop is not None:
        # Two monitors: a 1920x1080 primary and a 1280x1024 one on its left,
        # painted a plain desktop colour.
        desktop.set_virtual_desktop(-1280, 0, 3200, 1080)
        left, top, width, height = SECOND
        desktop.put_pixels(left, top, width, height, bytes((110, 80, 40, 255)) * (width * height))
        picture.monitor(*SECOND, f"second monitor {SECOND[2]} x {SECOND[3]} at ({SECOND[0]}, {SECOND[1]})")
    picture.monitor(0, 0, rc.get_system_metrics(0), rc.get_system_metrics(1),
                    f"primary monitor {rc.get_system_metrics(0)} x {rc.get_system_metrics(1)} at (0, 0)")
    print("dpi aware:", rc.set_process_dpi_aware())
    left, top = rc.get_system_metrics(76), rc.get_system_metrics(77)
    width, height = rc.get_system_metrics(78), rc.get_system_metrics(79)
    print(f"virtual desktop: ({left}, {top}) {width} x {height}; primary "
          f"{rc.get_system_metrics(0)} x {rc.get_system_metrics(1)}; buttons swapped: {rc.mouse_is_swapped()}")
    for x, y in [(-1280, 0), (0, 540), (1919, 1079)]:
        rc.set_cursor_pos(x, y)
        print(f"set_cursor_pos({x}, {y}) -> cursor at {rc.get_cursor_pos()}")
    rc.move_rel(-100, -50)
    print("move_rel(-100, -50) -> cursor at", rc.get_cursor_pos())
    rc.send_mouse_event(0x2, 400, 300, 0)  # left button down
    rc.send_mouse_event(0x4, 400, 300, 0)  # left button up
    text = "Hello, World!"
    type_text(rc, text)
    if desktop is not None:
        events = desktop.events()
        keys = [e for e in events if e.type == 1]
        print(f"typed {text!r}: {len(keys)} scan-code key events, first {[hex(e.scan) for e in keys[:4]]}; "
              f"{len(events)} events recorded in all")
