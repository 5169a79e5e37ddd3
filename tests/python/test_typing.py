"""The installed stubs as users' type checkers see them: mypy and pyright, each
run on a small typed script against the module installed in this interpreter."""

import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

GOOD = '''\
import _rust_core as rc

def centre_of_match(needle: bytes, width: int, height: int) -> tuple[int, int] | None:
    found = rc.locate_on_screen_rust(needle, width, height, 0.9)
    if found is None:
        return None
    left, top, w, h = found
    return left + w // 2, top + h // 2

screen: bytes = rc.capture_screen_gdi((0, 0, 8, 8))
x, y = rc.get_cursor_pos()
width: int = rc.get_system_metrics(0)
rc.set_cursor_pos(x + 1, y)
sent: int = rc.send_inputs([(0, 10, 10, 0, 1), (1, 0x41, 0, 0)])
matches = rc.locate_all_on_screen_rust(screen, 2, 2, 0.5, None, 4)
best: float = max((score for *_, score in matches), default=0.0)
count, parameters, size = rc.tinylocate_model_info("model.tln")
triggered: bool = rc.check_failsafe_triggered()
scaled = rc.locate_scaled_on_screen_rust(screen, 2, 2, 0.8, None, 0.5, 2.0, True)
scale: float = 1.0 if scaled is None else scaled[5]
boxes: list[tuple[int, int, int, int]] = [
    (left, top, w, h)
    for left, top, w, h, _, _ in rc.locate_all_scaled_on_screen_rust(screen, 2, 2, 0.8, max_results=4, verify=False)
]
print(centre_of_match(screen, 2, 2), width, sent, best, count + parameters + size, triggered, scale, boxes)
'''

# Each wrong use on its own line, with the error code mypy gives it and the
# rule pyright reports it under.
BAD = [
    ("pixels: int = rc.capture_screen_gdi()", "assignment", "reportAssignmentType"),
    ('rc.set_cursor_pos("10", 20)', "arg-type", "reportArgumentType"),
    ("rc.locate_on_screen_rust(b'', 1, 1, 0.9)[0]", "index", "reportOptionalSubscript"),
    ("rc.move_to_smooth(1, 2, 0.5)", "call-arg", "reportCallIssue"),
    ("name: str = rc.mouse_is_swapped()", "assignment", "reportAssignmentType"),
    ("rc.locate_on_screen(b'', 1, 1, 0.9)", "attr-defined", "reportAttributeAccessIssue"),
    ("rc.locate_scaled_on_screen_rust(b'', 1, 1, 0.9, allow_inverted=1)", "arg-type", "reportArgumentType"),
    ("rc.locate_all_scaled_on_screen_rust(b'', 1, 1, 0.9)[0][6]", "misc", "reportGeneralTypeIssues"),
]


@pytest.fixture(scope="module")
def scripts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("typing")
    (folder / "good.py").write_text(GOOD)
    (folder / "bad.py").write_text("import _rust_core as rc\n" + "".join(line + "\n" for line, _, _ in BAD))
    # strict: a function whose types were not found would be reported as unknown.
    (folder / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    return folder


def checker_env():
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    # The pyright wrapper would otherwise ask the package index for a newer
    # version, and prefer a Node.js on PATH, of any age, to the one from PyPI.
    env["PYRIGHT_PYTHON_IGNORE_WARNINGS"] = "1"
    env["PYRIGHT_PYTHON_GLOBAL_NODE"] = "0"
    return env


def run_mypy(folder, name):
    """{line: [error code, ...]} of mypy --strict on one script."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         "--python-executable", sys.executable, "--cache-dir", str(folder / ".mypy_cache"), name],
        cwd=folder, env=checker_env(), capture_output=True, text=True, timeout=300)
    errors = {}
    for line in result.stdout.splitlines():
        if ": note: " in line:
            continue
        match = re.match(rf"{re.escape(name)}:(\d+): error: .*\[([a-z-]+)\]$", line)
        assert match, f"unexpected mypy output: {line}\n{result.stdout}{result.stderr}"
        errors.setdefault(int(match[1]), []).append(match[2])
    assert result.returncode == (1 if errors else 0), result.stdout + result.stderr
    return errors


def run_pyright(folder, name):
    """{line: [rule, ...]} of pyright (strict) on one script."""
    result = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, name],
        cwd=folder, env=checker_env(), capture_output=True, text=True, timeout=300)
    report = json.loads(result.stdout)
    errors = {}
    for diagnostic in report["generalDiagnostics"]:
        errors.setdefault(diagnostic["range"]["start"]["line"] + 1, []).append(
            diagnostic.get("rule", diagnostic["message"]))
    return errors


CHECKERS = {"mypy": (run_mypy, 1), "pyright": (run_pyright, 2)}


@pytest.mark.parametrize("checker", CHECKERS)
def test_correct_use_passes(scripts, checker):
    run, _ = CHECKERS[checker]
    assert run(scripts, "good.py") == {}


@pytest.mark.parametrize("checker", CHECKERS)
def test_each_wrong_use_is_reported(scripts, checker):
    run, column = CHECKERS[checker]
    reported = run(scripts, "bad.py")
    # Strict pyright also calls the missing function's type unknown.
    assert {line: case[column] in reported.get(line, []) for line, case in enumerate(BAD, start=2)} == \
        {line: True for line in range(2, len(BAD) + 2)}, reported
    assert sorted(reported) == list(range(2, len(BAD) + 2)), reported


def test_stubs_installed_beside_the_module_and_as_a_stub_package():
    """Both installed copies are the repository's stub text."""
    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    source = (ROOT / "_rust_core.pyi").read_text()
    assert (site / "_rust_core.pyi").read_text() == source
    assert (site / "_rust_core-stubs" / "__init__.pyi").read_text() == source
