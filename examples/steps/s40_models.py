"""TinyLocate model files: write a small network and read its figures back."""

import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import tln_writer  # noqa: E402


def run(rc, desktop):
    with tempfile.TemporaryDirectory(prefix="tln-demo-") as scratch:
        path = os.path.join(scratch, "tinylocate.tln")
        tensors = tln_writer.write_tinylocate_model(path, seed=7)
        count, parameters, size = rc.tinylocate_model_info(path)
        print(f"wrote {len(tensors)} tensors to {os.path.basename(path)}")
        print(f"tinylocate_model_info: {count} tensors, {parameters} parameters, {size} bytes")

        broken = os.path.join(scratch, "broken.tln")
        with open(path, "rb") as f:
            data = f.read()
        with open(broken, "wb") as f:
            f.write(data[: len(data) // 2])
        try:
            rc.tinylocate_model_info(broken)
        except ValueError as error:
            print(f"a file cut in half is refused: ValueError({str(error)!r})")
