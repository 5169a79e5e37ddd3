"""Screenshots of real applications from Debian's packages, drawn by their
own toolkits on a virtual X display (Xvfb), at several text scales and in
several themes:

- GTK 3's widget factory (all three of its pages: a page of every kind of
  GTK control) in Adwaita, Adwaita dark, HighContrast and
  HighContrastInverse, at GDK_DPI_SCALE 1.0, 1.25 and 1.5;
- GTK 3 programs (mousepad, galculator, gnumeric) in Adwaita and Adwaita
  dark at the same three scales; GTK 4's gnome-calculator (light and dark,
  scale 1 only: GTK 4 ignores GDK_DPI_SCALE) and GTK 2's mtpaint (default
  theme, scale 1);
- Qt 5 programs (qt5ct, featherpad) in the Fusion and Windows styles and a
  dark Fusion palette, at QT_SCALE_FACTOR 1.0, 1.25 and 1.5;
- Wine's own Windows programs (notepad and one of its menus, regedit, the
  seven tabs of winecfg, control, winefile, wordpad, winemine, taskmgr, cmd
  in a console, uninstaller, clock, progman) in a 1600 x 1000 Wine desktop
  (Wine draws the Windows frames, title bars and controls itself), with the
  classic colours and a dark colour scheme, at 96, 120 and 144 DPI (scales
  1.0, 1.25, 1.5);
- the X11 calculator.

    python tools/screens/capture_apps.py data/generated/apps

Installs its Debian packages first when they are missing (root). Writes
OUT/{app}_{theme}_s{scale}.png, skipping a capture that came out blank or
nearly uniform (a program that did not start or did not draw), and goes on
when a program fails. The GTK scale is GDK_DPI_SCALE (text and the widgets
sized by it; GTK 3 scales the rest only by whole factors), so the same
control at two scales is a natural but not exact pair. Wine runs in its own
throw-away prefix with its own wineserver, stopped at the end. Training uses
these as screenshots (blocks with content); the held-out screens are
elsewhere (tools/train/data.py).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wineprefix  # noqa: E402

PACKAGES = {
    "Xvfb": "xvfb", "xwd": "x11-apps", "xdotool": "xdotool", "gtk3-widget-factory": "gtk-3-examples",
    "mousepad": "mousepad",
    "galculator": "galculator", "gnome-calculator": "gnome-calculator", "gnumeric": "gnumeric",
    "mtpaint": "mtpaint", "qt5ct": "qt5ct", "featherpad": "featherpad",
}
# Packages that put no program on PATH, found by one of their files.
PACKAGE_FILES = {
    "/usr/share/themes/HighContrast": "gnome-themes-extra",
    wineprefix.WINE: "wine64",
    "/usr/share/wine/fonts/marlett.ttf": "fonts-wine",  # Wine's caption-button glyphs
}
THEMES = ("Adwaita", "Adwaita:dark", "HighContrast", "HighContrastInverse")
SCALES = ("1.0", "1.25", "1.5")
DISPLAY = ":77"
SIZE = (1600, 1000)
# Grey standard deviation under which a capture counts as blank: an empty screen is 0, a small
# window (winemine, clock) on Wine's plain dark desktop about 6.
MIN_STD = 2.0

WINE_DPIS = {"1.0": 96, "1.25": 120, "1.5": 144}
# A dark Windows colour scheme (HKCU\Control Panel\Colors, "R G B").
WINE_DARK = {
    "Background": "20 28 36", "ActiveBorder": "60 60 60", "ActiveTitle": "40 70 110",
    "GradientActiveTitle": "40 70 110", "InactiveBorder": "50 50 50", "InactiveTitle": "55 55 55",
    "GradientInactiveTitle": "55 55 55", "TitleText": "240 240 240", "InactiveTitleText": "170 170 170",
    "ButtonFace": "45 45 48", "ButtonShadow": "25 25 25", "ButtonDkShadow": "10 10 10",
    "ButtonHilight": "90 90 90", "ButtonLight": "70 70 70", "ButtonText": "230 230 230",
    "ButtonAlternateFace": "45 45 48", "GrayText": "130 130 130", "Hilight": "0 90 160",
    "HilightText": "255 255 255", "HotTrackingColor": "100 170 255", "InfoWindow": "60 60 40",
    "InfoText": "240 240 240", "Menu": "38 38 40", "MenuBar": "38 38 40", "MenuHilight": "0 90 160",
    "MenuText": "230 230 230", "Scrollbar": "55 55 55", "Window": "30 30 30", "WindowFrame": "90 90 90",
    "WindowText": "230 230 230", "AppWorkSpace": "40 40 40",
}
# name, command, seconds to wait for drawing, keys to press before the grab
# (each followed by a fixed pause), maximise first.
WINE_PROGRAMS = (
    ("notepad", ["notepad"], 2.5, [], True),
    ("notepad-menu", ["notepad"], 2.5, ["alt+e"], True),
    ("regedit", ["regedit"], 2.5, ["Right", "Down", "Right", "Down", "Down"], True),
    ("winecfg-applications", ["winecfg"], 3.0, [], False),
    # winecfg's tabs take no keyboard switching here; click them (see WINECFG_TABS).
    ("winecfg-libraries", ["winecfg"], 3.0, ["tab:libraries"], False),
    ("winecfg-graphics", ["winecfg"], 3.0, ["tab:graphics"], False),
    ("winecfg-desktop", ["winecfg"], 3.0, ["tab:desktop"], False),
    ("winecfg-drives", ["winecfg"], 3.0, ["tab:drives"], False),
    ("winecfg-audio", ["winecfg"], 3.0, ["tab:audio"], False),
    ("winecfg-about", ["winecfg"], 3.0, ["tab:about"], False),
    ("control", ["control"], 3.0, [], False),
    ("winefile", ["winefile", "C:\\windows"], 3.0, [], True),
    # WordPad is not on Wine's path; it starts without the keyboard focus, so click into its text first.
    ("wordpad", ["C:\\Program Files\\Windows NT\\Accessories\\wordpad.exe"], 3.0,
     ["click:100,160", "alt+space", "x", "type:Hello from WordPad."], False),
    ("winemine", ["winemine"], 2.5, [], False),
    ("taskmgr", ["taskmgr"], 3.0, [], False),
    ("cmd", ["wineconsole", "cmd"], 3.0, ["type:dir C:\\windows", "Return"], False),
    ("uninstaller", ["uninstaller"], 3.0, [], False),
    ("clock", ["clock"], 2.5, [], False),
    ("progman", ["progman"], 2.5, [], False),
)

# Centres of winecfg's tabs: at 96 DPI in two rows (scaled by DPI / 96 up to 120 DPI); at 144 DPI
# the tabs fit in one row.
WINECFG_TABS = {
    "libraries": ((134, 54), (150, 54)), "graphics": ((208, 54), (226, 54)),
    "desktop": ((308, 54), (340, 54)), "drives": ((70, 38), (457, 54)),
    "audio": ((192, 38), (514, 54)), "about": ((314, 38), (570, 54)),
}

# GTK 3 programs: name, command, window class, maximise.
GTK_PROGRAMS = (
    ("mousepad", ["mousepad"], "mousepad", True),
    ("galculator", ["galculator"], "galculator", False),
    ("gnumeric", ["gnumeric"], "gnumeric", True),
)
QT_PROGRAMS = (
    ("qt5ct", ["qt5ct"], "qt5ct", False),
    ("featherpad", ["featherpad"], "featherpad", True),
)
QT_THEMES = ("fusion", "windows", "fusion-dark")


def install():
    missing = [pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None]
    missing += [pkg for path, pkg in PACKAGE_FILES.items() if not os.path.exists(path)]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], check=True, env=env)


def read_xwd(data: bytes) -> np.ndarray:
    """RGB pixels of a 24/32-bit TrueColor XWD dump."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError(f"XWD with {bits_per_pixel} bits per pixel")
    step = bits_per_pixel // 8
    start = header_size + 12 * ncolors
    rows = np.frombuffer(data, np.uint8, bytes_per_line * height, start).reshape(height, bytes_per_line)
    px = rows[:, : step * width].reshape(height, width, step)
    if byte_order == 0:  # LSB first: blue, green, red (, pad)
        return np.ascontiguousarray(px[..., 2::-1])
    return np.ascontiguousarray(px[..., step - 3 :])


