#!/usr/bin/env bash
# Runs the demo: the module doing its job on the simulated desktop. Sets up
# the machine first, or only checks that the set-up venv and module are up to
# date (scripts/setup.sh --if-changed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --if-changed
exec .venv/bin/python examples/demo.py "$@"
