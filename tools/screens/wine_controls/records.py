"""capture.py's output as the benchmark and the placement check's training
read it: one half of the dialogs (capture.py's "training" or "heldout"),
by dialog and condition, the dialog's capture and its elements' boxes, or
its 1280 x 1024 screen's (screen=True).

    from wine_controls import records     # tools/screens on sys.path
    captures = records.Captures("data/generated/wine_controls", "heldout")
"""

from __future__ import annotations

import functools
import json
import pathlib

import numpy as np
from PIL import Image

# The condition needles are cut from, and those they are searched for in (capture.py's names).
REFERENCE = "classic-96"
SEARCHED = ("classic-120", "classic-144", "classic-192", "hc-96", "hc-120", "hc-144")


def dpi_of(condition):
    """The DPI a condition's name gives ("hc-120": 120)."""
    return int(condition.rsplit("-", 1)[1])


@functools.lru_cache(maxsize=512)
def _read(path):
    return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))


@functools.lru_cache(maxsize=128)
def _rgb(path):
    return np.asarray(Image.open(path).convert("RGB"))


class Captures:
    def __init__(self, folder, half):
        self.folder = pathlib.Path(folder)
        self.half = half
        suffix = f"_{REFERENCE}.json"
        self.dialogs = sorted(p.name[:-len(suffix)] for p in self.folder.glob(f"*{suffix}")
                              if _read(str(p))["half"] == half)

    def stem(self, dialog, condition, screen=False):
        return self.folder / f"{dialog}_{condition}{'_screen' if screen else ''}"

    def has(self, dialog, condition):
        """Whether the dialog's capture and screen at the condition are both there."""
        return all(self.stem(dialog, condition, s).with_suffix(x).exists() for s in (False, True)
                   for x in (".png", ".json"))

    def record(self, dialog, condition, screen=False):
        return _read(str(self.stem(dialog, condition, screen).with_suffix(".json")))

    def image(self, dialog, condition, screen=False):
        return _rgb(str(self.stem(dialog, condition, screen).with_suffix(".png")))

    def boxes(self, dialog, condition, screen=False):
        """{element key: (x0, y0, x1, y1)}."""
        return {e["key"]: tuple(e["box"]) for e in self.record(dialog, condition, screen)["elements"]}

    def behind(self, dialog, condition=REFERENCE):
        """The dialogs the dialog's screen shows behind it."""
        return [b["dialog"] for b in self.record(dialog, condition, screen=True)["behind"]]

    def files(self):
        """Every file of this half, for a digest of what was read."""
        return sorted(p for d in self.dialogs for p in self.folder.glob(f"{d}_*") if p.suffix in (".png", ".json"))

    def wrong_dpi(self):
        """Lines on the records whose DPI is not their condition's: a capture
        whose DPI setting did not take effect."""
        out = []
        for d in self.dialogs:
            for condition in (REFERENCE,) + SEARCHED:
                if self.has(d, condition) and self.record(d, condition)["dpi"] != dpi_of(condition):
                    out.append(f"{self.stem(d, condition)}.json: drawn at {self.record(d, condition)['dpi']} DPI")
        return out
