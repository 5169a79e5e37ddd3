"""Writes TLN model files: a header and a flat table of named binary16 tensors.

Layout (little-endian, no padding): b"TLN1", u16 version 1, u32 count, then per
tensor u16 name length, u8 rank, u8 dtype (1 = binary16), the UTF-8 name,
rank x u32 dims (outermost first), u64 byte length and the row-major data.

    write_tln(path, {"w": np.ones((2, 3))})        # any mapping of names to arrays
    write_tinylocate_model(path, seed=1)          # a complete TinyLocate network

The low-level pieces (`header`, `record`) take every field explicitly, so tests
can build files that break any rule of the format.

Command line:
    python tools/tln_writer.py tinylocate OUT.tln [--seed N] [--width K]
    python tools/tln_writer.py filler OUT.tln --megabytes M [--tensors N]
"""

from __future__ import annotations

import argparse
import struct
from typing import Iterable, Mapping

import numpy as np

MAGIC = b"TLN1"
VERSION = 1
DTYPE_BINARY16 = 1


def header(count: int, magic: bytes = MAGIC, version: int = VERSION) -> bytes:
    return magic + struct.pack("<HI", version, count)


def record(
    name: str | bytes,
    dims: Iterable[int],
    data: bytes | None = None,
    *,
    name_length: int | None = None,
    rank: int | None = None,
    dtype: int = DTYPE_BINARY16,
    byte_length: int | None = None,
) -> bytes:
    """One tensor record. Fields left as None are derived from the others;
    `data` defaults to zeros of the declared length."""
    name_bytes = name.encode("utf-8") if isinstance(name, str) else bytes(name)
    dims = list(dims)
    elements = int(np.prod(dims, dtype=object)) if dims else 1
    if byte_length is None:
        byte_length = 2 * elements
    if data is None:
        data = bytes(byte_length)
    return (
        struct.pack(
            "<HBB",
            len(name_bytes) if name_length is None else name_length,
            len(dims) if rank is None else rank,
            dtype,
        )
        + name_bytes
        + b"".join(struct.pack("<I", d) for d in dims)
        + struct.pack("<Q", byte_length)
        + data
    )


def tensor_record(name: str, array) -> bytes:
    values = np.ascontiguousarray(np.asarray(array, dtype="<f2"))
    if values.ndim == 0:
        values = values.reshape(1)
    return record(name, values.shape, values.tobytes())


def encode_tln(tensors: Mapping[str, object]) -> bytes:
    """The file for a mapping of names to arrays (converted to binary16),
    records in the mapping's order."""
    parts = [header(len(tensors))]
    parts.extend(tensor_record(name, array) for name, array in tensors.items())
    return b"".join(parts)


