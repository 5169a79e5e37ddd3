"""Case tables shared with the C++ unit tests and the Windows checks.

Each table is a file of lines NAME(a, b, ...) under tests/cases/, which the
C++ tests include with a macro of that name; here the same lines become
tuples of ints.
"""

import os
import re

_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases")
_LINE = re.compile(r"^\s*([A-Z_]+)\(([^)]*)\)")


def _number(text):
    text = text.strip()
    if len(text) == 3 and text[0] == text[2] == "'":
        return ord(text[1])
    return int(text, 0)


def table(file_name, macro):
    """The rows of `macro` in tests/cases/{file_name}, as tuples of ints."""
    rows = []
    with open(os.path.join(_FOLDER, file_name), encoding="utf-8") as source:
        for line in source:
            match = _LINE.match(line)
            if match and match.group(1) == macro:
                rows.append(tuple(_number(part) for part in match.group(2).split(",")))
    assert rows, f"no {macro} rows in {file_name}"
    return rows
