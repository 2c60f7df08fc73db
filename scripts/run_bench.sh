#!/usr/bin/env bash
# Runs every benchmark program of a bench build with repetitions interleaved
# at random, keeps each program's JSON and console output in
# BUILD/bench-results/, and ends with the report: one table on the terminal,
# and results.md, results.json and chart.png in BUILD/bench-results/. The
# tracked report in bench/ changes only on purpose: `make bench-publish`
# copies this run's report there, to be committed.
#
#   scripts/run_bench.sh [BUILD]
#
# LYR_BENCH_REPS=N sets the repetitions (5 by default); post_bench runs twice
# as many, since its fan-in goal is judged on the slowest of ten.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-build-bench}" && pwd)
reps=${LYR_BENCH_REPS:-5}
out=$dir/bench-results
rm -rf "$out"
mkdir -p "$out"

# program, repetitions, then its own flags: short minimum times where a
# benchmark is steady, so that every repetition fits in the run.
programs=(
  "alloc_bench $reps --benchmark_min_time=0.1"
  "mailbox_bench $reps --benchmark_min_time=0.3"
  "log_bench $reps --benchmark_min_time=0.1"
  "timer_bench $reps --benchmark_filter=BM_(Arm|Kill)_"
  "post_bench $((2 * reps)) --benchmark_min_time=0.2"
  "post_blocking_bench $reps --benchmark_min_time=0.2"
  "node_bench $reps"
  "tls_bench $reps"
)

start=$(date +%s)
for entry in "${programs[@]}"; do
  read -r prog n flags <<<"$entry"
  bin=$dir/bench/$prog
  if [ ! -x "$bin" ]; then
    echo "== $prog: not built, left out"
    continue
  fi
  echo "$prog $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/loadavg.txt"
  t0=$(date +%s)
  printf '== %-20s %d repetitions ... ' "$prog" "$n"
  # shellcheck disable=SC2086
  if "$bin" $flags --benchmark_repetitions="$n" --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$prog.json" --benchmark_out_format=json \
      --benchmark_counters_tabular=true >"$out/$prog.txt" 2>&1; then
    echo "$(($(date +%s) - t0)) s"
  else
    echo "failed after $(($(date +%s) - t0)) s (see $out/$prog.txt)"
  fi
done

# The timer lateness runs take two seconds each by their nature: once.
if [ -x "$dir/bench/timer_bench" ]; then
  printf '== %-20s once ... ' "timer lateness"
  t0=$(date +%s)
  "$dir/bench/timer_bench" --benchmark_filter='BM_(Lateness|IdleCpu)_' \
    --benchmark_out="$out/timer_lateness.json" --benchmark_out_format=json \
    --benchmark_counters_tabular=true >"$out/timer_lateness.txt" 2>&1 || echo -n "failed "
  echo "$(($(date +%s) - t0)) s"
fi
echo "end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/loadavg.txt"
echo "== all programs: $(($(date +%s) - start)) s"

# Debian's python3 with its matplotlib (installed by scripts/deps.sh), not
# whatever python3 comes first on the PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" "$root/bench/report.py" "$out" "$out/results.md" "$out/results.json" "$out/chart.png"
