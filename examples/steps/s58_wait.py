"""Wait for it: a dialog that appears a moment later is waited for, clicked, and seen to go."""

import threading
import time

import numpy as np

# The dialog, easy to change: its size as the reference shows it (drawn at
# 100 %), the scale the screen shows it at (a monitor at 125 %), where it
# appears and how long after the wait starts.
REFERENCE_SIZE = (240, 112)
SCALE = 1.25
DIALOG_AT = (780, 420)
DIALOG_SIZE = (round(REFERENCE_SIZE[0] * SCALE), round(REFERENCE_SIZE[1] * SCALE))
APPEARS_AFTER = 0.5  # seconds
BUTTON = (150, 76, 72, 24)  # x, y, width, height in the reference
CONFIDENCE = 0.6  # a correlation, with the placement check on (README)
LEFT_DOWN, LEFT_UP = 0x2, 0x4


def dialog_rgb():
    """A small dialog: a title bar, a question and a Save button."""
    from PIL import Image, ImageDraw, ImageFont

    width, height = REFERENCE_SIZE
    image = Image.new("RGB", (width, height), (240, 240, 240))
    draw = ImageDraw.Draw(image)
    typeface = ImageFont.load_default()
    draw.rectangle((0, 0, width - 1, height - 1), outline=(90, 90, 90))
    draw.rectangle((1, 1, width - 2, 22), fill=(40, 90, 170))
    draw.text((8, 6), "Unsaved changes", fill=(255, 255, 255), font=typeface)
    draw.text((width - 16, 6), "x", fill=(255, 255, 255), font=typeface)
    draw.text((14, 36), "Save the changes to report.txt", fill=(0, 0, 0), font=typeface)
    draw.text((14, 50), "before closing?", fill=(0, 0, 0), font=typeface)
    for x, label in ((BUTTON[0] - 84, "Don't save"), (BUTTON[0], "Save")):
        box = (x, BUTTON[1], x + BUTTON[2] - 1, BUTTON[1] + BUTTON[3] - 1)
        draw.rectangle(box, fill=(225, 225, 225), outline=(0, 120, 215) if label == "Save" else (120, 120, 120))
        draw.text((x + 10, BUTTON[1] + 6), label, fill=(0, 0, 0), font=typeface)
    return np.asarray(image)


def grey(rgb):
    """The module's grey conversion, (29 B + 150 G + 77 R) >> 8."""
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((29 * b + 150 * g + 77 * r) >> 8).astype(np.uint8)


def bgra_of(rgb):
    height, width = rgb.shape[:2]
    return np.dstack([rgb[..., 2], rgb[..., 1], rgb[..., 0], np.full((height, width), 255, np.uint8)]).tobytes()


def shown(result):
    """A result with its floats (score, scale) rounded for reading."""
    if isinstance(result, tuple):
        return "(" + ", ".join(shown(v) for v in result) + ")"
    return f"{result:.3f}" if isinstance(result, float) else str(result)


class Application:
    """What the simulated desktop lacks: an application that opens the
    dialog APPEARS_AFTER seconds after start() and closes it (puts back what
    was under it) once a left click is released on its Save button."""

    def __init__(self, rc, desktop, dialog):
        self.rc, self.desktop, self.dialog = rc, desktop, dialog
        self.under = rc.capture_screen_gdi((*DIALOG_AT, *DIALOG_SIZE))
        self.shown_at = self.closed_at = None
        self.thread = threading.Thread(target=self.run)

    def start(self):
        self.started = time.monotonic()
        self.thread.start()

    def on_save(self, event):
        x0, y0 = DIALOG_AT[0] + round(BUTTON[0] * SCALE), DIALOG_AT[1] + round(BUTTON[1] * SCALE)
        x1, y1 = x0 + round(BUTTON[2] * SCALE), y0 + round(BUTTON[3] * SCALE)
        x, y = self.rc.get_cursor_pos()
        return event.type == 0 and event.flags & LEFT_UP and x0 <= x < x1 and y0 <= y < y1

    def run(self):
        time.sleep(APPEARS_AFTER)
        events = len(self.desktop.events())
        self.desktop.put_pixels(*DIALOG_AT, *DIALOG_SIZE, bgra_of(self.dialog))
        self.shown_at = time.monotonic()
        while time.monotonic() - self.shown_at < 10:  # closes by itself if nobody clicks
            new = self.desktop.events()[events:]
            events += len(new)
            if any(self.on_save(e) for e in new):
                break
            time.sleep(0.01)
        self.desktop.put_pixels(*DIALOG_AT, *DIALOG_SIZE, self.under)
        self.closed_at = time.monotonic()


def run(rc, desktop):
    from PIL import Image

    if desktop is None:
        print("no simulated desktop: nothing would open the dialog")
        return
    reference = dialog_rgb()
    needle = (grey(reference).tobytes(), reference.shape[1], reference.shape[0])
    on_screen = np.asarray(Image.fromarray(reference).resize(DIALOG_SIZE, Image.BICUBIC))
    app = Application(rc, desktop, on_screen)
    print(f"reference: a {REFERENCE_SIZE[0]}x{REFERENCE_SIZE[1]} dialog; the screen shows it {SCALE}x larger "
          f"at {DIALOG_AT}, {APPEARS_AFTER} s from now")

    app.start()
    found = rc.wait_on_screen_rust([needle], CONFIDENCE, 5.0)
    returned = time.monotonic()
    print(f"  wait_on_screen_rust([reference], {CONFIDENCE}, timeout=5.0) -> {shown(found)}: "
          f"{(returned - app.started):.2f} s after the call, {(returned - app.shown_at) * 1000:.0f} ms after "
          f"the dialog appeared (a frame every 0.1 s)")
    if found is None:
        app.thread.join()
        return
    x, y, w, h, _, scale = found[1]
    cx, cy = x + round((BUTTON[0] + BUTTON[2] / 2) * scale), y + round((BUTTON[1] + BUTTON[3] / 2) * scale)
    rc.set_cursor_pos(cx, cy)
    rc.send_inputs([(0, cx, cy, 0, LEFT_DOWN), (0, cx, cy, 0, LEFT_UP)])
    clicked = time.monotonic()
    print(f"  clicked Save at ({cx}, {cy})")

    gone = rc.wait_vanish_on_screen_rust(*needle, CONFIDENCE, 5.0)
    returned = time.monotonic()
    app.thread.join()
    print(f"  wait_vanish_on_screen_rust(reference, {CONFIDENCE}, timeout=5.0) -> {gone}: "
          f"{(returned - clicked) * 1000:.0f} ms after the click, "
          f"{(returned - app.closed_at) * 1000:.0f} ms after the dialog closed")
