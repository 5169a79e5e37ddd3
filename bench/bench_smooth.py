"""Step timing of move_to_smooth against the naive fixed-sleep glide, on the simulated desktop.

    PYTHONPATH=build-input .venv/bin/python bench/bench_smooth.py --repeats 5

Both sides glide from (0, 0) to the same target in the same number of
absolute moves through the module's SendInput, so the simulated desktop
stamps every event with the host's monotonic clock (sim_event.time_ns). The
naive side is the loop PyAutoGUI-style tweening uses: sleep duration/steps,
then move, repeated. Lateness of step i is its stamp minus its deadline,
t0 + i/steps * duration, where t0 is read just before the call (so the
module's own start-up, a few microseconds, counts against it). A third row,
the same absolute schedule written in Python with time.sleep, shows how
late the host wakes a sleeping thread at all.
"""

import argparse
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import _rust_core as rc  # noqa: E402
from simdesktop import SIM  # noqa: E402

TARGET = (1500, 900)


def step_position(start, end, t):
    """The module's step rounding: halves away from zero."""
    v = (end - start) * t + start
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def glide_module(duration, steps):
    rc.move_to_smooth(*TARGET, duration, steps)


def glide_naive(duration, steps):
    pause = duration / steps
    for i in range(1, steps + 1):
        time.sleep(pause)
        t = i / steps
        rc.set_cursor_pos(step_position(0, TARGET[0], t), step_position(0, TARGET[1], t))


def glide_python_absolute(duration, steps):
    """Yardstick: the same absolute schedule in Python, sleeping until each deadline."""
    start = time.monotonic()
    for i in range(1, steps + 1):
        delay = start + i * duration / steps - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = i / steps
        rc.set_cursor_pos(step_position(0, TARGET[0], t), step_position(0, TARGET[1], t))


def run_once(glide, duration, steps):
    SIM.reset()
    SIM.set_cursor(0, 0)
    t0 = time.monotonic_ns()  # the clock the simulated desktop stamps events with
    glide(duration, steps)
    events = SIM.events()
    positions = [(e.dx, e.dy) for e in events]
    late = [e.time_ns - (t0 + round(i * duration * 1e9 / steps)) for i, e in enumerate(events, 1)]
    return positions, late, rc.get_cursor_pos()


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(q * len(ordered)) - 1)]


def summarise(runs):
    """Medians over runs of each run's median, p99 and last-step lateness, in microseconds."""
    med = statistics.median(statistics.median(late) for late in runs) / 1e3
    p99 = statistics.median(percentile(late, 0.99) for late in runs) / 1e3
    last = statistics.median(late[-1] for late in runs) / 1e3
    worst = max(max(late) for late in runs) / 1e3
    return med, p99, last, worst


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"{'glide':>14} {'side':>8} {'median':>10} {'p99':>10} {'last step':>10} {'worst':>10}   (lateness, µs)")
    for duration, steps in [(0.5, 50), (2.0, 400)]:
        results = {}
        reference = None
        sides = [("module", glide_module), ("naive", glide_naive), ("absolute", glide_python_absolute)]
        for name, glide in sides:
            runs = []
            for _ in range(args.repeats):
                positions, late, end = run_once(glide, duration, steps)
                # Both sides must send the same moves and end on the target.
                if reference is None:
                    reference = positions
                if positions != reference or len(positions) != steps or end != TARGET:
                    sys.exit(f"{name} glide sent different moves or ended at {end}")
                runs.append(late)
            results[name] = summarise(runs)
        for name, (med, p99, last, worst) in results.items():
            print(f"{f'{duration} s / {steps}':>14} {name:>8} {med:10.1f} {p99:10.1f} {last:10.1f} {worst:10.1f}")
        ratio = results["naive"][2] / max(results["module"][2], 1e-3)
        print(f"{'':>14} last-step error, naive / module: {ratio:.0f}x")


if __name__ == "__main__":
    main()
