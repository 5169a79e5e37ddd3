"""The map of src/vision in docs/development.md names every file of the
folder, and only files that are there: a newcomer's tour that has gone stale
sends them to code that moved."""

from __future__ import annotations

import fnmatch
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
VISION = ROOT / "src" / "vision"


def map_patterns():
    text = (ROOT / "docs" / "development.md").read_text()
    section = text.split("## A map of `src/vision`", 1)[1].split("\n## ", 1)[0]
    patterns = []
    for row in section.splitlines():
        if not row.startswith("| `"):
            continue
        first_cell = row.split("|")[1]
        names = re.findall(r"`([^`]+)`", first_cell)
        # A name without a folder sits beside the previous one's (`kernel_tail.h`
        # after `exact/kernels*`).
        folder = ""
        for name in names:
            folder = name.rsplit("/", 1)[0] + "/" if "/" in name else folder
            patterns.append(name if "/" in name else folder + name)
    return patterns


def test_the_map_of_src_vision_matches_the_tree():
    patterns = map_patterns()
    files = sorted(str(p.relative_to(VISION)) for p in VISION.rglob("*") if p.is_file())
    assert patterns, "no map found"
    for pattern in patterns:
        assert any(fnmatch.fnmatch(f, pattern) for f in files), f"the map names {pattern}, which the tree lacks"
    unmapped = [f for f in files if not f.endswith("build.cmake") and not any(fnmatch.fnmatch(f, p) for p in patterns)]
    assert not unmapped, f"files of src/vision the map does not name: {unmapped}"
