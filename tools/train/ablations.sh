#!/usr/bin/env bash
# Short training runs that differ from a baseline in one thing each, with the
# same seed, budget and held-out cases; prints each run's final held-out hit
# rate. Usage: bash tools/train/ablations.sh OUT_DIR [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:?output folder}
minutes=${2:-9}
common=(--seed 3 --batch 12 --warmup 60 --schedule-steps 1000 --eval-cases 240 --eval-every 1000)
declare -A variants=(
    [base]=""
    [no-corr-loss]="--corr-weight 0"
    [one-positive-cell]="--single-cell 1"
    [no-synthetic-screens]="--synthetic-share 0"
    [no-small-target-weight]="--small-boost 1"
)
for name in base no-corr-loss one-positive-cell no-synthetic-screens no-small-target-weight; do
    [ -f "$out/$name/log.jsonl" ] && [ -s "$out/$name/log.jsonl" ] && continue
    # shellcheck disable=SC2086
    .venv/bin/python tools/train/train.py new "$out/$name" "${common[@]}" ${variants[$name]} --minutes "$minutes" \
        > "$out/$name.out" 2>&1
done
for name in base no-corr-loss one-positive-cell no-synthetic-screens no-small-target-weight; do
    echo "$name: $(tail -1 "$out/$name/log.jsonl")"
done
