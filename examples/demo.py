"""The module doing its job on the simulated desktop (on Windows: the real one).

Each step of the demo lives in examples/steps/ as a module with a
`run(rc, desktop)` function; steps run in the order of their file names.
`desktop` is the simulated desktop's test interface on this host (None on
Windows, where the steps act on the real desktop).
"""

import importlib.util
import os
import sys

import _rust_core as rc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))


def simulated_desktop():
    if sys.platform == "win32":
        return None
    from simdesktop import SIM  # the same library the module loaded

    SIM.reset()
    return SIM


def main():
    desktop = simulated_desktop()
    steps_dir = os.path.join(HERE, "steps")
    for name in sorted(os.listdir(steps_dir)):
        if not (name.endswith(".py") and name[0] == "s"):
            continue
        found = importlib.util.spec_from_file_location(name[:-3], os.path.join(steps_dir, name))
        step = importlib.util.module_from_spec(found)
        found.loader.exec_module(step)
        print(f"--- {step.__doc__.strip().splitlines()[0] if step.__doc__ else name}")
        step.run(rc, desktop)


if __name__ == "__main__":
    main()
