#!/usr/bin/env bash
# Runs the demo: the module doing its job on the simulated desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/demo.py "$@"
