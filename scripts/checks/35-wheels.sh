#!/usr/bin/env bash
# The wheels users install: `pip wheel .` on this host, and the Windows wheel
# assembled from the cross build of 30-windows.sh. Both must pass abi3audit,
# hold exactly the expected files with a RECORD that matches them, and
# install: the host wheel into a fresh venv (where it imports and mypy sees
# its stubs), the Windows one with pip's --platform win_amd64 into a folder.
# Extra arguments (meant for pytest) are ignored.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
python="$root/.venv/bin/python"
out="$root/build/wheels"
contents=(.venv/bin/python scripts/checks/wheel_contents.py)
rm -rf "$out"
mkdir -p "$out"

# --- The wheels -----------------------------------------------------------------
# The same build folder and options as scripts/setup.sh, so nothing is rebuilt.
"$python" -m pip wheel -q --no-deps --no-build-isolation -w "$out/linux" \
    -Cbuild-dir=build/module -Ccmake.define.RC_WERROR="${RC_WERROR:-OFF}" . 2>&1 | grep -v '^WARNING: Location' || true
host_wheel=$(ls "$out"/linux/*.whl)

if [ ! -f build/windows/build.ninja ]; then
    echo "35-wheels: build/windows is not configured; run scripts/checks/30-windows.sh first"
    exit 1
fi
(
    flock 9  # the cross build's own lock (see 30-windows.sh)
    cmake --build build/windows --target _rust_core >/dev/null
    "$python" scripts/windows/make_wheel.py build/windows "$out/windows" >/dev/null
) 9>build/windows/.lock
windows_wheel=$(ls "$out"/windows/*.whl)

case "${host_wheel##*/}" in
    *-cp310-abi3-linux_x86_64.whl) ;;
    *) echo "35-wheels: the host wheel's tag is not cp310-abi3-linux_x86_64: ${host_wheel##*/}"; exit 1 ;;
esac
case "${windows_wheel##*/}" in
    *-cp310-abi3-win_amd64.whl) ;;
    *) echo "35-wheels: the Windows wheel's tag is not cp310-abi3-win_amd64: ${windows_wheel##*/}"; exit 1 ;;
esac

# --- Stable ABI -------------------------------------------------------------------
.venv/bin/abi3audit --strict --summary "$host_wheel" "$windows_wheel" 2>&1

# --- Contents ---------------------------------------------------------------------
# The host wheel carries the simulated desktop the module links on this host;
# the Windows wheel holds the module and its stubs only.
stubs=(_rust_core.pyi _rust_core-stubs/__init__.pyi)
metadata=(DIST-INFO/METADATA DIST-INFO/WHEEL DIST-INFO/RECORD)
installed=(DIST-INFO/INSTALLER DIST-INFO/REQUESTED DIST-INFO/direct_url.json)
"${contents[@]}" wheel "$host_wheel" _rust_core.abi3.so libwin32sim.so libcuda.so.1 "${stubs[@]}" "${metadata[@]}"
"${contents[@]}" wheel "$windows_wheel" _rust_core.pyd "${stubs[@]}" "${metadata[@]}"

# --- Installs ---------------------------------------------------------------------
"$python" -m venv "$out/venv"
"$out/venv/bin/python" -m pip install -q --no-index --no-deps "$host_wheel"
site=$("$out/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
"${contents[@]}" installed "$site" rust_core \
    _rust_core.abi3.so libwin32sim.so libcuda.so.1 "${stubs[@]}" "${metadata[@]}" "${installed[@]}"
# From outside the repository, so that nothing of the source tree is found.
(
    cd "$out"
    "$out/venv/bin/python" -c 'import _rust_core as rc; assert rc.get_system_metrics(0) == 1920, rc.get_system_metrics(0)'
    printf 'import _rust_core\nx: bytes = _rust_core.capture_screen_gdi((0, 0, 2, 2))\n' >typed.py
    "$python" -m mypy --strict --no-incremental --cache-dir "$out/mypy-cache" \
        --python-executable "$out/venv/bin/python" typed.py
)
echo "35-wheels: ${host_wheel##*/} installs into a fresh venv and imports; mypy sees its stubs there"

"$python" -m pip install -q --no-index --no-deps --platform win_amd64 --only-binary=:all: \
    --target "$out/windows-target" "$windows_wheel"
"${contents[@]}" installed "$out/windows-target" rust_core \
    _rust_core.pyd "${stubs[@]}" "${metadata[@]}" "${installed[@]}"
echo "35-wheels: ${windows_wheel##*/} installs for win_amd64"
