"""The locate functions on screenshots of real desktops (data/screens): menus
and labels whose text repeats, icons, grids, and large flat areas, in colour."""

import pathlib
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import greylevels  # noqa: E402

SCREENS = ROOT / "data" / "screens"
W = H = 16


def paint_screenshot(sim, name):
    """Puts the screenshot on the screen; returns its grey image as the module sees it."""
    rgb = np.asarray(Image.open(SCREENS / name).convert("RGB"))
    sim.put_pixels(0, 0, rgb.shape[1], rgb.shape[0], greylevels.bgra(rgb).tobytes())
    return greylevels.grey(rgb)


def window_hashes(grey):
    """A 64-bit hash of every H x W placement's pixels (arithmetic wraps)."""
    pixels = grey.astype(np.uint64)
    rows, columns = grey.shape[0] - H + 1, grey.shape[1] - W + 1
    across = np.zeros((grey.shape[0], columns), np.uint64)
    for dx in range(W):
        across = across * np.uint64(1_000_003) + pixels[:, dx : dx + columns]
    hashes = np.zeros((rows, columns), np.uint64)
    for dy in range(H):
        hashes = hashes * np.uint64(0x9E3779B97F4A7C15) + across[dy : dy + rows]
    return hashes


def exact_copies(grey, hashes, x, y):
    """Top-left corners of every exact copy of the block at (x, y), top to
    bottom then left to right."""
    needle = grey[y : y + H, x : x + W]
    ys, xs = np.nonzero(hashes == hashes[y, x])
    return [(int(cx), int(cy)) for cx, cy in zip(xs, ys) if np.array_equal(grey[cy : cy + H, cx : cx + W], needle)]


def busy_blocks(grey):
    """The 16 x 16 blocks on an 8-pixel grid, the most contrast first."""
    spread = sliding_window_view(grey, (H, W))[::8, ::8].std(axis=(2, 3))
    order = np.argsort(-spread, axis=None, kind="stable")
    return [(int(x) * 8, int(y) * 8) for y, x in zip(*np.unravel_index(order, spread.shape))]


def apart(copies):
    return all(abs(a[0] - b[0]) >= W or abs(a[1] - b[1]) >= H for i, a in enumerate(copies) for b in copies[:i])


@pytest.mark.parametrize("name", sorted(path.name for path in SCREENS.glob("*.png")))
def test_exact_search_finds_every_copy_and_nothing_else(sim, rc, name):
    grey = paint_screenshot(sim, name)
    hashes = window_hashes(grey)
    values, counts = np.unique(hashes, return_counts=True)
    unique, repeated = 0, 0
    for x, y in busy_blocks(grey)[:200]:
        count = counts[np.searchsorted(values, hashes[y, x])]
        if count > 256 or (count == 1 and unique >= 2):
            continue  # 256 matches at most; and enough unique blocks: look for some that repeat
        copies = exact_copies(grey, hashes, x, y)
        if not apart(copies):
            continue  # the search keeps only non-overlapping matches
        needle = grey[y : y + H, x : x + W]
        found = rc.locate_all_on_screen_rust(needle.tobytes(), W, H, 1.0, None, 256)
        assert found == [(cx, cy, W, H, 1.0) for cx, cy in copies], (x, y)
        assert rc.locate_on_screen_rust(needle.tobytes(), W, H, 1.0) == (*copies[0], W, H)
        unique += len(copies) == 1
        repeated += len(copies) > 1
        if repeated == 2:
            break
    assert repeated > 0, "no busy block of this screenshot repeats: the test shows little"
