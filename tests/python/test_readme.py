"""The README's examples, run as they are on the simulated desktop.

Every python (and pycon) block of README.md is named by the HTML comment
`<!-- example: NAME -->` just above it. Each example runs in a fresh
namespace after the "names" block (its imports and constants), in a scratch
folder, after the setup below puts on the screen and in the folder what the
example expects to find; then its check looks at what it did.
"""

import contextlib
import doctest
import pathlib
import re
import shutil
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

from cudasim import CUDASIM, NOTHING_ALIVE
from tinylocate_models import on_new_thread, settled

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import greylevels  # noqa: E402

README = ROOT / "README.md"
SCREEN = ROOT / "data" / "screens" / "desktop_a.png"
MODEL = ROOT / "data" / "models" / "tinylocate_ui_v2.tln"
BUTTON = (1664, 64, 48, 48)  # the Minesweeper face of desktop_a.png, unlike anything else on it

BLOCK = re.compile(r"^<!-- example: (\w+) -->\n```(python|pycon)\n(.*?)^```", re.M | re.S)


def examples():
    text = README.read_text()
    found = {name: (kind, code) for name, kind, code in BLOCK.findall(text)}
    fences = len(re.findall(r"^```(?:python|pycon)$", text, re.M))
    assert len(found) == fences, "every python block of the README needs an <!-- example: NAME --> line above it"
    return found


EXAMPLES = examples()


def paint_screen(sim):
    rgb = np.asarray(Image.open(SCREEN).convert("RGB"))
    height, width = rgb.shape[:2]
    bgra = np.dstack([rgb[..., 2], rgb[..., 1], rgb[..., 0], np.full((height, width), 255, np.uint8)])
    sim.put_pixels(0, 0, width, height, np.ascontiguousarray(bgra).tobytes())
    return rgb


def save_button(rgb, folder):
    """The button the examples look for, saved with an alpha channel as icon files often are."""
    x, y, w, h = BUTTON
    rgba = np.dstack([rgb[y : y + h, x : x + w], np.full((h, w), 255, np.uint8)])
    Image.fromarray(rgba, "RGBA").save(folder / "button.png")


