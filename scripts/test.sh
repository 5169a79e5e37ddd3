#!/usr/bin/env bash
# Runs every test: each check under scripts/checks/, in order. Installs what
# it needs first. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export RC_WERROR=ON
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r requirements-test.txt
export PATH="$PWD/.venv/bin:$PATH"
passed=0
failed=0
for check in scripts/checks/*.sh; do
    echo "=== ${check##*/}"
    started=$SECONDS
    if bash "$check" "$@"; then
        passed=$((passed + 1))
        echo "=== ${check##*/} passed in $((SECONDS - started)) s"
    else
        echo "=== ${check##*/} FAILED after $((SECONDS - started)) s"
        failed=$((failed + 1))
    fi
done
echo "checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
