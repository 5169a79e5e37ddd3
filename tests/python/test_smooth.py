"""move_to_smooth, time_begin_period and time_end_period."""

import math
import os
import subprocess
import sys
import textwrap
import time

import pytest


def expected_moves(rc, sim, points):
    """The absolute events that set_cursor_pos sends for each pixel."""
    start = len(sim.events())
    for x, y in points:
        rc.set_cursor_pos(x, y)
    moves = [(e.dx, e.dy, e.flags) for e in sim.events()[start:]]
    return moves


def test_glide_steps_follow_the_schedule_and_end_on_the_target(sim, rc):
    sim.set_cursor(0, 0)
    before = time.monotonic_ns()
    rc.move_to_smooth(500, 300, 0.05, 5)
    events = sim.events()
    assert len(events) == 5
    assert [(e.dx, e.dy, e.flags) for e in events] == expected_moves(
        rc, sim, [(100, 60), (200, 120), (300, 180), (400, 240), (500, 300)])
    # Step i is never sent before i/steps of the duration has passed.
    for i, event in enumerate(events, 1):
        assert event.time_ns - before >= i * 10_000_000
    assert rc.get_cursor_pos() == (500, 300)
    assert sim.call_count("timeBeginPeriod") == sim.call_count("timeEndPeriod") == 1


def test_halves_round_away_from_zero(sim, rc):
    sim.set_virtual_desktop(-1920, -1080, 3840, 2160)
    sim.set_cursor(0, 0)
    rc.move_to_smooth(3, -3, 0.002, 2)
    steps = [(e.dx, e.dy) for e in sim.events()]
    assert steps == [m[:2] for m in expected_moves(rc, sim, [(2, -2), (3, -3)])]


def test_a_glide_to_where_the_cursor_is_repeats_the_position(sim, rc):
    sim.set_cursor(700, 100)
    rc.move_to_smooth(700, 100, 0.003, 3)
    events = sim.events()
    assert len(events) == 3 and len({(e.dx, e.dy) for e in events}) == 1


@pytest.mark.parametrize("duration, steps", [(0.0, 10), (-0.0, 10), (-1.0, 10), (1.0, 1), (1.0, 0), (1e300, 1)])
def test_immediate_moves(sim, rc, duration, steps):
    rc.move_to_smooth(100, 200, duration, steps)
    assert len(sim.events()) == 1
    assert rc.get_cursor_pos() == (100, 200)
    assert sim.call_count("timeBeginPeriod") == 0


@pytest.mark.parametrize(
    "duration, steps, message",
    [
        (math.nan, 1, "movement duration must be finite"),
        (math.inf, 10, "movement duration must be finite"),
        (-math.inf, 0, "movement duration must be finite"),
        (1e300, 10, "movement duration is outside the supported timer range"),
        (2.0**64, 2, "movement duration is outside the supported timer range"),
        (1e18, 2, "timer deadline overflow"),
    ],
)
def test_refused_durations_send_nothing(sim, rc, duration, steps, message):
    with pytest.raises(OSError) as raised:
        rc.move_to_smooth(1, 2, duration, steps)
    assert raised.value.args == (message,)
    assert sim.call_count("SendInput") == 0
    assert rc.time_end_period(1) == 97, "no timer resolution request is left behind"


def test_a_failure_midway_keeps_the_steps_sent_and_restores_the_resolution(sim, rc):
    sim.set_cursor(0, 0)
    sim.fail("SendInput", 5, skip=2, times=1)
    with pytest.raises(OSError) as raised:
        rc.move_to_smooth(400, 400, 0.02, 4)
    assert raised.value.args == ("SendInput inserted 0 of 1 events (Windows error: Access is denied. (os error 5))",)
    assert rc.get_cursor_pos() == (200, 200)
    assert sim.call_count("timeEndPeriod") == 1
    assert rc.time_end_period(1) == 97


def test_argument_conversion(sim, rc):
    with pytest.raises(TypeError, match=r"^argument 'duration': "):
        rc.move_to_smooth(1, 2, "0.5", 3)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        rc.move_to_smooth(1, 2, 0.5, 2**32)
    with pytest.raises(OverflowError):
        rc.move_to_smooth(2**31, 2, 0.5, 2)
    rc.move_to_smooth(x=5, y=6, duration=0, steps=True)
    assert rc.get_cursor_pos() == (5, 6)


def test_timer_periods_are_counted_per_period(sim, rc):
    assert rc.time_begin_period(1) == 0
    assert rc.time_begin_period(1) == 0
    assert rc.time_begin_period(0) == 97
    assert rc.time_begin_period(10**7) == 97
    # A movement's own begin/end pair leaves the caller's requests alone.
    rc.move_to_smooth(9, 9, 0.002, 2)
    assert [rc.time_end_period(1) for _ in range(3)] == [0, 0, 97]
    assert rc.time_end_period(5) == 97
    with pytest.raises(OverflowError) as raised:
        rc.time_begin_period(-1)
    assert not str(raised.value).startswith("argument")
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        rc.time_end_period(2**32)


def test_ctrl_c_waits_for_the_movement(rc):
    """The interrupt is raised only once move_to_smooth has returned."""
    script = textwrap.dedent(
        """
        import os, signal, threading, time
        import _rust_core as rc
        # A shell that starts a job in the background makes it ignore
        # SIGINT, and Python then raises no KeyboardInterrupt: ask for it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        start = rc.get_cursor_pos()

        def interrupt_once_moving():
            # However slow the machine, the signal comes while the cursor
            # moves, not before the call has begun.
            while rc.get_cursor_pos() == start:
                time.sleep(0.002)
            os.kill(os.getpid(), signal.SIGINT)

        started = time.monotonic()
        try:
            threading.Thread(target=interrupt_once_moving, daemon=True).start()
            rc.move_to_smooth(300, 300, 0.4, 40)
            time.sleep(2)
        except KeyboardInterrupt:
            print(rc.get_cursor_pos(), time.monotonic() - started)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(rc.__file__))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and out.stdout, out
    position, elapsed = out.stdout.rsplit(" ", 1)
    assert position == "(300, 300)", out
    assert float(elapsed) >= 0.4, out
