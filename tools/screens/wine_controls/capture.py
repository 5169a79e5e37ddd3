"""Standard Windows controls drawn by Wine's user32 and comctl32 at several
DPIs and in a high-contrast colour scheme, with the exact box of every
control and item, for the scale-tolerant locate's benchmark and training.

    python tools/screens/wine_controls/capture.py [OUT] [--jobs 3] [--conditions classic-96,hc-96]

OUT defaults to data/generated/wine_controls. Installs what it needs when
it is missing (root; Debian's wine64, fonts-wine, xvfb and mingw-w64),
compiles dialogs.c (beside this file) with mingw-w64, and runs it under
Wine once per condition (CONDITIONS), each in a fresh prefix with its own
wineserver and virtual X display, several at once (--jobs):

- classic-96, classic-120, classic-144, classic-192: Windows' classic
  "Windows Standard" colours (CLASSIC), LogPixels 96, 120, 144 and 192;
- hc-96, hc-120, hc-144: the High Contrast Black scheme (HIGH_CONTRAST:
  black window and button faces, white text, cyan selection, yellow
  hot-tracking and title text, green disabled text).

Visual styles are off in every condition (a new prefix turns on Wine's
"Light" style, whose own colours would stand in for the scheme's), so the
controls are drawn the classic way from the scheme's colours, as Windows
draws them in its classic and high-contrast modes. The program is DPI
aware, so Windows (here Wine) draws the dialogs again at each DPI: text at
the bigger font, sizes from the font's dialog base units, some parts at a
fixed size (toolbar bitmaps, up-downs, one-pixel borders).

For every dialog of layouts.py and condition it writes

- OUT/{dialog}_{condition}.png: the dialog's whole window, frame and
  caption included, and OUT/{dialog}_{condition}.json: the condition, its
  DPI (as the program saw it), which half the dialog is in ("training" or
  "heldout"), and "elements": each control and each wholly visible item of
  one (list box rows, list view items, labels and cells, header items,
  tree items, toolbar buttons, tabs, status bar parts) with its key (the
  same element at every DPI and in every scheme has the same key), kind,
  Windows class, part, text and box (x0, y0, x1, y1) in the image's pixels;
- OUT/{dialog}_{condition}_screen.png and .json: a 1280 x 1024 screen, the
  dialog at SCREEN_OFFSET over two other dialogs of its own half (same
  condition) on the scheme's desktop colour, with the boxes shifted onto
  the screen, for whole-screen searches.

Training reads the first half of the dialogs (layouts.TRAINING), the
benchmark the second (layouts.HELDOUT). A run takes about a minute or two.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path[:0] = [p for p in (str(HERE), str(HERE.parent)) if p not in sys.path]

import layouts  # noqa: E402
import wineprefix  # noqa: E402
from records import REFERENCE, SEARCHED  # noqa: E402

# Windows' classic "Windows Standard" scheme, as HKCU\Control Panel\Colors holds it ("R G B").
CLASSIC = {
    "Background": "58 110 165", "Window": "255 255 255", "WindowText": "0 0 0", "WindowFrame": "0 0 0",
    "ButtonFace": "212 208 200", "ButtonText": "0 0 0", "ButtonHilight": "255 255 255", "ButtonLight": "212 208 200",
    "ButtonShadow": "128 128 128", "ButtonDkShadow": "64 64 64", "ButtonAlternateFace": "181 181 181",
    "GrayText": "128 128 128", "Hilight": "10 36 106", "HilightText": "255 255 255", "HotTrackingColor": "0 0 200",
    "ActiveTitle": "10 36 106", "GradientActiveTitle": "166 202 240", "TitleText": "255 255 255",
    "InactiveTitle": "128 128 128", "GradientInactiveTitle": "192 192 192", "InactiveTitleText": "212 208 200",
    "ActiveBorder": "212 208 200", "InactiveBorder": "212 208 200", "AppWorkSpace": "128 128 128",
    "Menu": "212 208 200", "MenuBar": "212 208 200", "MenuText": "0 0 0", "MenuHilight": "10 36 106",
    "InfoWindow": "255 255 225", "InfoText": "0 0 0", "Scrollbar": "212 208 200",
}
# Windows' High Contrast Black scheme, as HKCU\Control Panel\Colors holds it ("R G B").
HIGH_CONTRAST = {
    "Background": "0 0 0", "Window": "0 0 0", "WindowText": "255 255 255", "WindowFrame": "255 255 255",
    "ButtonFace": "0 0 0", "ButtonText": "255 255 255", "ButtonHilight": "255 255 255", "ButtonLight": "192 192 192",
    "ButtonShadow": "128 128 128", "ButtonDkShadow": "255 255 255", "ButtonAlternateFace": "0 0 0",
    "GrayText": "63 242 63", "Hilight": "26 235 255", "HilightText": "0 0 0", "HotTrackingColor": "255 255 0",
    "ActiveTitle": "0 0 0", "GradientActiveTitle": "0 0 0", "TitleText": "255 255 0",
    "InactiveTitle": "0 0 0", "GradientInactiveTitle": "0 0 0", "InactiveTitleText": "192 192 192",
    "ActiveBorder": "128 128 128", "InactiveBorder": "128 128 128", "AppWorkSpace": "0 0 0",
    "Menu": "0 0 0", "MenuBar": "0 0 0", "MenuText": "255 255 255", "MenuHilight": "26 235 255",
    "InfoWindow": "0 0 0", "InfoText": "255 255 255", "Scrollbar": "0 0 0",
}
# condition: (DPI, colour scheme, the desktop colour of its screens)
CONDITIONS = {
    "classic-96": (96, CLASSIC, (58, 110, 165)),
    "classic-120": (120, CLASSIC, (58, 110, 165)),
    "classic-144": (144, CLASSIC, (58, 110, 165)),
    "classic-192": (192, CLASSIC, (58, 110, 165)),
    "hc-96": (96, HIGH_CONTRAST, (0, 0, 0)),
    "hc-120": (120, HIGH_CONTRAST, (0, 0, 0)),
    "hc-144": (144, HIGH_CONTRAST, (0, 0, 0)),
}
assert set(CONDITIONS) == {REFERENCE, *SEARCHED}

SCREEN = (1280, 1024)
SCREEN_OFFSET = (64, 48)  # the dialog's top-left on its screen
DESKTOP = (1600, 1200)  # Wine's virtual desktop: the dialog at 192 DPI fits
OUT = ROOT / "data" / "generated" / "wine_controls"

# What is needed, and the Debian package that brings it.
NEEDED = {
    wineprefix.WINE: "wine64",
    str(wineprefix.WINE_FONTS / "tahoma.ttf"): "fonts-wine",
    "/usr/bin/Xvfb": "xvfb",
    "/usr/bin/x86_64-w64-mingw32-gcc-posix": "gcc-mingw-w64-x86-64-posix",
    "/usr/bin/x86_64-w64-mingw32-windres": "binutils-mingw-w64-x86-64",
}


def install():
    missing = sorted({pkg for path, pkg in NEEDED.items() if not os.path.exists(path)})
    if not missing:
        return
    if os.geteuid() != 0:
        raise SystemExit(f"missing Debian packages {' '.join(missing)}: run as root or install them")
    print(f"installing {' '.join(missing)}", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], check=True, env=env)


def build(work: pathlib.Path) -> pathlib.Path:
    """dialogs.exe in `work`, its manifest (DPI aware, common controls 6) linked in as a resource."""
    for name in ("dialogs.c", "dialogs.rc", "dialogs.manifest"):
        shutil.copy(HERE / name, work / name)
    subprocess.run(["x86_64-w64-mingw32-windres", "dialogs.rc", "-O", "coff", "-o", "dialogs_rc.o"], cwd=work,
                   check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-Wall", "-municode", "-mwindows", "-static",
                    "-o", "dialogs.exe", "dialogs.c", "dialogs_rc.o", "-lcomctl32", "-lgdi32", "-luser32"],
                   cwd=work, check=True)
    return work / "dialogs.exe"


def windows_path(path: pathlib.Path) -> str:
    """A host path as Wine's Z: drive shows it."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def run_condition(condition: str, exe: pathlib.Path, layout_file: pathlib.Path, work: pathlib.Path):
    """Runs dialogs.exe in a fresh prefix set to the condition; returns the folder of its raw output."""
    dpi, colours, _ = CONDITIONS[condition]
    raw = work / condition / "raw"
    raw.mkdir(parents=True)
    started = time.monotonic()
    with wineprefix.Display(DESKTOP, log=work / condition / "xvfb.log") as display:
        prefix = wineprefix.Prefix(work / condition / "prefix", display.name, home=work / condition / "home")
        try:
            prefix.boot()
            prefix.use_desktop("controls", DESKTOP)
            prefix.set_dpi(dpi)
            prefix.visual_styles_off()
            prefix.set_colours(colours)
            prefix.stop()  # the registry is read again when the next program starts the server
            log = work / condition / "dialogs.log"
            with open(log, "wb") as f:
                done = prefix.run(windows_path(exe), windows_path(layout_file), windows_path(raw), timeout=300,
                                  stdout=f, stderr=f)
            if done.returncode != 0:
                print(f"{condition}: dialogs.exe exited with {done.returncode}: {log.read_text(errors='replace')}",
                      flush=True)
        finally:
            prefix.stop()
    print(f"{condition}: {len(list(raw.glob('*.json')))} dialogs in {time.monotonic() - started:.0f} s", flush=True)
    return raw


