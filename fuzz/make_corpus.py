"""Regenerates the fuzz seed corpus: small valid and corrupt TLN files.

    python fuzz/make_corpus.py        # rewrites fuzz/corpus/
"""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))
import tln_writer as tln  # noqa: E402

H, R = tln.header, tln.record


def seeds():
    three = {"a": [1.0, -2.0], "encoder.stem.0.weight": [[[[0.5]]], [[[0.25]]]], "é.bias": [65504.0]}
    yield "valid-empty", H(0)
    yield "valid-one", tln.encode_tln({"w": [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]})
    yield "valid-three", tln.encode_tln(three)
    yield "valid-rank8", H(1) + R("r", [1, 2, 1, 1, 1, 1, 1, 2])
    yield "valid-small-net", tln.encode_tln(
        tln.tinylocate_tensors(stem_channels=1, stage_channels=(1, 1, 1), expand_ratio=1, kernel=1,
                               feature_channels=1, head_channels=1)
    )
    yield "bad-magic", b"TLN2" + H(0)[4:]
    yield "bad-version", H(0, version=2)
    yield "bad-count", H(4097)
    yield "bad-truncated-data", tln.encode_tln({"w": [1.0, 2.0]})[:-1]
    yield "bad-trailing", H(0) + b"\0"
    yield "bad-name-length", H(1) + R("n" * 1025, [1])
    yield "bad-rank", H(1) + R("r", [1] * 9)
    yield "bad-dtype", H(1) + R("d", [1], dtype=2)
    yield "bad-utf8", H(1) + R(b"\xed\xa0\x80", [1])
    yield "bad-zero-dim", H(1) + R("z", [3, 0], data=b"")
    yield "bad-element-overflow", H(1) + R("o", [65536] * 4, byte_length=0, data=b"")
    yield "bad-byte-length", H(1) + R("w", [2, 3], byte_length=10)
    yield "bad-duplicate", H(2) + R("w", [1]) + R("w", [1])
    yield "bad-huge-claim", H(4096) + R("w", [1 << 20, 1 << 20], data=b"\0" * 16)


def main():
    out = HERE / "corpus"
    out.mkdir(exist_ok=True)
    for old in out.glob("*.tln"):
        old.unlink()
    for name, data in seeds():
        (out / f"{name}.tln").write_bytes(data)


if __name__ == "__main__":
    main()
