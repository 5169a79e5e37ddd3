"""Module creation, registration and the internal-fault exception."""

import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _rust_core
from stub import STUB, stub_functions

NAMES_AND_SIGNATURES = [(name, "(" + ", ".join(params) + ")") for name, params in stub_functions()]


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


def test_namespace_holds_exactly_the_functions_of_the_stub_in_its_order():
    names = [name for name, _ in NAMES_AND_SIGNATURES]
    assert _rust_core.__all__ == names
    assert _rust_core.__doc__ == ""
    public = sorted(n for n in vars(_rust_core) if not n.startswith("__"))
    assert public == sorted(names)


@pytest.mark.parametrize("name, signature", NAMES_AND_SIGNATURES)
def test_functions_carry_their_text_signature_and_no_other_doc(name, signature):
    function = getattr(_rust_core, name)
    assert function.__text_signature__ == signature
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None
    assert function.__module__ == "_rust_core"
    assert function.__self__ is _rust_core
    assert type(function).__name__ == "builtin_function_or_method"


def test_the_stub_installed_beside_the_module_is_the_checked_in_one():
    installed = Path(_rust_core.__file__).with_name("_rust_core.pyi")
    assert installed.read_text() == STUB.read_text()


def test_a_second_initialisation_is_refused():
    result = run_python(
        """
        import sys, _rust_core
        del sys.modules["_rust_core"]
        try:
            import _rust_core
        except ImportError as error:
            print("ImportError:", error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "ImportError: the _rust_core module may only be initialized once per interpreter process"
    )


def test_noargs_functions_refuse_arguments_through_the_interpreter():
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        _rust_core.get_cursor_pos(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        _rust_core.mouse_is_swapped(x=1)


def test_internal_fault_is_raised_reported_and_derives_from_base_exception(sim):
    sim.fail("internal_fault", 0, 0, 1, 1)
    with pytest.raises(BaseException) as caught:
        _rust_core.get_cursor_pos()
    fault = caught.value
    assert type(fault).__name__ == "InternalFault"
    assert type(fault).__bases__ == (BaseException,)
    assert not isinstance(fault, Exception)
    assert fault.args == ("injected internal fault",)
    assert "BaseException" in type(fault).__doc__
    # The module works normally afterwards, and the class is created only once.
    assert _rust_core.get_cursor_pos() == (960, 540)
    sim.fail("internal_fault", 0, 0, 1, 1)
    with pytest.raises(BaseException) as again:
        _rust_core.move_rel(1, 1)
    assert type(again.value) is type(fault)


def test_internal_fault_report_goes_to_stderr_and_a_second_fault_aborts():
    code = """
        import sys
        sys.path.insert(0, {path!r})
        from simdesktop import SIM
        import _rust_core
        SIM.fail("internal_fault", 0, 0, 1, {value})
        try:
            _rust_core.get_system_metrics(0)
        except BaseException as fault:
            print(type(fault).__name__, fault)
        """
    here = __file__.rsplit("/", 1)[0]
    single = run_python(code.format(path=here, value=1))
    assert single.returncode == 0
    assert single.stdout.strip() == "InternalFault injected internal fault"
    assert "internal fault" in single.stderr and "injected internal fault" in single.stderr
    assert "backtrace" in single.stderr

    double = run_python(code.format(path=here, value=2))
    assert double.returncode != 0
    assert double.stdout == ""
    assert "a second internal fault happened" in double.stderr
