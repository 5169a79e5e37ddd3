"""Argument binding and conversion: every message form, every kind at its limits."""

import pytest

import _rust_core as rc
from stub import stub_functions

OUT_OF_RANGE = "out of range integral type conversion attempted"
LONG_OVERFLOW = "Python int too large to convert to C long"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: rc.move_rel(1), "move_rel() missing 1 required positional argument: 'dy'"),
        (lambda: rc.move_rel(), "move_rel() missing 2 required positional arguments: 'dx' and 'dy'"),
        (
            lambda: rc.send_mouse_event(),
            "send_mouse_event() missing 4 required positional arguments: 'ev', 'x', 'y', and 'data'",
        ),
        (
            lambda: rc.send_mouse_event(1, data=2),
            "send_mouse_event() missing 2 required positional arguments: 'x' and 'y'",
        ),
        (lambda: rc.move_rel(1, 2, 3), "move_rel() takes 2 positional arguments but 3 were given"),
        (lambda: rc.get_system_metrics(1, 2), "get_system_metrics() takes 1 positional arguments but 2 were given"),
        (
            lambda: rc.locate_all_on_screen_rust(b"", 1, 1, 0.5, None, 1, 7),
            "locate_all_on_screen_rust() takes from 4 to 6 positional arguments but 7 were given",
        ),
        (
            lambda: rc.capture_screen_gdi(None, None),
            "capture_screen_gdi() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (lambda: rc.move_rel(1, dx=2), "move_rel() got multiple values for argument 'dx'"),
        (lambda: rc.move_rel(1, 2, z=3), "move_rel() got an unexpected keyword argument 'z'"),
        # A name without a UTF-8 form is still just a name that matches nothing.
        (lambda: rc.move_rel(1, **{"\udc80": 2}), "move_rel() got an unexpected keyword argument '\udc80'"),
        # Too many positional arguments win over keyword errors; keywords are
        # checked in the order given, before missing arguments.
        (lambda: rc.move_rel(1, 2, 3, z=3), "move_rel() takes 2 positional arguments but 3 were given"),
        (lambda: rc.move_rel(1, dx=1, z=2), "move_rel() got multiple values for argument 'dx'"),
        (lambda: rc.move_rel(z=2, dx=1), "move_rel() got an unexpected keyword argument 'z'"),
        (lambda: rc.move_rel(dy=1, q=2), "move_rel() got an unexpected keyword argument 'q'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


def test_keywords_and_defaults_bind(sim):
    rc.move_rel(dy=5, dx=-3)
    rc.set_cursor_pos(y=0, x=0)
    events = sim.events()
    assert (events[0].dx, events[0].dy) == (-3, 5)
    assert (events[1].dx, events[1].dy) == (0, 0)


# Integer kinds at their limits. Each row: value, then the outcome for the
# signed 32-bit, unsigned 32-bit, unsigned 8-bit and unsigned 64-bit kinds:
# None for accepted, a message for a specific OverflowError, "interp" for the
# interpreter's own OverflowError.
INTEGER_LIMITS = [
    (2**31 - 1, None, None, OUT_OF_RANGE, None),
    (2**31, LONG_OVERFLOW, None, LONG_OVERFLOW, None),
    (-(2**31), None, "interp", OUT_OF_RANGE, "interp"),
    (-(2**31) - 1, LONG_OVERFLOW, "interp", LONG_OVERFLOW, "interp"),
    (2**32 - 1, LONG_OVERFLOW, None, LONG_OVERFLOW, None),
    (2**32, LONG_OVERFLOW, OUT_OF_RANGE, LONG_OVERFLOW, None),
    (2**63, LONG_OVERFLOW, OUT_OF_RANGE, LONG_OVERFLOW, None),
    (2**64 - 1, LONG_OVERFLOW, OUT_OF_RANGE, LONG_OVERFLOW, None),
    (2**64, LONG_OVERFLOW, "interp", LONG_OVERFLOW, "interp"),
    (-1, None, "interp", OUT_OF_RANGE, "interp"),
    (255, None, None, None, None),
    (256, None, None, OUT_OF_RANGE, None),
    (True, None, None, None, None),
    (Index(7), None, None, None, None),
    (Index(2**32), LONG_OVERFLOW, OUT_OF_RANGE, LONG_OVERFLOW, None),
]


def signed32(value):
    return rc.get_system_metrics(value)


def unsigned32(value):
    return rc.send_keyboard_event(0x41, 0x1E, value)


def unsigned8(value):
    return rc.vk_key_scan_a(value)


def unsigned64(value):
    # The body is not under test: anything but a conversion error is acceptance.
    try:
        rc.tinylocate_infer("/nonexistent/model.tln", b"", value, 1, b"", 1, 1)
    except (TypeError, OverflowError):
        raise
    except Exception:
        pass


@pytest.mark.parametrize("row", INTEGER_LIMITS, ids=lambda row: repr(row[0]))
@pytest.mark.parametrize(
    "column, convert, name",
    [(1, signed32, "index"), (2, unsigned32, "flags"), (3, unsigned8, "c"), (4, unsigned64, "reference_width")],
    ids=["i32", "u32", "u8", "u64"],
)
def test_integer_kinds_at_their_limits(sim, row, column, convert, name):
    value, expected = row[0], row[column]
    if expected is None:
        convert(value)
        return
    with pytest.raises(OverflowError) as caught:
        convert(value)
    message = caught.value.args[0]
    assert not message.startswith("argument"), "overflow errors carry no argument name"
    if expected == "interp":
        assert message != OUT_OF_RANGE
    else:
        assert message == expected


@pytest.mark.parametrize(
    "convert, name",
    [(signed32, "index"), (unsigned32, "flags"), (unsigned8, "c"), (unsigned64, "reference_width")],
)
@pytest.mark.parametrize("value, type_name", [(1.5, "float"), ("1", "str"), (None, "NoneType"), (b"1", "bytes")])
def test_integer_kinds_refuse_non_integers_with_the_argument_name(sim, convert, name, value, type_name):
    with pytest.raises(TypeError) as caught:
        convert(value)
    assert caught.value.args[0] == f"argument '{name}': '{type_name}' object cannot be interpreted as an integer"


def test_signed_values_reach_the_body_unchanged(sim):
    rc.move_rel(-(2**31), 2**31 - 1)
    rc.move_rel(True, False)
    rc.move_rel(Index(-4), Index(9))
    assert [(e.dx, e.dy, e.flags) for e in sim.events()] == [
        (-(2**31), 2**31 - 1, 1),
        (1, 0, 1),
        (-4, 9, 1),
    ]


def test_type_errors_from_index_are_prefixed_and_keep_their_cause(sim):
    class Broken:
        def __index__(self):
            raise TypeError("no index today") from KeyError("root")

    class Subclass(TypeError):
        pass

    class Special:
        def __index__(self):
            raise Subclass("not rewrapped")

    class Huge:
        def __index__(self):
            raise OverflowError("too big, says the object")

    with pytest.raises(TypeError) as caught:
        rc.move_rel(Broken(), 0)
    assert caught.value.args == ("argument 'dx': no index today",)
    assert isinstance(caught.value.__cause__, KeyError)

    with pytest.raises(Subclass, match="^not rewrapped$"):
        rc.move_rel(0, Special())
    with pytest.raises(OverflowError, match="^too big, says the object$"):
        rc.move_rel(0, Huge())
    assert sim.events() == []


def test_float_kind():
    with pytest.raises(TypeError, match=r"^argument 'confidence': must be real number, not str$"):
        rc.locate_on_screen_rust(b"\0", 1, 1, "0.5")

    class Bad:
        def __float__(self):
            raise ValueError("no float")

    with pytest.raises(ValueError, match="^no float$"):
        rc.locate_on_screen_rust(b"\0", 1, 1, Bad())


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: rc.locate_on_screen_rust(bytearray(4), 2, 2, 0.5),
            "argument 'needle_bytes': 'bytearray' object cannot be converted to 'PyBytes'",
        ),
        (
            lambda: rc.locate_on_screen_rust(memoryview(b"ab"), 2, 1, 0.5),
            "argument 'needle_bytes': 'memoryview' object cannot be converted to 'PyBytes'",
        ),
        (
            lambda: rc.tinylocate_model_info(b"/tmp/x.tln"),
            "argument 'path': 'bytes' object cannot be converted to 'PyString'",
        ),
        (
            lambda: rc.capture_screen_gdi([0, 0, 1, 1]),
            "argument 'region': 'list' object cannot be converted to 'PyTuple'",
        ),
        (
            lambda: rc.capture_screen_gdi((0, 0, 1.0, 1)),
            "argument 'region': 'float' object cannot be interpreted as an integer",
        ),
        (
            lambda: rc.locate_variants_on_screen_rust("abc", 0.5),
            "argument 'variants': a str cannot be taken as a sequence of items",
        ),
        (
            lambda: rc.locate_variants_on_screen_rust([("abc", 1, 3)], 0.5),
            "argument 'variants': a str cannot be taken as a sequence of items",
        ),
        (
            lambda: rc.locate_variants_on_screen_rust(7, 0.5),
            "argument 'variants': 'int' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: rc.locate_variants_on_screen_rust({1: 2}, 0.5),
            "argument 'variants': 'dict' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: rc.locate_variants_on_screen_rust([[b"\0", 1, 1]], 0.5),
            "argument 'variants': 'list' object cannot be converted to 'PyTuple'",
        ),
        (
            lambda: rc.send_inputs("abc"),
            "argument 'events': a str cannot be taken as a sequence of events",
        ),
        # True and False only: no truth value is read from anything else
        # (an int is refused too: test_locate_scaled.py).
        (
            lambda: rc.locate_all_scaled_on_screen_rust(b"\0\1", 2, 1, 0.5, allow_inverted=None),
            "argument 'allow_inverted': 'NoneType' object cannot be converted to 'PyBool'",
        ),
        (
            lambda: rc.locate_scaled_on_screen_rust(b"\0\1", 2, 1, 0.5, allow_inverted="False"),
            "argument 'allow_inverted': 'str' object cannot be converted to 'PyBool'",
        ),
        (
            lambda: rc.locate_all_scaled_on_screen_rust(b"\0\1", 2, 1, 0.5, verify="False"),
            "argument 'verify': 'str' object cannot be converted to 'PyBool'",
        ),
    ],
)
def test_object_kind_refusals(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert caught.value.args == (message,)


def test_tuple_length_and_item_overflow_are_not_prefixed():
    with pytest.raises(ValueError) as caught:
        rc.capture_screen_gdi((0, 0, 1))
    assert caught.value.args == ("expected tuple of length 4, but got tuple of length 3",)
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        rc.locate_variants_on_screen_rust([(b"\0", 1)], 0.5)
    with pytest.raises(OverflowError, match=f"^{LONG_OVERFLOW}$"):
        rc.capture_screen_gdi((0, 0, 2**31, 1))
    with pytest.raises(OverflowError, match=f"^{OUT_OF_RANGE}$"):
        rc.locate_variants_on_screen_rust([([0, 256], 2, 1)], 0.5)


def test_type_name_that_cannot_be_read():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise RuntimeError("unreadable")
            return super().__getattribute__(name)

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(TypeError) as caught:
        rc.locate_on_screen_rust(Odd(), 1, 1, 0.5)
    assert caught.value.args == (
        "argument 'needle_bytes': '<failed to extract type name>' object cannot be converted to 'PyBytes'",
    )


def test_sequence_iteration_errors_pass_unchanged():
    class Exploding:
        def __len__(self):
            raise RuntimeError("size is only a hint")

        def __getitem__(self, index):
            if index == 1:
                raise KeyError("iteration failed")
            return (b"\0", 1, 1)

    with pytest.raises(KeyError, match="iteration failed"):
        rc.locate_variants_on_screen_rust(Exploding(), 0.5)


INFER_ARGUMENTS = [
    ("model_path", "model.tln"),
    ("reference_rgb", b""),
    ("reference_width", 1),
    ("reference_height", 1),
    ("search_rgb", b""),
    ("search_width", 1),
    ("search_height", 1),
]
LOCATE_ARGUMENTS = [
    ("needle_bytes", b"\0"),
    ("needle_w", 1),
    ("needle_h", 1),
    ("confidence", 0.5),
    ("region", None),
]
SCALED_ARGUMENTS = LOCATE_ARGUMENTS + [("min_scale", 0.5), ("max_scale", 2.0), ("allow_inverted", False)]
VERIFY_ARGUMENTS = [("verify", False), ("needle_scale", None)]

# A valid value for each parameter of every function that takes arguments.
VALID_ARGUMENTS = {
    "tinylocate_model_info": [("path", "model.tln")],
    "tinylocate_infer": INFER_ARGUMENTS,
    "tinylocate_infer_all": INFER_ARGUMENTS + [("confidence", 0.5), ("limit", 1)],
    "get_system_metrics": [("index", 0)],
    "set_cursor_pos": [("x", 0), ("y", 0)],
    "send_mouse_event": [("ev", 0), ("x", 0), ("y", 0), ("data", 0)],
    "send_keyboard_event": [("vk", 0x41), ("scan", 0), ("flags", 0)],
    "vk_key_scan_a": [("c", 65)],
    "move_rel": [("dx", 0), ("dy", 0)],
    "time_begin_period": [("period", 1)],
    "time_end_period": [("period", 1)],
    "send_inputs": [("events", [])],
    "move_to_smooth": [("x", 0), ("y", 0), ("duration", 0.0), ("steps", 0)],
    "capture_screen_gdi": [("region", None)],
    "locate_on_screen_rust": LOCATE_ARGUMENTS,
    "locate_all_on_screen_rust": LOCATE_ARGUMENTS + [("max_results", 1)],
    "locate_variants_on_screen_rust": [("variants", []), ("confidence", 0.5), ("region", None)],
    "locate_scaled_on_screen_rust": SCALED_ARGUMENTS + VERIFY_ARGUMENTS,
    "locate_all_scaled_on_screen_rust": SCALED_ARGUMENTS + [("max_results", 1)] + VERIFY_ARGUMENTS,
    "locate_any_scaled_on_screen_rust": [("needles", []), ("confidence", 0.5), ("region", None), ("min_scale", 0.5),
                                         ("max_scale", 2.0), ("allow_inverted", False)] + VERIFY_ARGUMENTS,
    "wait_on_screen_rust": [("needles", []), ("confidence", 0.5), ("timeout", 0.0), ("region", None),
                            ("scaled", True), ("min_scale", 0.5), ("max_scale", 2.0), ("allow_inverted", False),
                            ("verify", False), ("interval", 0.1), ("needle_scale", None)],
    "wait_vanish_on_screen_rust": LOCATE_ARGUMENTS[:4] + [("timeout", 0.0), ("region", None), ("scaled", True),
                                                          ("min_scale", 0.5), ("max_scale", 2.0),
                                                          ("allow_inverted", False), ("verify", False),
                                                          ("interval", 0.1), ("needle_scale", None)],
    "wait_screen_still_rust": [("region", None), ("still_for", 0.0), ("timeout", 0.0), ("interval", 0.1)],
}

NOARGS = sorted(name for name, params in stub_functions() if not params)


def test_the_tables_here_cover_every_function_of_the_stub_by_its_parameter_names():
    expected = {name: [param.split("=")[0] for param in params] for name, params in stub_functions() if params}
    assert {name: [param for param, _ in params] for name, params in VALID_ARGUMENTS.items()} == expected


class Foreign:
    """An object no conversion accepts."""


@pytest.mark.parametrize(
    "name, position",
    [(name, i) for name, params in VALID_ARGUMENTS.items() for i in range(len(params))],
)
def test_every_parameter_refuses_a_foreign_object_before_any_work(sim, name, position):
    params = VALID_ARGUMENTS[name]
    values = [value for _, value in params]
    values[position] = Foreign()
    with pytest.raises(TypeError) as caught:
        getattr(rc, name)(*values)
    param = params[position][0]
    assert caught.value.args[0].startswith(f"argument '{param}': ")
    assert "Foreign" in caught.value.args[0]
    assert sim.events() == []
    assert sim.call_count("SendInput") == 0


@pytest.mark.parametrize("name", sorted(VALID_ARGUMENTS))
def test_every_function_refuses_one_argument_too_many(name):
    params = VALID_ARGUMENTS[name]
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes .* positional arguments but {len(params) + 1} were given$"):
        getattr(rc, name)(*[value for _, value in params], 0)


@pytest.mark.parametrize("name", NOARGS)
def test_noargs_functions_refuse_any_argument(name):
    with pytest.raises(TypeError):
        getattr(rc, name)(0)
