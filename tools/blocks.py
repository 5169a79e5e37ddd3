"""Blocks drawn from captures, for the benchmarks and tools/verify: a box
of 16..128 px (log-uniform) at an aspect of 0.6..1.6, as
tools/train/data.py draws the screenshot blocks of its evaluation cases."""

from __future__ import annotations

import numpy as np


def draw_box(rng, w, h, even=False):
    """A block's box (x0, y0, x1, y1) in a w x h capture: 16..128 px
    (log-uniform) at an aspect of 0.6..1.6, at least 8 px a side; on even
    coordinates if asked; None when it does not fit. Four draws from rng
    (two when it does not fit)."""
    side = np.exp(rng.uniform(np.log(16), np.log(128)))
    aspect = np.exp(rng.uniform(np.log(0.6), np.log(1.6)))
    bw, bh = int(side * aspect**0.5), int(side / aspect**0.5)
    if even:
        bw, bh = bw // 2 * 2, bh // 2 * 2
    if min(bw, bh) < 8 or bw >= w or bh >= h:
        return None
    x0, y0 = int(rng.integers(0, w - bw)), int(rng.integers(0, h - bh))
    if even:
        x0, y0 = x0 // 2 * 2, y0 // 2 * 2
    return x0, y0, x0 + bw, y0 + bh
