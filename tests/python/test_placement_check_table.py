"""The placement check's trees are committed twice: as the C++ table the
module compiles in (src/vision/scaled/verify_model.inc) and as the JSON the
numpy evaluation of test_scaled_verify.py reads. The .inc must be the JSON
rendered by tools/verify/fit.py, provenance header included, or the tests
would vouch for trees the module does not hold."""

import importlib
import json
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
JSON = pathlib.Path(__file__).parent / "data" / "placement_check.json"
INC = ROOT / "src" / "vision" / "scaled" / "verify_model.inc"


def test_the_compiled_table_is_the_json_rendered(monkeypatch):
    # Rendering must not need scikit-learn, which only training installs:
    # with it blocked, importing it anywhere on fit.py's import path fails.
    monkeypatch.setitem(sys.modules, "sklearn", None)
    monkeypatch.syspath_prepend(str(ROOT / "tools" / "verify"))
    monkeypatch.delitem(sys.modules, "fit", raising=False)
    fit = importlib.import_module("fit")

    rendered = fit.render_inc(json.loads(JSON.read_text()))
    committed = INC.read_text()
    if rendered != committed:
        a, b = rendered.splitlines(), committed.splitlines()
        line = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        pytest.fail(f"{INC.name} differs from the JSON rendered at line {line + 1}:\n"
                    f"  rendered:  {a[line] if line < len(a) else '(end)'}\n"
                    f"  committed: {b[line] if line < len(b) else '(end)'}")