def write_tln(path, tensors: Mapping[str, object]) -> int:
    """Writes the file; returns its size in bytes."""
    data = encode_tln(tensors)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def read_tln(path) -> dict[str, np.ndarray]:
    """The tensors of a file this module writes, in file order, as binary16
    arrays of their dims (for tools that load a model back; it checks
    nothing the module's parser checks)."""
    with open(path, "rb") as f:
        data = f.read()
    (count,) = struct.unpack_from("<I", data, 6)
    offset, tensors = 10, {}
    for _ in range(count):
        name_length, rank, _dtype = struct.unpack_from("<HBB", data, offset)
        offset += 4
        name = data[offset : offset + name_length].decode("utf-8")
        offset += name_length
        dims = struct.unpack_from(f"<{rank}I", data, offset)
        offset += 4 * rank
        (byte_length,) = struct.unpack_from("<Q", data, offset)
        offset += 8
        tensors[name] = np.frombuffer(data, "<f2", byte_length // 2, offset).reshape(dims).copy()
        offset += byte_length
    return tensors


# ---- complete TinyLocate networks ---------------------------------------------

# (prefix, stride, nominal channels) of the encoder's inverted-residual blocks.
BLOCKS = (
    ("encoder.stage1.0", 2, 32),
    ("encoder.stage1.1", 1, 32),
    ("encoder.stage2.0", 2, 64),
    ("encoder.stage2.1", 1, 64),
    ("encoder.stage2.2", 1, 64),
    ("encoder.stage3.0", 1, 96),
    ("encoder.stage3.1", 1, 96),
)


def tinylocate_tensors(
    *,
    seed: int = 0,
    stem_channels: int = 16,
    stage_channels: tuple[int, int, int] = (32, 64, 96),
    expand_ratio: int = 2,
    attention_ratio: int = 4,
    kernel: int = 3,
    feature_channels: int = 64,
    head_channels: int = 32,
) -> dict[str, np.ndarray]:
    """Every tensor that the encoder and both heads read, with seeded random
    weights. Channel counts are parameters; by default each block's output
    matches its nominal width, so the stride-1 blocks after the first of a
    stage add their input back."""
    rng = np.random.default_rng(seed)
    out: dict[str, np.ndarray] = {}

    def conv(prefix, out_c, in_per_group, k):
        fan_in = in_per_group * k * k
        out[prefix + ".weight"] = rng.normal(0.0, 1.0 / np.sqrt(fan_in), (out_c, in_per_group, k, k))

    def norm(prefix, channels):
        out[prefix + ".weight"] = rng.uniform(0.5, 1.5, channels)
        out[prefix + ".bias"] = rng.normal(0.0, 0.1, channels)
        out[prefix + ".running_mean"] = rng.normal(0.0, 0.1, channels)
        out[prefix + ".running_var"] = rng.uniform(0.5, 1.5, channels)

    def conv_bn(conv_prefix, norm_prefix, out_c, in_per_group, k):
        conv(conv_prefix, out_c, in_per_group, k)
        norm(norm_prefix, out_c)

    def conv_bias(prefix, out_c, in_c, k):
        conv(prefix, out_c, in_c, k)
        out[prefix + ".bias"] = rng.normal(0.0, 0.1, out_c)

    conv_bn("encoder.stem.0", "encoder.stem.1", stem_channels, 3, kernel)
    widths = {32: stage_channels[0], 64: stage_channels[1], 96: stage_channels[2]}
    c_in = stem_channels
    for prefix, _stride, nominal in BLOCKS:
        c_out = widths[nominal]
        c_e = c_in * expand_ratio
        c_r = max(1, c_e // attention_ratio)
        conv_bn(prefix + ".expand.0", prefix + ".expand.1", c_e, c_in, 1)
        conv_bn(prefix + ".depthwise.0", prefix + ".depthwise.1", c_e, 1, kernel)
        conv_bias(prefix + ".attention.reduce", c_r, c_e, 1)
        conv_bias(prefix + ".attention.expand", c_e, c_r, 1)
        conv_bn(prefix + ".project.0", prefix + ".project.1", c_out, c_e, 1)
        c_in = c_out
    out["encoder.project.weight"] = rng.normal(0.0, 1.0 / np.sqrt(c_in), (feature_channels, c_in, 1, 1))

    fused = feature_channels + 1  # the features plus the correlation channel
    conv_bn("objectness.0.0", "objectness.0.1", head_channels, fused, kernel)
    conv_bias("objectness.1", 1, head_channels, 1)
    conv_bn("box.0.0", "box.0.1", head_channels, fused, kernel)
    conv_bias("box.1", 4, head_channels, 1)
    return {name: values.astype("<f2") for name, values in out.items()}


def write_tinylocate_model(path, **options) -> dict[str, np.ndarray]:
    """Writes a complete model; returns its tensors (binary16 arrays)."""
    tensors = tinylocate_tensors(**options)
    write_tln(path, tensors)
    return tensors


def filler_tensors(megabytes: float, tensors: int = 64, seed: int = 0) -> dict[str, np.ndarray]:
    """About `megabytes` of random binary16 data in `tensors` equal tensors."""
    rng = np.random.default_rng(seed)
    per = max(1, int(megabytes * 1e6 / 2 / tensors))
    return {f"filler.{i}.weight": rng.standard_normal(per).astype("<f2") for i in range(tensors)}


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="kind", required=True)
    tl = sub.add_parser("tinylocate", help="a complete TinyLocate model")
    tl.add_argument("out")
    tl.add_argument("--seed", type=int, default=0)
    tl.add_argument("--width", type=int, default=1, help="multiplies every channel count")
    fill = sub.add_parser("filler", help="random tensors of a given total size")
    fill.add_argument("out")
    fill.add_argument("--megabytes", type=float, required=True)
    fill.add_argument("--tensors", type=int, default=64)
    fill.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    if args.kind == "tinylocate":
        w = args.width
        tensors = write_tinylocate_model(
            args.out,
            seed=args.seed,
            stem_channels=16 * w,
            stage_channels=(32 * w, 64 * w, 96 * w),
            feature_channels=64 * w,
            head_channels=32 * w,
        )
    else:
        tensors = filler_tensors(args.megabytes, args.tensors, args.seed)
        write_tln(args.out, tensors)
    params = sum(t.size for t in tensors.values())
    print(f"{args.out}: {len(tensors)} tensors, {params} parameters")


if __name__ == "__main__":
    main()
