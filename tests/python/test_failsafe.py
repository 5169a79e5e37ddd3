"""The fail-safe hook: started once per process, a flag raised by a move to a corner.

The start happens once per process, so tests here work whether or not another
test started it already; what needs a fresh process runs in a subprocess.
"""

import os
import subprocess
import sys
import textwrap
import threading

import pytest
from cases import table

HERE = os.path.dirname(os.path.abspath(__file__))


def run_fresh(rc, body):
    """Runs `body` in a new interpreter with the module and the simulated desktop."""
    script = "import _rust_core as rc\nfrom simdesktop import SIM\n" + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(rc.__file__), HERE]))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def hook_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            names.append(f.read().strip())
    return names.count("marlin-failsafe")  # the host keeps 15 bytes of the name


def test_a_fresh_process_starts_with_the_flag_down(rc):
    lines = run_fresh(rc, """
        print(rc.check_failsafe_triggered(), rc.reset_failsafe_triggered())
        rc.set_cursor_pos(0, 0)
        print(rc.check_failsafe_triggered())  # nothing watches before the start
        print(rc.start_failsafe_hook(), rc.start_failsafe_hook())
        rc.set_cursor_pos(0, 0)
        print(rc.check_failsafe_triggered(), SIM.call_count("CreateThread"), SIM.call_count("SetWindowsHookExA"))
    """)
    assert lines == ["False None", "False", "None None", "True 1 1"]


def test_one_hook_thread_however_often_started(sim, rc):
    for _ in range(3):
        assert rc.start_failsafe_hook() is None
    assert hook_threads() == 1


@pytest.mark.parametrize(
    "left, top, width, height, x, y, corner", table("failsafe_corners.inc", "CORNER_CASE")
)
def test_corners_of_the_virtual_desktop(sim, rc, left, top, width, height, x, y, corner):
    rc.start_failsafe_hook()
    sim.set_virtual_desktop(left, top, width, height)
    rc.reset_failsafe_triggered()
    if width <= 0:
        # No desktop to aim at: a relative move (which reads no metrics).
        sim.set_cursor(x, y)
        rc.move_rel(0, 0)
    elif left <= x < left + width and top <= y < top + height:
        rc.set_cursor_pos(x, y)
    else:
        # Off the desktop, where no move can go: a click where the cursor is.
        sim.set_cursor(x, y)
        rc.send_inputs([(0, 0, 0, 0, 0x2)])
    assert rc.check_failsafe_triggered() is bool(corner)
    # The event reached the hook on its thread and was passed on.
    assert sim.call_count("hook:GetSystemMetrics") == 4
    assert sim.call_count("hook:CallNextHookEx") == 1


def test_the_flag_stays_up_until_reset(sim, rc):
    rc.start_failsafe_hook()
    rc.reset_failsafe_triggered()
    sim.set_cursor(500, 500)
    # A click batch and a glide that end in a corner count like any move.
    rc.move_to_smooth(1919, 1079, 0.005, 5)
    assert rc.check_failsafe_triggered() is True
    rc.send_inputs([(0, 960, 540, 0, 1), (0, 960, 540, 0, 2), (0, 960, 540, 0, 4)])
    assert rc.check_failsafe_triggered() is True
    assert rc.reset_failsafe_triggered() is None
    assert rc.check_failsafe_triggered() is False
    # The corner is tested against the desktop at the time of each event.
    sim.set_virtual_desktop(0, 0, 961, 541)
    rc.send_inputs([(0, 960, 540, 0, 0x2)])
    assert rc.check_failsafe_triggered() is True
    rc.reset_failsafe_triggered()


@pytest.mark.parametrize(
    "arm, message",
    [
        ('SIM.fail("CreateThread", 8)',
         "failed to spawn failsafe hook thread: Not enough memory resources are available to process this command. "
         "(os error 8)"),
        ('SIM.fail("SetWindowsHookExA", 1428)',
         "SetWindowsHookExA failed (Windows error: Cannot set nonlocal hook without a module handle. (os error 1428))"),
        # The call itself is the first entry; the second is the hook thread's start, which faults.
        ('SIM.fail("internal_fault", 0, skip=1)',
         "failsafe hook thread exited during startup: receiving on a closed channel"),
    ],
)
def test_a_failed_start_is_reported_again_without_a_second_attempt(rc, arm, message):
    lines = run_fresh(rc, f"""
        {arm}
        for _ in range(2):
            try:
                rc.start_failsafe_hook()
            except OSError as error:
                print(type(error).__name__, error.args)
        SIM.reset()
        try:
            rc.start_failsafe_hook()
        except OSError as error:
            print(error.args[0] == {message!r})
        print(SIM.call_count("CreateThread"), SIM.call_count("SetWindowsHookExA"))
    """)
    assert lines == [f"OSError {(message,)!r}"] * 2 + ["True", "0 0"]


def test_a_hook_whose_message_loop_ends_fails_closed_and_starts_again(rc):
    lines = run_fresh(rc, """
        import time
        SIM.fail("GetMessageA", 5)
        rc.start_failsafe_hook()
        deadline = time.monotonic() + 10
        while not rc.check_failsafe_triggered() and time.monotonic() < deadline:
            time.sleep(0.001)
        # Nothing watches the corners any more: the flag says stop.
        print(rc.check_failsafe_triggered(), SIM.call_count("UnhookWindowsHookEx"), SIM.call_count("GetMessageA"))
        rc.reset_failsafe_triggered()
        print(rc.start_failsafe_hook(), rc.start_failsafe_hook(), SIM.call_count("CreateThread"))
        rc.set_cursor_pos(960, 540)
        print(rc.check_failsafe_triggered())
        rc.set_cursor_pos(0, 0)
        print(rc.check_failsafe_triggered())
    """)
    assert lines == ["True 1 1", "None None 2", "False", "True"]


def test_threads_send_glides_and_batches_while_the_flag_is_polled(sim, rc):
    rc.start_failsafe_hook()
    errors = []
    stop = threading.Event()

    def guard(work):
        def run():
            try:
                work()
            except BaseException as error:  # reported by the test below
                errors.append(error)
        return run

    def glide(k):
        for i in range(5):
            rc.move_to_smooth(100 + k, 100 + i, 0.004, 4)

    def batch(k):
        for _ in range(20):
            assert rc.send_inputs([(0, 10 * k, 10, 0, 1), (1, 0x41, 0, 0), (1, 0x41, 0, 2)]) == 3

    def corners():
        for _ in range(20):
            rc.set_cursor_pos(0, 0)

    def poll():
        while not stop.is_set():
            rc.check_failsafe_triggered()
            rc.reset_failsafe_triggered()

    poller = threading.Thread(target=guard(poll))
    poller.start()
    workers = [threading.Thread(target=guard(lambda k=k: glide(k))) for k in range(3)]
    workers += [threading.Thread(target=guard(lambda k=k: batch(k))) for k in range(3)]
    workers.append(threading.Thread(target=guard(corners)))
    for w in workers:
        w.start()
    for w in workers:
        w.join(30)
    stop.set()
    poller.join(30)
    assert not errors
    assert not any(w.is_alive() for w in workers + [poller])
    assert len(sim.events()) == 3 * 5 * 4 + 3 * 20 * 3 + 20
    rc.set_cursor_pos(1919, 0)
    assert rc.check_failsafe_triggered() is True
    rc.reset_failsafe_triggered()
