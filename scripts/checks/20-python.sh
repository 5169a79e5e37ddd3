#!/usr/bin/env bash
# pytest tests of the Python surface, against the module installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Run from outside the source tree so that the installed module is imported.
cd tests/python
../../.venv/bin/python -m pytest -q -p no:cacheprovider "$@" .
