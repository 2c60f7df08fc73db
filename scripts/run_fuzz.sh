#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build: first once over its committed
# corpus (seeds and past findings, as regression cases), then for SECONDS
# seconds of fuzzing from that corpus. New inputs go to a working corpus in
# the build folder, findings to <build>/fuzz/findings/. Fails on the first
# target that finds a fault.
#   scripts/run_fuzz.sh BUILD SECONDS [TARGET...]
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(frame_assembler receive_path log_file alias_table
  telnet_input msg_dump socks5_reply agent_config secure_accept); fi
root=$(cd "$(dirname "$0")/.." && pwd)
findings="$build/fuzz/findings"
mkdir -p "$findings"
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  seeds="$root/fuzz/corpus/$t"
  work="$build/fuzz/corpus/$t"
  mkdir -p "$work"
  extra=()
  # The receive path runs the platform's own tasks: their pools and
  # records live for the whole process, which per-input leak checks cannot tell.
  if [ "$t" = receive_path ] || [ "$t" = secure_accept ]; then extra+=(-detect_leaks=0); fi
  echo "fuzz: $t: regression run over $seeds"
  "$exe" -runs=0 "${extra[@]}" "$seeds" > "$build/fuzz/$t.regress.log" 2>&1 || {
    tail -40 "$build/fuzz/$t.regress.log"; exit 1; }
  echo "fuzz: $t: ${seconds}s"
  "$exe" -max_total_time="$seconds" -max_len=70000 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" "${extra[@]}" "$work" "$seeds" \
    > "$build/fuzz/$t.log" 2>&1 || { tail -40 "$build/fuzz/$t.log"; exit 1; }
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/fuzz/$t.log" | sed "s/^/fuzz: $t: /"
done