def read_capture(raw: pathlib.Path, name: str):
    """(RGB pixels, the program's record) of one dialog's raw output."""
    meta = json.loads((raw / f"{name}.json").read_text(encoding="utf-8"))
    w, h = meta["size"]
    bgra = np.fromfile(raw / f"{name}.bgra", np.uint8)
    if bgra.size != w * h * 4:
        raise ValueError(f"{name}: {bgra.size} bytes of pixels for {w} x {h}")
    return np.ascontiguousarray(bgra.reshape(h, w, 4)[..., 2::-1]), meta


def half_of(name: str) -> str:
    return "training" if name in {d.name for d in layouts.TRAINING} else "heldout"


def shifted(elements, dx, dy):
    """The elements with their boxes moved by (dx, dy)."""
    return [dict(e, box=[e["box"][0] + dx, e["box"][1] + dy, e["box"][2] + dx, e["box"][3] + dy]) for e in elements]


def paste(screen: np.ndarray, image: np.ndarray, x: int, y: int):
    """Draws image onto screen with its top-left at (x, y), clipped to the screen."""
    sh, sw = screen.shape[:2]
    h, w = image.shape[:2]
    x0, y0, x1, y1 = max(0, x), max(0, y), min(sw, x + w), min(sh, y + h)
    if x0 < x1 and y0 < y1:
        screen[y0:y1, x0:x1] = image[y0 - y:y1 - y, x0 - x:x1 - x]