def grab(out: pathlib.Path) -> bool:
    """Save the screen to `out` unless it is blank or nearly uniform."""
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", DISPLAY], check=True, capture_output=True).stdout
    rgb = read_xwd(dump)
    std = float(rgb.astype(np.float32).mean(axis=2).std())
    if std < MIN_STD:
        print(f"{out.name}: blank (grey std {std:.1f}), skipped", flush=True)
        return False
    Image.fromarray(rgb).save(out)
    return True


def xdotool(*args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=DISPLAY), capture_output=True, text=True)


def press(keys, pause=0.7, scale=1.0):
    """Type `keys` into the focused window: "type:TEXT" types text, "click:X,Y" clicks at X,Y times
    `scale`, anything else is a key chord."""
    for key in keys:
        if key.startswith("type:"):
            xdotool("type", "--delay", "20", key[5:])
        elif key.startswith("click:"):
            x, y = (round(int(v) * scale) for v in key[6:].split(","))
            xdotool("mousemove", str(x), str(y), "click", "1")
        else:
            xdotool("key", key)
        time.sleep(pause)


def stop(app: subprocess.Popen):
    app.terminate()
    try:
        app.wait(5)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()


def capture_window(out: pathlib.Path, name: str, cmd, env, klass: str, wait: float, maximise: bool,
                   keys=()) -> bool:
    """Start an X program, put its main window at 0,0 (full screen if `maximise`), grab, stop it."""
    try:
        app = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError as e:
        print(f"{name}: did not start ({e})", flush=True)
        return False
    try:
        time.sleep(wait)
        if app.poll() is not None:
            print(f"{name}: exited with {app.returncode} before the grab", flush=True)
            return False
        windows = xdotool("search", "--onlyvisible", "--class", klass).stdout.split()
        for w in windows:
            xdotool("windowmove", w, "0", "0")
            if maximise:
                xdotool("windowsize", w, str(SIZE[0]), str(SIZE[1]))
        if windows:
            xdotool("windowfocus", windows[0])
        time.sleep(1.0)
        press(keys)
        return grab(out / f"{name}.png")
    finally:
        stop(app)


