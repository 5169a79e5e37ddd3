"""tinylocate_model_info: the size figures of a TLN model file, and its errors."""

import ctypes
import importlib.util
import os
import pathlib
import sys

import pytest

_WRITER = pathlib.Path(__file__).resolve().parents[2] / "tools" / "tln_writer.py"
_spec = importlib.util.spec_from_file_location("tln_writer", _WRITER)
tln = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tln)


# The messages of failing file calls are the host's own texts; these are
# the POSIX ones.
posix_texts = pytest.mark.skipif(sys.platform == "win32", reason="POSIX error texts and files")


def write(path, data):
    path.write_bytes(data)
    return str(path)


def test_complete_model_reports_tensors_parameters_and_size(rc, tmp_path):
    path = tmp_path / "model.tln"
    tensors = tln.write_tinylocate_model(path, seed=3, stem_channels=8, feature_channels=24)
    expected = (len(tensors), sum(t.size for t in tensors.values()), path.stat().st_size)
    assert rc.tinylocate_model_info(str(path)) == expected
    assert rc.tinylocate_model_info(path=str(path)) == expected


def test_empty_model(rc, tmp_path):
    assert rc.tinylocate_model_info(write(tmp_path / "e.tln", tln.header(0))) == (0, 0, 10)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "truncated TLN model"),
        (b"TLN2", "invalid TLN magic"),
        (tln.header(0, version=2), "unsupported TLN version 2"),
        (tln.header(4097), "TLN tensor count exceeds the product limit"),
        (tln.header(1) + tln.record("w", [2, 3], byte_length=10, data=b""), "tensor w has 10 bytes; expected 12"),
        (tln.header(1) + tln.record(b"\xff", [1]), "TLN tensor name is not UTF-8"),
        (tln.header(2) + tln.record("w", [1]) + tln.record("w", [1]), "duplicate TLN tensor name w"),
        (tln.header(1) + tln.record("w", [1]) + b"\0", "TLN model contains trailing data"),
        # A header that claims far more than the file holds fails at once.
        (tln.header(4096) + tln.record("w", [1 << 20, 1 << 20], data=b"\0" * 64), "truncated TLN model"),
    ],
    ids=["empty", "magic", "version", "count", "byte-length", "utf8", "duplicate", "trailing", "huge-claim"],
)
def test_invalid_files_raise_value_error_with_the_parser_message(rc, tmp_path, data, message):
    with pytest.raises(ValueError) as raised:
        rc.tinylocate_model_info(write(tmp_path / "bad.tln", data))
    assert raised.value.args == (message,)


@pytest.mark.parametrize(
    "head, message",
    [
        (b"XXXX", "invalid TLN magic"),
        (tln.header(0, version=2), "unsupported TLN version 2"),
        (tln.header(4097), "TLN tensor count exceeds the product limit"),
    ],
    ids=["magic", "version", "count"],
)
def test_a_huge_file_that_is_no_model_is_refused_from_its_first_bytes(rc, tmp_path, head, message):
    # 8 TiB, sparse: read whole (or sized for) before the header check, it
    # would fail for want of memory or take hours.
    path = tmp_path / "huge.tln"
    path.write_bytes(head)
    try:
        os.truncate(path, 1 << 43)
    except OSError as error:
        pytest.skip(f"no 8 TiB sparse file here: {error}")
    with pytest.raises(ValueError) as raised:
        rc.tinylocate_model_info(str(path))
    assert raised.value.args == (message,)


@posix_texts
def test_missing_file_is_os_error_without_errno(rc, tmp_path):
    with pytest.raises(OSError) as raised:
        rc.tinylocate_model_info(str(tmp_path / "absent.tln"))
    assert type(raised.value) is OSError
    assert raised.value.args == ("No such file or directory (os error 2)",)
    assert raised.value.errno is None


@posix_texts
def test_directory_exists_but_cannot_be_parsed(rc, tmp_path):
    # Its metadata reads fine; reading it as a file is what fails.
    with pytest.raises(ValueError) as raised:
        rc.tinylocate_model_info(str(tmp_path))
    assert raised.value.args == ("Is a directory (os error 21)",)


@posix_texts
def test_devices_and_pipes_are_refused_without_blocking(rc, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (str(fifo), "/dev/zero"):
        with pytest.raises(ValueError) as raised:
            rc.tinylocate_model_info(path)
        assert raised.value.args == ("Invalid argument (os error 22)",)


@posix_texts
def test_links_are_followed_and_non_ascii_paths_work(rc, tmp_path):
    folder = tmp_path / "modèle 模型"
    folder.mkdir()
    target = folder / "m.tln"
    tln.write_tln(target, {"a": [1.0, 2.0], "b": [[1.0], [2.0], [3.0]]})
    link = tmp_path / "link.tln"
    link.symlink_to(target)
    expected = (2, 5, target.stat().st_size)
    assert rc.tinylocate_model_info(str(target)) == expected
    assert rc.tinylocate_model_info(str(link)) == expected


@posix_texts
def test_path_with_nul_is_refused_not_shortened(rc, tmp_path):
    real = write(tmp_path / "m.tln", tln.header(0))
    with pytest.raises(OSError) as raised:
        rc.tinylocate_model_info(real + "\0ignored")
    assert raised.value.args == ("Invalid argument (os error 22)",)


def test_path_argument_must_be_str(rc, tmp_path):
    class Text(str):
        pass

    real = write(tmp_path / "m.tln", tln.header(0))
    assert rc.tinylocate_model_info(Text(real)) == (0, 0, 10)
    for value, kind in [(real.encode(), "bytes"), (pathlib.Path(real), type(pathlib.Path(real)).__qualname__)]:
        with pytest.raises(TypeError) as raised:
            rc.tinylocate_model_info(value)
        assert raised.value.args == (f"argument 'path': '{kind}' object cannot be converted to 'PyString'",)
    with pytest.raises(TypeError, match=r"^tinylocate_model_info\(\) missing 1 required positional argument: 'path'$"):
        rc.tinylocate_model_info()


def _overcommit_always():
    try:
        return pathlib.Path("/proc/sys/vm/overcommit_memory").read_text().strip() == "1"
    except OSError:
        return True


def _sanitizer_allocator():
    # The sanitizers' operator new ends the process on an allocation it cannot
    # serve instead of throwing std::bad_alloc.
    process = ctypes.CDLL(None)
    return any(hasattr(process, symbol) for symbol in ("__asan_init", "__tsan_init"))


@pytest.mark.skipif(not sys.platform.startswith("linux") or _overcommit_always(),
                    reason="needs Linux that refuses allocations beyond its memory")
@pytest.mark.skipif(sys.platform.startswith("linux") and _sanitizer_allocator(),
                    reason="a sanitizer's allocator aborts instead of failing the allocation")
def test_file_larger_than_memory_is_value_error_not_a_fault(rc, tmp_path):
    huge = tmp_path / "huge.tln"
    try:
        with open(huge, "wb") as f:
            f.write(tln.header(1))  # a valid header: the rest must be read
            f.truncate(1 << 43)  # 8 TiB, sparse
    except OSError as error:
        pytest.skip(f"no 8 TiB sparse file here: {error}")
    with pytest.raises(ValueError) as raised:
        rc.tinylocate_model_info(str(huge))
    assert raised.value.args == ("Cannot allocate memory (os error 12)",)
