#!/usr/bin/env bash
# Installs what the build, the demo and the tests need on a fresh Debian
# machine (run as root), creates .venv and installs the module into it.
#
# --if-changed (the demo's way in): when .venv was set up from exactly the
# present inputs (the stamp below) and the module imports, skip pip and the
# build; otherwise do everything. Without it (the test command's way) every
# step runs, so the module is always rebuilt from the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

if_changed=0
if [ "${1:-}" = "--if-changed" ]; then
    if_changed=1
    shift
fi

need_apt=()
# fonts-dejavu-core: the fonts of the synthetic screens that the TinyLocate
# training tools draw (tools/screens/), which a test trains on.
for package in build-essential libgtest-dev fonts-dejavu-core "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || need_apt+=("$package")
done
if [ ${#need_apt[@]} -gt 0 ]; then
    echo "setup: installing ${need_apt[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# The stamp: a hash of everything the venv and the module are made from (the
# Python requirements, the build description and every source the build
# reads), and of the interpreter. It lives inside .venv, so a new venv starts
# without one.
stamp=.venv/.setup-stamp
inputs_hash() {
    {
        python3 --version
        find requirements-dev.txt pyproject.toml CMakeLists.txt _rust_core.pyi cmake src standin kernels \
            scripts/setup.sh -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
}
current=$(inputs_hash)
if [ "$if_changed" = 1 ] && [ -x .venv/bin/python ] && [ -f "$stamp" ] \
    && [ "$(cat "$stamp")" = "$current" ] \
    && .venv/bin/python -c "import _rust_core, numpy, PIL" 2>/dev/null; then
    exit 0
fi
rm -f "$stamp"

if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
# Builds the extension (with the simulated desktop on this host) into .venv.
.venv/bin/python -m pip install -q --no-build-isolation \
    -Cbuild-dir=build/module -Ccmake.define.RC_WERROR="${RC_WERROR:-OFF}" .
echo "$current" >"$stamp"
