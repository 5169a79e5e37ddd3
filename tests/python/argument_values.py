"""Hypothesis strategies for the module's arguments: valid values, limits,
wrong kinds and objects that misbehave, and the signatures they fill.

Misbehaving objects raise `Planted`, so that a test can tell an error that an
argument raised (which must come out unchanged) from one the module made.
"""

import math

from hypothesis import strategies as st


class Planted(Exception):
    """Raised by an argument object itself."""


class Index:
    """An integer-like object whose __index__ gives `value`."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexRaises:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __repr__(self):
        return f"IndexRaises({self.error!r})"


class FloatRaises:
    def __float__(self):
        raise Planted("__float__")

    def __repr__(self):
        return "FloatRaises()"


class Items:
    """A sequence whose __len__ and iteration can lie or fail."""

    def __init__(self, items, length=None, fail_at=None):
        self.items, self.length, self.fail_at = list(items), length, fail_at

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        if index == self.fail_at:
            raise Planted("__getitem__")
        return self.items[index]

    def __repr__(self):
        return f"Items({self.items!r}, length={self.length!r}, fail_at={self.fail_at!r})"


INT_LIMITS = [0, 1, -1, 255, 256, 2**31 - 1, 2**31, 2**31 + 1, -(2**31), -(2**31) - 1,
              2**32 - 1, 2**32, 2**32 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 10**30]
FLOAT_LIMITS = [0.0, -0.0, 0.5, 1.0, -1.0, 1.0000001, 5e-324, math.nan, math.inf, -math.inf,
                float(2**64), 1e308]

limit_ints = st.sampled_from(INT_LIMITS) | st.booleans()
small_ints = st.integers(-3, 300)
integer_likes = (
    limit_ints
    | small_ints
    | st.builds(Index, limit_ints | small_ints)
    | st.builds(Index, st.sampled_from([1.5, "7", None]))  # __index__ lies about giving an int
    | st.builds(IndexRaises, st.sampled_from([Planted("__index__"), TypeError("no index here")]))
)
float_likes = st.sampled_from(FLOAT_LIMITS) | st.floats() | small_ints | st.builds(FloatRaises)
byte_strings = st.binary(max_size=64)
texts = st.text(max_size=12) | st.sampled_from(["", "model.tln", "\udc80", "a\0b", "/nonexistent/model.tln"])

# Anything at all, for any parameter: every kind the others accept, and more.
foreign = (
    st.none()
    | st.builds(object)
    | st.builds(bytearray, byte_strings)
    | st.builds(memoryview, byte_strings)
    | texts
    | byte_strings
    | st.lists(small_ints, max_size=4)
    | st.tuples(small_ints, small_ints)
    | st.builds(dict)
)
anything = integer_likes | float_likes | foreign


def tuples_of(item, lengths):
    return st.sampled_from(lengths).flatmap(lambda n: st.tuples(*[item] * n))


def sequences_of(item):
    """Lists and tuples of `item`, and sequences whose length or iteration misbehaves."""
    items = st.lists(item, max_size=4)
    return (
        items
        | items.map(tuple)
        | st.builds(
            Items,
            items,
            length=st.sampled_from([None, 0, 2**62, -1]) | st.just(Planted("__len__")),
            fail_at=st.none() | st.integers(0, 4),
        )
    )


def mostly(valid, *others):
    """`valid` three times in four, one of `others` otherwise. (A plain
    one_of would flatten the branches of `anything`, which would then win.)"""
    other = st.one_of(*others)
    return st.sampled_from([valid, valid, valid, other]).flatmap(lambda chosen: chosen)


# Regions: None, 4-tuples of small values and limits (no huge captures: a
# width of 2**31 - 1 is refused by GDI), and wrong lengths.
region_items = mostly(st.integers(-3, 40), limit_ints, st.builds(Index, st.integers(0, 8)), anything)
regions = mostly(st.none() | tuples_of(region_items, [4]), tuples_of(region_items, [0, 3, 5]), anything)

event_fields = mostly(st.integers(-1, 3) | st.integers(0, 0x1FF), limit_ints, anything)
events = st.lists(
    mostly(
        st.tuples(st.just(0), st.integers(-2, 200), st.integers(-2, 130), st.integers(-130, 130), st.integers(0, 0x10))
        | st.tuples(st.just(1), st.integers(0, 255), st.integers(0, 255), st.integers(0, 0xF)),
        tuples_of(event_fields, [0, 1, 3, 4, 5, 6]),
        st.tuples(st.sampled_from([0, 1, 2, -1, 2**32]), limit_ints, limit_ints, limit_ints, limit_ints),
        anything,
    ),
    max_size=4,
)


def pixels(size):
    return st.binary(min_size=size, max_size=size) | st.lists(st.integers(0, 255), min_size=size, max_size=size)


variant = mostly(
    st.integers(1, 4).flatmap(lambda w: st.tuples(pixels(w * 2), st.just(w), st.just(2))),
    tuples_of(anything, [2, 3, 4]),
    st.tuples(st.lists(st.integers(-1, 256) | anything, max_size=4), integer_likes, integer_likes),
    anything,
)
variant_lists = mostly(sequences_of(variant), anything)

needles = mostly(st.binary(min_size=1, max_size=16), anything)
needle_sizes = mostly(st.integers(0, 5), integer_likes, anything)
confidences = mostly(st.sampled_from([0.0, 0.5, 0.9, 1.0]), float_likes, anything)
# Scales: ordinary ranges, and the float limits (tiny and huge ends, zero,
# negative, NaN) that a range must be refused or searched quickly with.
scales = mostly(st.sampled_from([0.25, 0.5, 1.0, 1.5, 2.0, 8.0]) | st.floats(0.1, 10.0), float_likes, anything)

# Durations that end at once or are refused, never a long glide: any positive
# duration below 2**64 s is honoured.
durations = (
    st.sampled_from([0.0, -0.0, -1.0, 0.0005, math.nan, math.inf, -math.inf, float(2**64), 1e308, 0, -5, 2**64, 2**70])
    | st.builds(FloatRaises)
    | foreign
)
# Wait times that end a wait at once or are refused, never a long wait: 0,
# a few milliseconds, and the values a wait must refuse before capturing.
wait_times = (
    st.sampled_from([0.0, -0.0, 0.002, -1.0, math.nan, math.inf, -math.inf, 1e308, 2.0**31 + 1, 0, -5, 2**64])
    | st.builds(FloatRaises)
    | foreign
)
# Frame intervals: short ones, and the refused (zero, negative, NaN, huge).
intervals = mostly(st.sampled_from([0.001, 0.005, 0.0, -0.1, math.nan, math.inf, 1e9]), float_likes, anything)

# Step counts for a glide that waits: few, or refused.
few_steps = (
    st.integers(0, 4)
    | st.builds(Index, st.integers(0, 4))
    | st.sampled_from([-1, 2**32, 2**64, -(2**31) - 1, 10**30, True])
    | st.builds(IndexRaises, st.just(Planted("__index__")))
    | st.floats()
    | foreign
)
# Step counts for a move that does not wait (they are not counted then).
any_steps = integer_likes | anything

# A strategy of values for each parameter: valid ones most of the time, any
# object at all otherwise.
PARAMETERS = {
    "path": mostly(texts, anything),
    "model_path": mostly(texts, anything),
    "reference_rgb": mostly(byte_strings, anything),
    "search_rgb": mostly(byte_strings, anything),
    "reference_width": mostly(st.integers(0, 8), integer_likes, anything),
    "reference_height": mostly(st.integers(0, 8), integer_likes, anything),
    "search_width": mostly(st.integers(0, 8), integer_likes, anything),
    "search_height": mostly(st.integers(0, 8), integer_likes, anything),
    "confidence": confidences,
    "limit": mostly(st.integers(0, 2000), integer_likes, anything),
    "index": mostly(small_ints, integer_likes, anything),
    "x": mostly(st.integers(-10, 200), integer_likes, anything),
    "y": mostly(st.integers(-10, 150), integer_likes, anything),
    "ev": mostly(st.sampled_from([0, 1, 2, 4, 0x800, 0x1000]), integer_likes, anything),
    "data": mostly(small_ints, integer_likes, anything),
    "vk": mostly(small_ints, integer_likes, anything),
    "scan": mostly(small_ints, integer_likes, anything),
    "flags": mostly(st.integers(0, 0xF), integer_likes, anything),
    "c": mostly(small_ints, integer_likes, anything),
    "dx": mostly(small_ints, integer_likes, anything),
    "dy": mostly(small_ints, integer_likes, anything),
    "period": mostly(st.integers(0, 20), integer_likes, anything),
    "events": mostly(events, sequences_of(st.tuples(st.just(1), st.just(0x41), st.just(0), st.just(0))), anything),
    "region": regions,
    "needle_bytes": needles,
    "needle_w": needle_sizes,
    "needle_h": needle_sizes,
    "max_results": needle_sizes,
    "min_scale": st.none() | scales,
    "max_scale": st.none() | scales,
    "allow_inverted": mostly(st.booleans(), anything),
    "verify": mostly(st.booleans(), anything),
    "variants": variant_lists,
    "needles": variant_lists,
    "timeout": wait_times,
    "still_for": wait_times,
    "interval": intervals,
    "scaled": mostly(st.booleans(), anything),
    "needle_scale": mostly(st.none() | st.sampled_from([1.0, 1.25, 1.5, 2.0]), float_likes, anything),
}