def background_places(sizes, screen=SCREEN):
    """Where the windows behind the dialog go, given their (w, h): the first
    against the bottom-right corner, the second against the top-right, each
    16 px in from the edges (partly off the screen when it is too big)."""
    sw, sh = screen
    corners = ((sw - 16, sh - 16, 1, 1), (sw - 16, 16, 1, 0))
    return [(right - w if fx else right, bottom - h if fy else bottom)
            for (w, h), (right, bottom, fx, fy) in zip(sizes, corners)]


def compose(dialog: np.ndarray, elements, behind, colour, offset=SCREEN_OFFSET, screen=SCREEN):
    """A screen: the desktop colour, the `behind` images (at most two) at
    background_places, the dialog on top at `offset`. Returns the screen
    (RGB), the elements shifted onto it and where each window behind went.
    Raises ValueError when the dialog does not fit on the screen whole."""
    h, w = dialog.shape[:2]
    ox, oy = offset
    if ox < 0 or oy < 0 or ox + w > screen[0] or oy + h > screen[1]:
        raise ValueError(f"a {w} x {h} dialog at {offset} does not fit a {screen[0]} x {screen[1]} screen")
    out = np.empty((screen[1], screen[0], 3), np.uint8)
    out[:] = colour
    places = background_places([(b.shape[1], b.shape[0]) for b in behind[:2]], screen)
    for image, (x, y) in reversed(list(zip(behind[:2], places))):
        paste(out, image, x, y)
    paste(out, dialog, ox, oy)
    return out, shifted(elements, ox, oy), places


