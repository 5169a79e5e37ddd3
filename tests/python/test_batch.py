"""send_inputs: whole batches validated before anything is sent, then one SendInput call."""

import sys

import pytest


class Tup(tuple):
    pass


def test_mixed_batch_is_sent_in_one_call(sim, rc):
    batch = [(0, 10, 20, 0, 1), (1, 0x41, 0, 0), (0, 0, 0, 4294967295, 0x800), (0, 1, 2, -120, 0x800, "extra"),
             Tup((1, 0x41, 0, 2))]
    assert rc.send_inputs(batch) == 5
    events = sim.events()
    assert [e.call for e in events] == [1] * 5
    assert (events[0].type, events[0].dx, events[0].dy, events[0].flags) == (0, 342, 1214, 0xC001)
    assert (events[1].type, events[1].vk, events[1].scan, events[1].flags) == (1, 0, 0x1E, 0x8)
    assert (events[2].mouse_data, events[2].flags) == (0xFFFFFFFF, 0xC800)
    assert (events[3].mouse_data, events[3].flags) == (0xFFFFFF88, 0xC800)
    assert (events[4].scan, events[4].flags) == (0x1E, 0xA)


def test_keyboard_batches_and_empty_batches_do_not_read_the_desktop(sim, rc):
    assert rc.send_inputs([(1, 0x41, 0, 0), (1, 0x41, 0, 2)]) == 2
    assert sim.call_count("GetSystemMetrics") == 0
    assert sim.call_count("SendInput") == 1
    sim.reset()
    assert rc.send_inputs([]) == 0
    assert rc.send_inputs(()) == 0
    assert sim.call_count("GetSystemMetrics") == 0
    assert sim.call_count("SendInput") == 0


def test_the_desktop_is_read_once_per_batch(sim, rc):
    # Every reading after the first four calls gives width 0, which would fail a second reading.
    sim.fail("GetSystemMetrics", 0, skip=4, times=10**6)
    assert rc.send_inputs([(0, x, x, 0, 1) for x in range(50)]) == 50


class FreshTuples:
    """A sequence whose items are made anew on each access, held by nothing else."""

    def __len__(self):
        return 200

    def __getitem__(self, i):
        if i >= 200:
            raise IndexError(i)
        return (0, i, 2 * i, 0, 1)


def test_items_that_nothing_else_holds_stay_alive_until_parsed(sim, rc):
    assert rc.send_inputs(FreshTuples()) == 200
    assert [e.dx for e in sim.events()[:3]] == [0, 35, 69]


class OverstatedLength:
    """A sequence whose __len__ claims far more items than iteration gives."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return (1, 0x41, 0, 2 * i)


@pytest.mark.parametrize("length", [2**40, 2**62, sys.maxsize])
def test_the_length_is_only_a_hint(sim, rc, length):
    assert rc.send_inputs(OverstatedLength(length)) == 2
    assert [e.flags for e in sim.events()] == [0x8, 0xA]


class FailingAfterOne:
    """A sequence whose iteration raises after one good event."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return (1, 0x41, 0, 0)
        raise self.error


@pytest.mark.parametrize(
    "events, error, message",
    [
        ([(2,)], ValueError, "invalid event type 2 at event 0"),
        ([(1, 65, 0, 0), (7, 0)], ValueError, "invalid event type 7 at event 1"),
        ([()], ValueError, "event 0 requires at least 1 fields, got 0"),
        ([(1, 65, 0)], ValueError, "event 0 requires at least 4 fields, got 3"),
        ([(1, 65, 0, 0), (0, 1, 2, 3)], ValueError, "event 1 requires at least 5 fields, got 4"),
        ([(0, 0, 0, 4294967296, 0x800)], OverflowError, "mouse data in event 0 is outside the 32-bit range"),
        ([(0, 0, 0, -2147483649, 0x800)], OverflowError, "mouse data in event 0 is outside the 32-bit range"),
        ([(1, 65, 0, 0), "x"], TypeError, "argument 'events': 'str' object cannot be converted to 'PyTuple'"),
        ([(1, 65, 0, 0), [0, 1, 2, 0, 1]], TypeError,
         "argument 'events': 'list' object cannot be converted to 'PyTuple'"),
        # Every item is checked to be a tuple before any tuple is parsed.
        ([(2,), "x"], TypeError, "argument 'events': 'str' object cannot be converted to 'PyTuple'"),
        (5, TypeError, "argument 'events': 'int' object cannot be converted to 'Sequence'"),
        # An error of the iteration itself ends the call; a TypeError is named after the argument.
        (FailingAfterOne(ValueError("gone")), ValueError, "gone"),
        (FailingAfterOne(TypeError("gone")), TypeError, "argument 'events': gone"),
        # Field errors come as the conversion made them, without an argument name.
        ([(4294967296,)], OverflowError, "out of range integral type conversion attempted"),
        ([(1, 256, 0, 0)], OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_malformed_batches_send_nothing(sim, rc, events, error, message):
    with pytest.raises(error) as raised:
        rc.send_inputs(events)
    assert type(raised.value) is error
    assert raised.value.args == (message,)
    assert sim.call_count("SendInput") == 0
    assert sim.call_count("GetSystemMetrics") == 0


def test_refused_kinds_of_argument_and_field(sim, rc):
    with pytest.raises(TypeError, match=r"^argument 'events': .*str") as raised:
        rc.send_inputs("abc")
    with pytest.raises(TypeError) as raised:
        rc.send_inputs([(0, 1.5, 0, 0, 1)])
    assert not str(raised.value).startswith("argument")
    with pytest.raises(TypeError, match="send_inputs\\(\\) missing 1 required positional argument: 'events'"):
        rc.send_inputs()
    assert sim.call_count("SendInput") == 0


def test_a_key_without_scan_code_or_a_bad_desktop_sends_nothing(sim, rc):
    with pytest.raises(OSError) as raised:
        rc.send_inputs([(1, 0x41, 0, 0), (1, 0x01, 0, 0)])
    assert raised.value.args == ("virtual key 0x01 has no scan-code mapping",)
    sim.set_virtual_desktop(0, 0, 1920, 0)
    with pytest.raises(OSError) as raised:
        rc.send_inputs([(1, 0x41, 0, 0), (0, 1, 1, 0, 1)])
    assert raised.value.args == ("invalid virtual desktop metrics: left=0, top=0, width=1920, height=0",)
    assert sim.call_count("SendInput") == 0


def test_partial_insertions_are_completed_and_a_failure_reported(sim, rc):
    sim.fail("SendInput", 5, skip=0, times=2, value=2)  # two calls insert two each
    assert rc.send_inputs([(1, 0x41, 0, 0)] * 5) == 5
    assert [e.call for e in sim.events()] == [1, 1, 2, 2, 3]
    sim.reset()
    sim.fail("SendInput", 5, skip=0, times=1, value=0)
    with pytest.raises(OSError) as raised:
        rc.send_inputs([(1, 0x41, 0, 0)] * 5)
    assert raised.value.args == ("SendInput inserted 0 of 5 events (Windows error: Access is denied. (os error 5))",)
    assert sim.events() == []
