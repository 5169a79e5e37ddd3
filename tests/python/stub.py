"""The functions that the checked-in stub _rust_core.pyi declares."""

import ast
from pathlib import Path

STUB = Path(__file__).resolve().parents[2] / "_rust_core.pyi"


def stub_functions():
    """(name, parameter texts) of each function the stub declares, in order;
    a parameter with a default reads "name=default", as a text signature shows it."""
    functions = []
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.FunctionDef):
            continue
        arguments = node.args
        # Every parameter of the module can be passed by position or by keyword.
        assert not (arguments.posonlyargs or arguments.kwonlyargs or arguments.vararg or arguments.kwarg), node.name
        defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + arguments.defaults
        params = [
            arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}"
            for arg, default in zip(arguments.args, defaults)
        ]
        functions.append((node.name, params))
    return functions