def check_against_reference(name, records):
    """Lines on what differs from the reference condition's capture of the
    dialog: the DPI not the condition's, elements missing or added."""
    lines = []
    reference = {e["key"] for e in records[REFERENCE]["elements"]} if REFERENCE in records else None
    for condition, meta in records.items():
        if meta["dpi"] != CONDITIONS[condition][0] or meta.get("window_dpi") not in (0, meta["dpi"]):
            lines.append(f"{name} {condition}: the program saw {meta['dpi']} DPI (window {meta.get('window_dpi')})")
        if reference is not None:
            keys = {e["key"] for e in meta["elements"]}
            for keys_, what in ((sorted(reference - keys), f"of {REFERENCE} not visible"),
                                (sorted(keys - reference), f"visible, not in {REFERENCE}")):
                if keys_:
                    lines.append(f"{name} {condition}: {len(keys_)} elements {what} "
                                 f"({', '.join(keys_[:6])}{'...' if len(keys_) > 6 else ''})")
    return lines


def write_outputs(raws, out: pathlib.Path):
    """PNG and JSON for every capture, and the composed screens; returns the check's lines."""
    from PIL import Image

    captures = {}
    for condition, raw in raws.items():
        for d in layouts.DIALOGS:
            if (raw / f"{d.name}.json").exists():
                captures[(d.name, condition)] = read_capture(raw, d.name)
    lines = []
    for d in layouts.DIALOGS:
        records = {}
        for condition in raws:
            if (d.name, condition) not in captures:
                lines.append(f"{d.name} {condition}: not captured")
                continue
            rgb, meta = captures[(d.name, condition)]
            meta = dict(meta, condition=condition, half=half_of(d.name),
                        colours="high contrast" if CONDITIONS[condition][1] is HIGH_CONTRAST else "classic")
            records[condition] = meta
            stem = f"{d.name}_{condition}"
            Image.fromarray(rgb).save(out / f"{stem}.png")
            (out / f"{stem}.json").write_text(json.dumps(meta, indent=1))
            # The two dialogs after it in its own half, as windows behind it.
            half = layouts.TRAINING if d in layouts.TRAINING else layouts.HELDOUT
            k = half.index(d)
            others = [half[(k + j) % len(half)].name for j in (1, 2)]
            behind = [captures[(o, condition)][0] for o in others if (o, condition) in captures]
            screen, elements, places = compose(rgb, meta["elements"], behind, CONDITIONS[condition][2])
            Image.fromarray(screen).save(out / f"{stem}_screen.png")
            screen_meta = dict(meta, size=list(SCREEN), offset=list(SCREEN_OFFSET), elements=elements,
                               client=[v + SCREEN_OFFSET[i % 2] for i, v in enumerate(meta["client"])],
                               behind=[dict(dialog=o, place=list(p)) for o, p in zip(others, places)])
            (out / f"{stem}_screen.json").write_text(json.dumps(screen_meta, indent=1))
        lines += check_against_reference(d.name, records)
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", nargs="?", default=str(OUT))
    parser.add_argument("--jobs", type=int, default=3, help="conditions captured at once")
    parser.add_argument("--conditions", default=",".join(CONDITIONS),
                        help="comma-separated, of " + ", ".join(CONDITIONS))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (prefixes, logs, raw output)")
    args = parser.parse_args(argv)
    conditions = [c for c in args.conditions.split(",") if c]
    unknown = [c for c in conditions if c not in CONDITIONS]
    if unknown:
        parser.error(f"unknown conditions {', '.join(unknown)}")
    for d in layouts.DIALOGS:
        problems = layouts.clashes(d)
        if problems:
            raise SystemExit("layout problems:\n" + "\n".join(problems))
    install()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    # Each prefix is about 700 MB; the scratch folder goes at the end.
    work = pathlib.Path(tempfile.mkdtemp(prefix="wine_controls_"))
    try:
        exe = build(work)
        layout_file = work / "layouts.txt"
        layout_file.write_text(layouts.layout_lines(), encoding="utf-8")
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            futures = {c: pool.submit(run_condition, c, exe, layout_file, work) for c in conditions}
            raws = {}
            for c, f in futures.items():
                try:
                    raws[c] = f.result()
                except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                    print(f"{c}: failed: {e!r}", flush=True)
        lines = write_outputs(raws, out)
    finally:
        if args.keep:
            print(f"scratch folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    for line in lines:
        print(line)
    print(f"{out}: {len(list(out.glob('*_screen.png')))} dialog captures and as many screens "
          f"in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
