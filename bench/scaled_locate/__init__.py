"""The scale- and theme-tolerant location benchmark (bench/bench_locate_scaled.py).

- cases: the searches drawn from the held-out data (Case), and the copy tests they rest on;
- sides: what answers each search (the module's calls, the OpenCV recipe, TinyLocate, exact SAD);
- misses: the module's misses where the recipe hits, probed near the true box and saved as images;
- figures: every accuracy figure, computed into a plain dict that JSON holds;
- speed: the speed tables' measurement, into the same dict;
- report: the text of every table, rendered from that dict alone;
- main: the command line.
"""

from __future__ import annotations

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# tools/train's data, network and train, the simulated desktop, tools/screens' layouts, tools/greylevels.
sys.path[:0] = [p for p in (str(ROOT / "tools" / "train"), str(ROOT / "tests" / "python"),
                            str(ROOT / "tools" / "screens"), str(ROOT / "tools")) if p not in sys.path]
