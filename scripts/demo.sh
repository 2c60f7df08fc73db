#!/usr/bin/env bash
# make demo: two lyrhost processes on loopback, one message test with length
# and content checks between their agents, the table of both sides, then
# both hosts stopped. Every wait is bounded.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)  # absolute: the hosts run in directories of their own
work=$(mktemp -d "${TMPDIR:-/tmp}/lyr-demo.XXXXXX")
pids=()

stop_hosts() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  pids=()
}
trap stop_hosts EXIT

# Starts a host with the agent on a port the system picks, in this shell
# (not in a command substitution, so that its pid is recorded here); sets
# started_port.
started_port=
start_host() {
  local name=$1
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec "$bin/lyrhost" --bind 127.0.0.1 --port 0 --agent >"$work/$name.out" 2>&1) &
  pids+=($!)
  for _ in $(seq 200); do
    if grep -q 'stop with' "$work/$name.out" 2>/dev/null; then
      started_port=$(sed -n 's/.*node server listening on port \([0-9]*\).*/\1/p' "$work/$name.out")
      return 0
    fi
    sleep 0.1
  done
  echo "demo: host $name did not start:" >&2
  cat "$work/$name.out" >&2
  return 1
}

start_host a
port_a=$started_port
start_host b
port_b=$started_port
echo "demo: host a on 127.0.0.1:$port_a, host b on 127.0.0.1:$port_b"
set +e
timeout 120 "$bin/lyrctl" msg --sender "127.0.0.1:$port_a" --receiver "127.0.0.1:$port_b" \
  --method 0 --bursts 10 --per-burst 50 --interval 50 --min-len 16 --max-len 4096 --check
rc=$?
set -e
echo "demo: stopping both hosts"
exit $rc
