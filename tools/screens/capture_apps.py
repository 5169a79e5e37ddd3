"""Screenshots of real applications from Debian's packages, drawn by their
own toolkits on a virtual X display (Xvfb), at several text scales and in
several themes: GTK 3's widget factory (a page of every kind of GTK
control) and the X11 calculator.

    python tools/screens/capture_apps.py data/generated/apps

Installs its Debian packages first when they are missing (root). Writes
OUT/{app}_{theme}_s{scale}.png. The GTK scale is GDK_DPI_SCALE (text and
the widgets sized by it; GTK 3 scales the rest only by whole factors), so
the same control at two scales is a natural but not exact pair. Training
uses these as screenshots (blocks with content); the held-out screens are
elsewhere (tools/train/data.py).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import struct
import subprocess
import time

import numpy as np
from PIL import Image

PACKAGES = {"Xvfb": "xvfb", "xwd": "x11-apps", "xdotool": "xdotool", "gtk3-widget-factory": "gtk-3-examples"}
THEMES = ("Adwaita", "Adwaita:dark", "HighContrast", "HighContrastInverse")
SCALES = ("1.0", "1.25", "1.5")
DISPLAY = ":77"
SIZE = (1600, 1000)


def install():
    missing = [pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None]
    if not os.path.exists("/usr/share/themes/HighContrast"):
        missing.append("gnome-themes-extra")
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


def grab(out: pathlib.Path):
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", DISPLAY], check=True, capture_output=True).stdout
    Image.fromarray(read_xwd(dump)).save(out)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=DISPLAY), capture_output=True, text=True)


def capture_widget_factory(out: pathlib.Path, theme: str, scale: str):
    env = dict(os.environ, DISPLAY=DISPLAY, GTK_THEME=theme, GDK_DPI_SCALE=scale, NO_AT_BRIDGE="1")
    app = subprocess.Popen(["gtk3-widget-factory"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)
        windows = xdotool("search", "--onlyvisible", "--class", "gtk3-widget-factory").stdout.split()
        for w in windows:
            xdotool("windowmove", w, "0", "0")
        time.sleep(0.5)
        grab(out / f"gtkfactory_{theme.replace(':', '-')}_s{scale}.png")
    finally:
        app.terminate()
        app.wait()


def capture_xcalc(out: pathlib.Path):
    app = subprocess.Popen(["xcalc"], env=dict(os.environ, DISPLAY=DISPLAY), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        grab(out / "xcalc_default_s1.0.png")
    finally:
        app.terminate()
        app.wait()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    args = parser.parse_args(argv)
    install()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    server = subprocess.Popen(["Xvfb", DISPLAY, "-screen", "0", f"{SIZE[0]}x{SIZE[1]}x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        for theme in THEMES:
            for scale in SCALES:
                capture_widget_factory(out, theme, scale)
                print(f"{theme} at {scale}", flush=True)
        capture_xcalc(out)
    finally:
        server.terminate()
        server.wait()
    print(f"{out}: {len(list(out.glob('*.png')))} screenshots")


if __name__ == "__main__":
    main()
