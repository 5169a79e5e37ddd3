"""Generated argument lists through every function of the module.

For any arguments, positional or by keyword, a function either returns or
raises one of the exception types it documents, with its message as the one
argument; an error raised by an argument object itself comes out unchanged.
A refused call sends no input and leaves the desktop, the fail-safe flag and
the GDI objects and kernel handles as they were.

Profiles: "ci" (the default: fixed seed, few examples) and "long" for runs by
hand, e.g. HYPOTHESIS_PROFILE=long pytest tests/python/test_properties.py.
"""

import inspect
import os

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _rust_core as rc
from argument_values import (
    PARAMETERS,
    Planted,
    any_steps,
    anything,
    durations,
    few_steps,
)
from simdesktop import SIM

_COMMON = dict(deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("ci", max_examples=40, derandomize=True, print_blob=True, **_COMMON)
settings.register_profile("long", max_examples=3000, **_COMMON)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

BINDING = {TypeError}
CONVERSION = {TypeError, OverflowError}
TUPLES = {ValueError}  # a tuple argument of the wrong length
# A str without a UTF-8 form (a lone surrogate) fails the interpreter's own
# encoding, whose error is passed on unchanged as every conversion error but
# TypeError is: a ValueError subclass with the interpreter's five arguments.
TEXT = {UnicodeEncodeError}

# The exception types each function documents. Binding errors are TypeError
# for every function (for the no-argument ones, the interpreter's).
DOCUMENTED = {
    "tinylocate_gpu_info": BINDING,
    "tinylocate_gpu_self_test": BINDING,
    "tinylocate_model_info": CONVERSION | TEXT | {ValueError, OSError},
    "tinylocate_infer": CONVERSION | TEXT | {ValueError, OSError},
    "tinylocate_infer_all": CONVERSION | TEXT | {ValueError, OSError},
    "set_process_dpi_aware": BINDING,
    "get_cursor_pos": BINDING | {OSError},
    "get_system_metrics": CONVERSION,
    "set_cursor_pos": CONVERSION | {OSError},
    "send_mouse_event": CONVERSION | {OSError},
    "send_keyboard_event": CONVERSION | {OSError},
    "vk_key_scan_a": CONVERSION,
    "mouse_is_swapped": BINDING,
    "move_rel": CONVERSION | {OSError},
    "time_begin_period": CONVERSION,
    "time_end_period": CONVERSION,
    "send_inputs": CONVERSION | TUPLES | {ValueError, OSError},
    "move_to_smooth": CONVERSION | {OSError},
    "capture_screen_gdi": CONVERSION | TUPLES | {OSError},
    "get_monitors": BINDING | {OSError},
    "start_failsafe_hook": BINDING | {OSError},
    "check_failsafe_triggered": BINDING,
    "reset_failsafe_triggered": BINDING,
    "locate_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError},
    "locate_all_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError},
    "locate_variants_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError},
    "locate_scaled_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError},
    "locate_all_scaled_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError},
    "locate_any_scaled_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError},
    "wait_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError, RuntimeError},
    "wait_vanish_on_screen_rust": CONVERSION | TUPLES | {ValueError, OSError, RuntimeError},
    "wait_screen_still_rust": CONVERSION | TUPLES | {ValueError, OSError, RuntimeError},
}

SIGNATURES = {name: list(inspect.signature(getattr(rc, name)).parameters.values()) for name in rc.__all__}
SIM.lib.sim_kernel_handles_open.restype = SIM.lib.sim_gdi_objects_alive.restype


def test_every_function_is_covered():
    assert sorted(DOCUMENTED) == sorted(rc.__all__)


@st.composite
def calls(draw, name):
    """Arguments for `name`: each parameter positional or by keyword, optional
    ones sometimes left out, and now and then a binding mistake."""
    params = SIGNATURES[name]
    values = {}
    for param in params:
        if name == "move_to_smooth" and param.name == "steps":
            duration = values["duration"]
            waits = isinstance(duration, (int, float)) and 0 < duration < 2**64
            values["steps"] = draw(few_steps if waits else any_steps)
        elif name == "move_to_smooth" and param.name == "duration":
            values["duration"] = draw(durations)
        else:
            values[param.name] = draw(PARAMETERS[param.name])
    positional = draw(st.integers(0, len(params)))
    args = [values[p.name] for p in params[:positional]]
    kwargs = {}
    for param in params[positional:]:
        if param.default is not inspect.Parameter.empty and draw(st.booleans()):
            continue
        kwargs[param.name] = values[param.name]
    mistake = draw(st.sampled_from(["none"] * 6 + ["extra", "unknown", "twice", "missing"]))
    if mistake == "extra":
        args.append(draw(anything))
    elif mistake == "unknown":
        kwargs["no_such_parameter"] = draw(anything)
    elif mistake == "twice" and args:
        kwargs[params[0].name] = draw(anything)
    elif mistake == "missing" and kwargs:
        kwargs.pop(draw(st.sampled_from(sorted(kwargs))))
    return tuple(args), kwargs


@pytest.fixture(scope="module")
def small_desktop():
    """A small desktop, so that full-screen captures and searches stay cheap."""

    def reset():
        SIM.reset()
        SIM.set_virtual_desktop(0, 0, 160, 120)
        SIM.set_primary_size(160, 120)

    reset()
    yield reset
    SIM.reset()


def observable_state():
    return {
        "events": SIM.lib.sim_event_count(),
        "cursor": rc.get_cursor_pos(),
        "failsafe": rc.check_failsafe_triggered(),
        "gdi_objects": SIM.gdi_objects_alive(),
        "kernel_handles": SIM.lib.sim_kernel_handles_open(),
    }


def check_outcome(name, args, kwargs):
    before = observable_state()
    try:
        getattr(rc, name)(*args, **kwargs)
    except Planted:
        event("raised by an argument")  # raised by an argument itself, and passed on unchanged
    except BaseException as error:  # noqa: B036 - InternalFault must fail the test too
        event(f"{type(error).__name__}: {str(error)[:40]}")
        assert type(error) in DOCUMENTED[name], f"{name}{args}{kwargs} raised {type(error).__name__}: {error}"
        if type(error) in TEXT:
            assert str(error)
        else:
            assert len(error.args) == 1 and isinstance(error.args[0], str) and error.args[0], error.args
    else:
        event("returned")
        return
    assert observable_state() == before, f"a refused {name}{args}{kwargs} changed what it must not"


# An __index__ that returns a bool is still accepted by the interpreter, which
# warns that it will not always be; the module must take it like any integer.
@pytest.mark.filterwarnings("ignore:__index__ returned non-int:DeprecationWarning")
@pytest.mark.parametrize("name", rc.__all__)
@given(data=st.data())
def test_any_arguments_give_a_documented_outcome(small_desktop, name, data):
    small_desktop()
    check_outcome(name, *data.draw(calls(name), label="arguments"))


# --- Functions still being built --------------------------------------------

VALID = {
    "model_path": "/nonexistent/model.tln",
    "reference_rgb": b"\0" * 12,
    "reference_width": 2,
    "reference_height": 2,
    "search_rgb": b"\0" * 48,
    "search_width": 4,
    "search_height": 4,
    "confidence": 0.5,
    "limit": 8,
}
REFUSED_INTEGERS = st.sampled_from([-1, 2**64, -(2**63), 1.0, "1", None, b"1", bytearray(b"1")])
REFUSED = {
    "model_path": st.sampled_from([b"model.tln", None, 1, bytearray(b"m"), memoryview(b"m")]),
    "reference_rgb": st.sampled_from(["rgb", None, 0, bytearray(12), memoryview(b"\0" * 12), [0] * 12]),
    "search_rgb": st.sampled_from(["rgb", None, 0, bytearray(48), memoryview(b"\0" * 48), [0] * 48]),
    "confidence": st.sampled_from(["0.5", None, b"0.5", object(), (0.5,)]),
}


@pytest.mark.parametrize("name", ["tinylocate_infer", "tinylocate_infer_all"])
@given(data=st.data())
def test_inference_refuses_arguments_before_any_work(name, data):
    params = [p.name for p in SIGNATURES[name]]
    refused = data.draw(st.sampled_from(params), label="refused parameter")
    values = [VALID[p] for p in params]
    values[params.index(refused)] = data.draw(REFUSED.get(refused, REFUSED_INTEGERS), label="value")
    by_keyword = data.draw(st.integers(0, len(params)), label="first keyword")
    args, kwargs = values[:by_keyword], dict(zip(params[by_keyword:], values[by_keyword:]))
    with pytest.raises((TypeError, OverflowError)) as caught:
        getattr(rc, name)(*args, **kwargs)
    if type(caught.value) is TypeError:
        assert caught.value.args[0].startswith(f"argument '{refused}': ")
