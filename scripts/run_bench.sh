#!/usr/bin/env bash
# Runs every benchmark program of a bench build, one after the other.
set -euo pipefail
dir=${1:-build-bench}
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
