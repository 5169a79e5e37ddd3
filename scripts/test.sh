#!/usr/bin/env bash
# Runs every test: each check under scripts/checks/, in order. Installs what
# it needs first. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export RC_WERROR=ON
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
status=0
for check in scripts/checks/*.sh; do
    echo "=== ${check##*/}"
    if ! bash "$check" "$@"; then
        echo "=== ${check##*/} FAILED"
        status=1
    fi
done
exit $status
