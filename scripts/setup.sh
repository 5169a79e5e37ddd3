#!/usr/bin/env bash
# Installs what the build, the demo and the tests need on a fresh Debian
# machine (run as root), creates .venv and installs the module into it.
set -euo pipefail
cd "$(dirname "$0")/.."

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

if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
# Builds the extension (with the simulated desktop on this host) into .venv.
.venv/bin/python -m pip install -q --no-build-isolation \
    -Cbuild-dir=build/module -Ccmake.define.RC_WERROR="${RC_WERROR:-OFF}" .