def save_dark_button_150(rgb, folder):
    """The button as a screenshot at 150 % scaling in a dark theme shows it: 1.5x larger, colours inverted."""
    x, y, w, h = BUTTON
    larger = Image.fromarray(np.ascontiguousarray(rgb[y : y + h, x : x + w])).resize((w * 3 // 2, h * 3 // 2))
    Image.fromarray(255 - np.asarray(larger)).save(folder / "button_dark_150.png")


def run(name, folder):
    namespace = {"__name__": "readme"}
    for block in ("names", name):
        exec(compile(EXAMPLES[block][1], f"README.md:{block}", "exec"), namespace)
    return namespace


def test_every_example_is_tested():
    assert set(EXAMPLES) == {"names", "monitors", "find_and_click", "find_scaled", "wait_appear", "wait_vanish",
                             "wait_still", "locate_any", "type_text", "glide", "failsafe", "capture", "tinylocate",
                             "session"}


def test_monitors(sim, tmp_path, monkeypatch, capsys):
    """A 100 % monitor left of a 150 % primary; the button cut at 100 % is
    shown 1.5x larger on the primary only, found there and clicked."""
    sim.set_monitors([dict(rect=(0, 0, 1536, 1152), dpi=144, primary=True, name="\\\\.\\DISPLAY1"),
                      dict(rect=(-1024, 0, 1024, 768), dpi=96, name="\\\\.\\DISPLAY2")])
    rgb = np.asarray(Image.open(SCREEN).convert("RGB"))
    x, y, w, h = BUTTON
    button = rgb[y : y + h, x : x + w]
    Image.fromarray(np.ascontiguousarray(button)).save(tmp_path / "button.png")
    larger = np.asarray(Image.fromarray(np.ascontiguousarray(button)).resize((w * 3 // 2, h * 3 // 2)))
    ground = np.full((1152, 2560, 3), 128, np.uint8)
    ground[400 : 400 + larger.shape[0], 1024 + 900 : 1024 + 900 + larger.shape[1]] = larger
    sim.put_pixels(-1024, 0, 2560, 1152, greylevels.bgra(ground).tobytes())
    monkeypatch.chdir(tmp_path)
    run("monitors", tmp_path)
    centre = (900 + larger.shape[1] // 2, 400 + larger.shape[0] // 2)
    assert capsys.readouterr().out == (
        "\\\\.\\DISPLAY1: (0, 0, 1536, 1152) at 150% (primary)\n"
        "\\\\.\\DISPLAY2: (-1024, 0, 1024, 768) at 100%\n"
        f"clicked {centre}, shown at 1.50x\n"
    )
    down, up = sim.events()[-2:]
    assert (down.flags & 0xF, up.flags & 0xF) == (0x2, 0x4)


def test_find_and_click(sim, tmp_path, monkeypatch, capsys):
    save_button(paint_screen(sim), tmp_path)
    monkeypatch.chdir(tmp_path)
    run("find_and_click", tmp_path)
    x, y, w, h = BUTTON
    centre = (x + w // 2, y + h // 2)
    assert capsys.readouterr().out == f"clicked {centre}\n"
    down, up = sim.events()[-2:]
    assert (down.flags, up.flags) == (0xC002, 0xC004)
    assert sim.events()[-3].flags == 0xC001


def test_grey_needles_as_the_readme_says(sim, rc):
    """RGB bytes taken for grey are not the image (on this screen they match a
    flat patch elsewhere); Pillow's grey is a level off on many colours:
    found at 0.9, not at 1.0; the module's own conversion matches exactly."""
    rgb = paint_screen(sim)
    x, y, w, h = BUTTON
    button = rgb[y : y + h, x : x + w]
    assert rc.locate_on_screen_rust(button.tobytes(), w, h, 0.9) != BUTTON

    colours = np.random.default_rng(5).integers(0, 256, (h, w, 3), np.uint8)
    sim.put_pixels(x, y, w, h, np.dstack([colours[..., ::-1], np.full((h, w), 255, np.uint8)]).tobytes())
    # The formula as the README writes it, not tools/greylevels.py: the claim
    # checked is the README's.
    r, g, b = (colours[..., i].astype(np.uint32) for i in range(3))
    own = ((29 * b + 150 * g + 77 * r) >> 8).astype(np.uint8).tobytes()
    pillow = np.asarray(Image.fromarray(colours).convert("L")).tobytes()
    assert rc.locate_on_screen_rust(own, w, h, 1.0) == BUTTON
    assert rc.locate_on_screen_rust(pillow, w, h, 0.9) == BUTTON
    assert rc.locate_on_screen_rust(pillow, w, h, 1.0) is None


def test_find_scaled(sim, tmp_path, monkeypatch, capsys):
    save_dark_button_150(paint_screen(sim), tmp_path)
    monkeypatch.chdir(tmp_path)
    run("find_scaled", tmp_path)
    out = capsys.readouterr().out
    match = re.fullmatch(r"found at \((\d+), (\d+), (\d+), (\d+)\), scale (\d\.\d\d), score (\d\.\d\d)\n", out)
    assert match, out
    assert tuple(map(int, match.groups()[:4])) == BUTTON
    assert match[5] == "0.67" and float(match[6]) >= 0.9, out


def test_correlation_scores_as_the_readme_says(sim, rc):
    """Contrast halved: 1.0 up to rounding, where exact matching's best is
    elsewhere; 30 levels brighter with clipped whites: 0.98 to 1.0; inverted:
    found by default, not with allow_inverted=False; one grey level: refused.
    The scores are the correlation search's (verify=False): the placement
    check only decides whether a placement is reported."""
    rgb = paint_screen(sim)
    x, y, w, h = BUTTON
    button = greylevels.grey(rgb[y : y + h, x : x + w]).astype(np.int32)
    halved = np.round((button - button.mean()) / 2 + button.mean()).astype(np.uint8).tobytes()
    brighter = np.minimum(button + 30, 255).astype(np.uint8).tobytes()
    inverted = (255 - button).astype(np.uint8).tobytes()

    found = rc.locate_scaled_on_screen_rust(halved, w, h, 0.99, verify=False)
    assert found[:4] == BUTTON and found[4] >= 0.999, found
    assert rc.locate_on_screen_rust(halved, w, h, 0.0) != BUTTON
    found = rc.locate_scaled_on_screen_rust(brighter, w, h, 0.9, verify=False)
    assert found[:4] == BUTTON and 0.98 <= found[4] <= 1.0, found
    found = rc.locate_scaled_on_screen_rust(inverted, w, h, 0.8, verify=False)
    assert found[:4] == BUTTON and found[4] >= 0.999, found
    straight = rc.locate_scaled_on_screen_rust(inverted, w, h, 0.8, allow_inverted=False, verify=False)
    assert straight is None or straight[:4] != BUTTON, straight
    with pytest.raises(ValueError, match=r"^template has no contrast: a needle of one grey level cannot be correlated$"):
        rc.locate_scaled_on_screen_rust(bytes([200]) * (w * h), w, h, 0.8)


@contextlib.contextmanager
def later(delay, action):
    """Runs action() on another thread `delay` seconds from now, while the block runs."""
    thread = threading.Timer(delay, action)
    thread.start()
    try:
        yield
    finally:
        thread.join()


def cover(sim, rgb, box):
    """Paints the box over with the colour of the screen's top-left pixel: the button's dialog not open yet, or closed."""
    x, y, w, h = box
    sim.put_pixels(x, y, w, h, bytes([*rgb[0, 0, ::-1], 255]) * (w * h))


def uncover(sim, rgb, box):
    x, y, w, h = box
    patch = rgb[y : y + h, x : x + w]
    sim.put_pixels(x, y, w, h, np.dstack([patch[..., ::-1], np.full((h, w), 255, np.uint8)]).tobytes())


def test_wait_appear(sim, rc, tmp_path, monkeypatch, capsys):
    rgb = paint_screen(sim)
    save_button(rgb, tmp_path)
    save_dark_button_150(rgb, tmp_path)
    cover(sim, rgb, BUTTON)
    monkeypatch.chdir(tmp_path)
    start = time.monotonic()
    with later(0.3, lambda: uncover(sim, rgb, BUTTON)):
        run("wait_appear", tmp_path)
    assert time.monotonic() - start >= 0.3
    x, y, w, h = BUTTON
    assert capsys.readouterr().out == f"needle 0 at {BUTTON}, scale 1.00\n"
    assert rc.get_cursor_pos() == (x + w // 2, y + h // 2)


def test_wait_vanish(sim, rc, tmp_path, monkeypatch, capsys):
    rgb = paint_screen(sim)
    save_button(rgb, tmp_path)
    monkeypatch.chdir(tmp_path)
    start = time.monotonic()
    with later(0.3, lambda: cover(sim, rgb, BUTTON)):
        run("wait_vanish", tmp_path)
    assert time.monotonic() - start >= 0.3
    assert capsys.readouterr().out == "gone\n"


def test_wait_still(sim, rc, tmp_path, monkeypatch, capsys):
    paint_screen(sim)
    monkeypatch.chdir(tmp_path)

    def animate():
        for level in range(0, 250, 10):  # 25 frames of an animation, 10 ms apart
            sim.put_pixels(200, 300, 20, 20, bytes([level, level, level, 255]) * 400)
            time.sleep(0.01)

    start = time.monotonic()
    with later(0.0, animate):
        run("wait_still", tmp_path)
    assert time.monotonic() - start >= 0.25 + 0.5
    assert capsys.readouterr().out == "settled\n"


def test_locate_any(sim, tmp_path, monkeypatch, capsys):
    rgb = paint_screen(sim)
    save_button(rgb, tmp_path)
    save_dark_button_150(rgb, tmp_path)
    # A block of another screenshot, which desktop_a does not show.
    other = np.asarray(Image.open(ROOT / "data" / "screens" / "desktop_b.png").convert("RGB"))
    Image.fromarray(np.ascontiguousarray(other[100:148, 150:198])).save(tmp_path / "checkbox.png")
    monkeypatch.chdir(tmp_path)
    run("locate_any", tmp_path)
    assert capsys.readouterr().out.splitlines() == [
        f"button.png: {BUTTON}", f"button_dark_150.png: {BUTTON}", "checkbox.png: not on the screen"
    ]


def test_type_text(sim, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    run("type_text", tmp_path)
    events = sim.events()
    # 13 characters, 3 of them shifted (H, W, !), each pressed and released, then Return.
    expected = 3 + 13 * 2 + 3 * 2 + 2
    assert capsys.readouterr().out == f"{expected} events sent\n"
    assert len(events) == expected and len({e.call for e in events}) == 1
    assert [e.flags for e in events[:3]] == [0xC001, 0xC002, 0xC004]
    assert sim.call_count("SendInput") == 1


def test_glide(sim, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    run("glide", tmp_path)
    assert capsys.readouterr().out == "cursor at (800, 450)\n"
    assert len(sim.events()) == 50


def test_failsafe_stops_at_the_corner(sim, rc, tmp_path, monkeypatch, capsys):
    sim.set_virtual_desktop(-1280, 0, 3200, 1080)
    monkeypatch.chdir(tmp_path)
    run("failsafe", tmp_path)
    assert capsys.readouterr().out == "fail-safe: the mouse went into a corner of the screen at (-1280, 0)\n"
    assert rc.check_failsafe_triggered()
    rc.reset_failsafe_triggered()


def test_capture(sim, tmp_path, monkeypatch, capsys):
    rgb = paint_screen(sim)
    monkeypatch.chdir(tmp_path)
    run("capture", tmp_path)
    assert capsys.readouterr().out == "saved 320 x 240 pixels from (100, 200)\n"
    saved = np.asarray(Image.open(tmp_path / "region.png"))
    assert np.array_equal(saved, rgb[200:440, 100:420])


def test_tinylocate(sim, tmp_path, monkeypatch, capsys):
    save_button(paint_screen(sim), tmp_path)
    (tmp_path / MODEL.name).symlink_to(MODEL)
    monkeypatch.chdir(tmp_path)
    # On a thread of its own, whose GPU runtime and weights go when it ends,
    # so that the device is left as the other tests expect it.
    namespace = on_new_thread(run, "tinylocate", tmp_path)
    assert settled(CUDASIM) == NOTHING_ALIVE
    out = capsys.readouterr().out
    match = re.fullmatch(r"best guess \((\d+), (\d+), (\d+), (\d+)\) on the screen, score (\d\.\d\d)\n", out)
    assert match, out
    x0, y0, x1, y1 = map(int, match.groups()[:4])
    left, top, width, height = namespace["left"], namespace["top"], namespace["width"], namespace["height"]
    assert left <= x0 < x1 <= left + width and top <= y0 < y1 <= top + height


def test_session(sim, monkeypatch):
    monkeypatch.chdir(ROOT)
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    test = parser.get_doctest(EXAMPLES["session"][1], {}, "README.md:session", str(README), 0)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
