"""Assembles the Windows wheel from a mingw cross build.

    python scripts/windows/make_wheel.py build/windows OUT_DIR

Run from the repository root with the interpreter of .venv (it needs
scikit-build-core, the project's build backend). Prints the wheel's path.

What goes into the wheel is what the cross build's install rules install
(the .pyd and the stubs: see CMakeLists.txt and cmake/windows/cross.cmake),
so the host wheel and this one cannot drift apart. The metadata is the build
backend's own (its PEP 517 metadata hook, the METADATA that `pip wheel .`
writes); only the platform of the wheel tag differs from the host's.
"""

import base64
import hashlib
import pathlib
import subprocess
import sys
import tempfile
import zipfile

PLATFORM = "win_amd64"
# Zip entries get a fixed time so that the same inputs give the same wheel.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def backend_metadata(scratch):
    """The dist-info folder of the build backend's metadata hook, and the
    wheel tag it gives this host."""
    from scikit_build_core import build

    name = build.prepare_metadata_for_build_wheel(str(scratch))
    folder = scratch / name
    wheel = (folder / "WHEEL").read_text()
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    if len(tags) != 1:
        sys.exit(f"make_wheel: expected one Tag line in the backend's WHEEL, found {tags}")
    return folder, tags[0]


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_wheel.py BUILD_DIR OUT_DIR")
    build_dir, out_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="rc-wheel-") as scratch:
        scratch = pathlib.Path(scratch)
        staging = scratch / "staging"
        subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(staging)],
                       check=True, stdout=subprocess.DEVNULL)
        metadata, host_tag = backend_metadata(scratch / "metadata")
        python_tag, abi_tag, _ = host_tag.split("-")
        tag = f"{python_tag}-{abi_tag}-{PLATFORM}"
        dist_info = metadata.name
        distribution, version = dist_info[: -len(".dist-info")].rsplit("-", 1)

        files = [(path.relative_to(staging).as_posix(), path.read_bytes())
                 for path in sorted(staging.rglob("*")) if path.is_file()]
        generator = "Generator: scripts/windows/make_wheel.py"
        files.append((f"{dist_info}/METADATA", (metadata / "METADATA").read_bytes()))
        files.append((f"{dist_info}/WHEEL", "\n".join(
            ["Wheel-Version: 1.0", generator, "Root-Is-Purelib: false", f"Tag: {tag}", ""]).encode()))
        record = [record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
        files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))

        out_dir.mkdir(parents=True, exist_ok=True)
        wheel_path = out_dir / f"{distribution}-{version}-{tag}.whl"
        with zipfile.ZipFile(wheel_path, "w", zipfile.ZIP_DEFLATED) as wheel:
            for name, data in files:
                entry = zipfile.ZipInfo(name, ZIP_TIME)
                entry.external_attr = 0o644 << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(entry, data)
    print(wheel_path)


if __name__ == "__main__":
    main()
