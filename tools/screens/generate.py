"""Generates the synthetic screen set that TinyLocate training reads.

Every layout is drawn at display scales 100 %, 125 % and 150 % in two themes
(six images), with the boxes of its visible widgets at each scale:

    OUT/train/L000123_s1.25_dark.png   ...   OUT/train/L000123.json
    OUT/heldout/...                        (layouts training never sees)

Layout seeds 0 .. N-1 are for training, seeds from 1,000,000 up are held out.
The set is reproducible from these numbers alone; it stays out of git
(regenerate it with this command, which takes a few minutes):

    python tools/screens/generate.py data/generated/synth --train 600 --heldout 60
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import widgets  # noqa: E402

SCALES = (1.0, 1.25, 1.5)
HELDOUT_BASE = 1_000_000


def themes_for(seed: int):
    rng = np.random.default_rng([seed, 7])
    first, second = rng.choice(len(widgets.THEME_NAMES), 2, replace=False)
    return widgets.THEME_NAMES[first], widgets.THEME_NAMES[second]


def write_layout(out: pathlib.Path, seed: int) -> None:
    meta_path = out / f"L{seed:07d}.json"
    if meta_path.exists():
        return
    layout = widgets.make_layout(seed)
    meta = {"seed": seed, "themes": list(themes_for(seed)), "scales": list(SCALES), "boxes": {}}
    for scale in SCALES:
        for theme in meta["themes"]:
            image, boxes = widgets.render(layout, scale, theme)
            image.save(out / f"L{seed:07d}_s{scale}_{theme}.png", compress_level=1)
        meta["boxes"][str(scale)] = [list(b[:4]) + [b[4]] for b in widgets.visible_boxes(boxes)]
    meta_path.write_text(json.dumps(meta))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--train", type=int, default=600)
    parser.add_argument("--heldout", type=int, default=60)
    args = parser.parse_args(argv)
    root = pathlib.Path(args.out)
    for part, seeds in (("heldout", range(HELDOUT_BASE, HELDOUT_BASE + args.heldout)), ("train", range(args.train))):
        (root / part).mkdir(parents=True, exist_ok=True)
        for i, seed in enumerate(seeds):
            write_layout(root / part, seed)
            if (i + 1) % 50 == 0:
                print(f"{part}: {i + 1} layouts", flush=True)
    print(f"{root}: {args.train} training and {args.heldout} held-out layouts")


if __name__ == "__main__":
    main()
