"""The module's grey conversion in numpy, for the benchmarks, the tools and
the tests: every image they hand to the module as a grey needle, or compare
with what the module sees on the screen, goes through these."""

from __future__ import annotations

import numpy as np


def grey(rgb):
    """(29 B + 150 G + 77 R) >> 8 of an RGB array (any leading shape, uint8
    channels last), as the module converts each captured pixel."""
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((29 * b + 150 * g + 77 * r) >> 8).astype(np.uint8)


def grey_of_bgra(bgra):
    """The same of a BGRA (or BGR) array, the capture's byte order."""
    return grey(bgra[..., 2::-1])


def bgra(rgb):
    """An RGB array as the opaque BGRA pixels the simulated desktop takes."""
    out = np.full(rgb.shape[:2] + (4,), 255, np.uint8)
    out[..., 0], out[..., 1], out[..., 2] = rgb[..., 2], rgb[..., 1], rgb[..., 0]
    return out
