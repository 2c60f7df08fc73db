#!/usr/bin/env bash
# `make bench`'s runner on a stand-in benchmark program: the report lands in
# BUILD/bench-results, and the tracked report in bench/ stays as it is.
set -euo pipefail
src=${LYR_SOURCE_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/lyr-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "bench_report_test: $*" >&2; exit 1; }

# alloc_bench in name only: writes two repetitions of lyr and one peer in
# Google Benchmark's JSON to the file --benchmark_out names.
mkdir -p "$work/build/bench"
cat >"$work/build/bench/alloc_bench" <<'SH'
#!/usr/bin/env bash
for a in "$@"; do case $a in --benchmark_out=*) out=${a#*=} ;; esac; done
run() { printf '{"name":"BM_Pairs/%s/real_time/threads:1","run_type":"iteration","repetition_index":%d,"real_time":10,"time_unit":"ns","items_per_second":%s}' "$1" "$2" "$3"; }
{
  echo '{"context":{"date":"2027-01-01T00:00:00+00:00","num_cpus":2},"benchmarks":['
  echo "$(run Lyr 0 2e8),$(run Lyr 1 2.2e8),$(run Glibc 0 1e8),$(run Glibc 1 1e8)"
  echo ']}'
} >"$out"
SH
chmod +x "$work/build/bench/alloc_bench"

before=$(cd "$src/bench" && sha256sum results.md results.json chart.png 2>/dev/null || true)
LYR_BENCH_REPS=2 bash "$src/scripts/run_bench.sh" "$work/build" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "run_bench.sh failed"; }
after=$(cd "$src/bench" && sha256sum results.md results.json chart.png 2>/dev/null || true)
[ "$before" = "$after" ] || fail "the run rewrote the tracked report in bench/"
out="$work/build/bench-results"
for f in results.md results.json; do [ -s "$out/$f" ] || { cat "$work/run.log"; fail "no $f in BUILD/bench-results"; }; done
grep -q "pool alloc+free pairs, 1 thread" "$out/results.md" || { cat "$out/results.md"; fail "the row is not in results.md"; }
grep -qF "2.10 [2.00-2.20]" "$out/results.md" || { cat "$out/results.md"; fail "the ratio 2.10 [2.00-2.20] is not in results.md"; }
echo "bench_report_test: report in BUILD/bench-results, bench/ untouched"
