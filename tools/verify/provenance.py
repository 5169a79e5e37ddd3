"""What cases.py and fit.py record about a run: the module build that
searched, the files read, the library versions and the state of the tree.
Standard library only, so that fit.py's table rendering imports without
the training dependencies."""

from __future__ import annotations

import hashlib
import pathlib
import platform
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def sha256_of(path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def utc(seconds=None) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def module_build(rc) -> dict:
    """The module file the searches run through, as bench/bench_locate_scaled.py
    names it (its module_sha256 is the first 12 digits of this sha256)."""
    path = pathlib.Path(rc.__file__)
    return dict(file=str(path), sha256=sha256_of(path), built=utc(path.stat().st_mtime))


def tree() -> str:
    """The commit checked out, and whether files differ from it."""
    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True, check=True).stdout

    try:
        commit = git("rev-parse", "HEAD").strip()
        changed = [line for line in git("status", "--porcelain", "--untracked-files=no").splitlines() if line]
    except (OSError, subprocess.CalledProcessError):
        return "not a git checkout"
    return commit + (f", with uncommitted changes to {len(changed)} files" if changed else "")


def libraries(modules) -> dict:
    """Python's version and, for each (distribution name, module) given, the
    module's __version__."""
    return dict(python=platform.python_version(), **{name: m.__version__ for name, m in modules.items()})