def capture_widget_factory(out: pathlib.Path, theme: str, scale: str):
    """The factory's three pages; the page switcher sits centred in its header bar, Page 2 in the middle."""
    env = dict(os.environ, DISPLAY=DISPLAY, GTK_THEME=theme, GDK_DPI_SCALE=scale, NO_AT_BRIDGE="1")
    app = subprocess.Popen(["gtk3-widget-factory"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tag = theme.replace(":", "-")
    try:
        time.sleep(3)
        windows = xdotool("search", "--onlyvisible", "--class", "gtk3-widget-factory").stdout.split()
        for w in windows:
            xdotool("windowmove", w, "0", "0")
        time.sleep(0.5)
        grab(out / f"gtkfactory_{tag}_s{scale}.png")
        if not windows:
            return
        width = int(xdotool("getwindowgeometry", "--shell", windows[0]).stdout.split("WIDTH=")[1].split()[0])
        # Switcher buttons are about 120 px wide at scale 1 and 140 at 1.5:
        # centre + 110 lands on Page 3 at every scale.
        for page, dx in ((2, 0), (3, 110)):
            xdotool("mousemove", str(width // 2 + dx), "22", "click", "1")
            xdotool("mousemove", str(SIZE[0] - 1), str(SIZE[1] - 1))  # no hover highlight
            time.sleep(1.0)
            grab(out / f"gtkfactory-page{page}_{tag}_s{scale}.png")
    finally:
        stop(app)


def capture_gtk_programs(out: pathlib.Path, home: pathlib.Path):
    for theme in ("Adwaita", "Adwaita:dark"):
        for scale in SCALES:
            env = dict(os.environ, DISPLAY=DISPLAY, GTK_THEME=theme, GDK_DPI_SCALE=scale, NO_AT_BRIDGE="1",
                       HOME=str(home), XDG_CONFIG_HOME=str(home / "config"))
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            for app, cmd, klass, maximise in GTK_PROGRAMS:
                capture_window(out, f"{app}_{theme.replace(':', '-')}_s{scale}", cmd, env, klass, 3.0, maximise)
            print(f"GTK programs, {theme} at {scale}", flush=True)
    for dark in (False, True):
        env = dict(os.environ, DISPLAY=DISPLAY, NO_AT_BRIDGE="1", HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   ADW_DEBUG_COLOR_SCHEME="prefer-dark" if dark else "prefer-light", GDK_BACKEND="x11")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        theme = "Adwaita-dark" if dark else "Adwaita"
        capture_window(out, f"gnome-calculator_{theme}_s1.0", ["gnome-calculator"], env, "gnome-calculator", 3.5,
                       False)
    env = dict(os.environ, DISPLAY=DISPLAY, NO_AT_BRIDGE="1", HOME=str(home))
    capture_window(out, "mtpaint_default_s1.0", ["mtpaint"], env, "mtpaint", 3.0, True)


def capture_qt_programs(out: pathlib.Path, home: pathlib.Path):
    conf = home / "qt" / "qt5ct"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "qt5ct.conf").write_text(
        "[Appearance]\ncustom_palette=true\ncolor_scheme_path=/usr/share/qt5ct/colors/darker.conf\n"
        "style=Fusion\nicon_theme=hicolor\n")
    for theme in QT_THEMES:
        for scale in SCALES:
            env = dict(os.environ, DISPLAY=DISPLAY, QT_SCALE_FACTOR=scale, HOME=str(home), QT_QPA_PLATFORM="xcb")
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            if theme == "fusion-dark":
                env.update(QT_QPA_PLATFORMTHEME="qt5ct", XDG_CONFIG_HOME=str(home / "qt"))
            else:
                env.update(QT_STYLE_OVERRIDE=theme, XDG_CONFIG_HOME=str(home / "config"))
            for app, cmd, klass, maximise in QT_PROGRAMS:
                capture_window(out, f"{app}_{theme}_s{scale}", cmd, env, klass, 3.0, maximise)
            print(f"Qt programs, {theme} at {scale}", flush=True)


def capture_xcalc(out: pathlib.Path):
    app = subprocess.Popen(["xcalc"], env=dict(os.environ, DISPLAY=DISPLAY), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        grab(out / "xcalc_default_s1.0.png")
    finally:
        stop(app)


def winecfg_tab(tab: str, dpi: int) -> str:
    """A click on one of winecfg's tabs, as press() takes it (positions at 96 DPI, scaled)."""
    two_rows, one_row = WINECFG_TABS[tab]
    x, y = two_rows if dpi < 144 else (round(v * 96 / dpi) for v in one_row)
    return f"click:{x},{y}"


def capture_wine(out: pathlib.Path, prefix_path: pathlib.Path):
    """Wine's programs in a 1600 x 1000 Wine desktop (Wine draws the Windows frames and title bars itself)."""
    # A scratch HOME: the prefix links the user's Desktop and Documents there, and winefile shows it.
    prefix = wineprefix.Prefix(prefix_path, DISPLAY, home=prefix_path.parent / "wine-home")
    home = prefix.home

    def start_desktop():
        # The desktop window first, so that it is drawn before any program starts; wineserver -k ends it.
        prefix.start("explorer", f"/desktop=shot,{SIZE[0]}x{SIZE[1]}")
        time.sleep(3)

    try:
        prefix.boot()
        # Every program into one virtual desktop the size of the screen.
        prefix.use_desktop("shot", SIZE)
        for theme in ("classic", "dark"):
            for scale, dpi in WINE_DPIS.items():
                prefix.stop()
                prefix.set_dpi(dpi)
                if theme == "dark":  # after the classic captures, so nothing to restore
                    prefix.set_colours(WINE_DARK)
                start_desktop()
                for name, cmd, wait, keys, maximise in WINE_PROGRAMS:
                    try:
                        app = prefix.start(*cmd, cwd=home)
                    except OSError as e:
                        print(f"wine {name}: did not start ({e})", flush=True)
                        continue
                    try:
                        time.sleep(wait)
                        if maximise:
                            press(["alt+space", "x"], 0.5)
                        press([winecfg_tab(k[4:], dpi) if k.startswith("tab:") else k for k in keys],
                              scale=dpi / 96)
                        time.sleep(1.0 if keys else 0.5)
                        grab(out / f"wine-{name}_{theme}_s{scale}.png")
                    finally:
                        stop(app)
                        if name == "cmd":  # the console and cmd outlive wineconsole
                            prefix.stop()
                            start_desktop()
                        time.sleep(0.5)
                print(f"Wine programs, {theme} at {dpi} DPI", flush=True)
    finally:
        prefix.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    args = parser.parse_args(argv)
    install()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    server = subprocess.Popen(["Xvfb", DISPLAY, "-screen", "0", f"{SIZE[0]}x{SIZE[1]}x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Programs' settings and the Wine prefix (about 700 MB) live in a scratch folder, deleted afterwards.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="capture_apps_"))
    try:
        time.sleep(2)
        for theme in THEMES:
            for scale in SCALES:
                capture_widget_factory(out, theme, scale)
                print(f"widget factory, {theme} at {scale}", flush=True)
        # One toolkit's failure (a missing program, a hung start) leaves the others to run.
        for part in (lambda: capture_xcalc(out), lambda: capture_gtk_programs(out, scratch / "home"),
                     lambda: capture_qt_programs(out, scratch / "home"),
                     lambda: capture_wine(out, scratch / "wineprefix")):
            try:
                part()
            except (OSError, subprocess.SubprocessError) as e:
                print(f"failed: {e!r}", flush=True)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{out}: {len(list(out.glob('*.png')))} screenshots in {time.monotonic() - start:.0f} s")


if __name__ == "__main__":
    main()
