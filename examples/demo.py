"""The module doing its job on the simulated desktop (on Windows: the real one).

Each step of the demo lives in examples/steps/ as a module with a
`run(rc, desktop)` function; steps run in the order of their file names.
`desktop` is the simulated desktop's test interface on this host (None on
Windows, where the steps act on the real desktop). A step whose `run` takes a
third parameter also gets the demo's picture (examples/picture.py) and adds
what it found to it: `picture.box(left, top, width, height, label, kind)`,
`picture.path(points, label, kind)`. At the end the demo draws them all on a
capture of the screen and writes it as a PNG (--picture, by default
build/demo/screen.png).
"""

import argparse
import importlib.util
import inspect
import os
import sys

import _rust_core as rc

from picture import Picture

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))


def simulated_desktop():
    if sys.platform == "win32":
        return None
    from simdesktop import SIM  # the same library the module loaded

    SIM.reset()
    return SIM


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--picture", default=os.path.join(HERE, "..", "build", "demo", "screen.png"),
                        help="where to write the picture of the screen with what was found")
    args = parser.parse_args()

    desktop = simulated_desktop()
    picture = Picture()
    steps_dir = os.path.join(HERE, "steps")
    for name in sorted(os.listdir(steps_dir)):
        if not (name.endswith(".py") and name[0] == "s"):
            continue
        found = importlib.util.spec_from_file_location(name[:-3], os.path.join(steps_dir, name))
        step = importlib.util.module_from_spec(found)
        found.loader.exec_module(step)
        print(f"--- {step.__doc__.strip().splitlines()[0] if step.__doc__ else name}")
        if len(inspect.signature(step.run).parameters) >= 3:
            step.run(rc, desktop, picture)
        else:
            step.run(rc, desktop)

    path = os.path.abspath(args.picture)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    picture.save(rc, path)
    print(f"--- picture: the screen with what was found ({len(picture.shapes)} shapes): {path}")


if __name__ == "__main__":
    main()
