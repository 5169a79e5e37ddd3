"""Screenshots of GTK 3's widget factory at scale 1.0 in four themes, for the
scaled-locate bench's real-toolkit theme pairs (bench_locate_scaled.py):

    Adwaita / Adwaita:dark            a light and a dark theme, same metrics
    HighContrast / HighContrastInverse a theme and its inverted twin

Within a pair the widgets keep their places (the themes change colours, not
sizes), so a block cut from one capture has its true place in the other at
the same coordinates; the bench checks that per block from the edges of both.
Across display scales the factory reflows its text, so no exact places exist
there and only scale 1.0 is taken.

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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    server = subprocess.Popen(["Xvfb", capture_apps.DISPLAY, "-screen", "0",
                               f"{capture_apps.SIZE[0]}x{capture_apps.SIZE[1]}x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        for theme in THEMES:
            capture_apps.capture_widget_factory(out, theme, "1.0")
            print(f"widget factory, {theme}", flush=True)
    finally:
        server.terminate()
        server.wait()
    print(f"{out}: {len(list(out.glob('*.png')))} screenshots")


if __name__ == "__main__":
    main()
