"""Screenshots of GTK 3's widget factory at scale 1.0 in four themes, for the
scaled-locate bench's real-toolkit theme pairs (bench_locate_scaled.py):

    Adwaita / Adwaita:dark            a light and a dark theme, same metrics
    HighContrast / HighContrastInverse a theme and its inverted twin

Within a pair the widgets keep their places (the themes change colours, not
sizes), so a block cut from one capture has its true place in the other at
the same coordinates; the bench checks that per block from the edges of both.

Across display scales: GDK_DPI_SCALE (text only) reflows the factory, so it
has no exact places; GDK_SCALE=2 (GTK's whole-factor HiDPI scaling) lays the
same window out at twice the size, text and images drawn again at that
resolution, so a block at (x, y) at 1.0 is at (2x, 2y) at 2.0. Adwaita is
also taken that way (files ..._Adwaita_gdk2.png, on a 3200 x 2000 screen).

    .venv/bin/python bench/capture_theme_pairs.py data/generated/theme_pairs

Needs Xvfb, xwd, xdotool, gtk3-widget-factory and gnome-themes-extra (Debian
packages xvfb x11-apps xdotool gtk-3-examples gnome-themes-extra); uses the
capture helpers of tools/screens/capture_apps.py.
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools" / "screens"))
import capture_apps  # noqa: E402

THEMES = ("Adwaita", "Adwaita:dark", "HighContrast", "HighContrastInverse")
DOUBLE_SIZE = (3200, 2000)


def start_server(size):
    server = subprocess.Popen(["Xvfb", capture_apps.DISPLAY, "-screen", "0", f"{size[0]}x{size[1]}x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    return server


def capture_double(out: pathlib.Path, theme: str):
    """The factory's three pages at GDK_SCALE=2 (capture_apps.capture_widget_factory's
    clicks, at twice the coordinates)."""
    env = dict(capture_apps.os.environ, DISPLAY=capture_apps.DISPLAY, GTK_THEME=theme, GDK_SCALE="2",
               NO_AT_BRIDGE="1")
    app = subprocess.Popen(["gtk3-widget-factory"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tag = theme.replace(":", "-")
    corner = (str(DOUBLE_SIZE[0] - 1), str(DOUBLE_SIZE[1] - 1))
    try:
        time.sleep(3)
        windows = capture_apps.xdotool("search", "--onlyvisible", "--class", "gtk3-widget-factory").stdout.split()
        if not windows:
            raise SystemExit("the widget factory did not open a window at GDK_SCALE=2")
        for w in windows:
            capture_apps.xdotool("windowmove", w, "0", "0")
        capture_apps.xdotool("mousemove", *corner)
        time.sleep(1.0)
        capture_apps.grab(out / f"gtkfactory_{tag}_gdk2.png")
        width = int(capture_apps.xdotool("getwindowgeometry", "--shell", windows[0]).stdout.split("WIDTH=")[1].split()[0])
        for page, dx in ((2, 0), (3, 220)):
            capture_apps.xdotool("mousemove", str(width // 2 + dx), "44", "click", "1")
            capture_apps.xdotool("mousemove", *corner)  # no hover highlight
            time.sleep(1.0)
            capture_apps.grab(out / f"gtkfactory-page{page}_{tag}_gdk2.png")
    finally:
        capture_apps.stop(app)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    server = start_server(capture_apps.SIZE)
    try:
        for theme in THEMES:
            capture_apps.capture_widget_factory(out, theme, "1.0")
            print(f"widget factory, {theme}", flush=True)
    finally:
        server.terminate()
        server.wait()
    server = start_server(DOUBLE_SIZE)
    try:
        capture_double(out, "Adwaita")
        print("widget factory, Adwaita at GDK_SCALE=2", flush=True)
    finally:
        server.terminate()
        server.wait()
    print(f"{out}: {len(list(out.glob('*.png')))} screenshots")


if __name__ == "__main__":
    main()
