# host_lib.sh: starting and stopping lyrhost processes from test scripts.
# Every wait is bounded; every process started is stopped by its pid.
bin=${LYR_BINARY_DIR:?}/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/lyr-test.XXXXXX")
pids=()

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "$(basename "$0"): $*" >&2; exit 1; }

# start_host NAME ARGS...: lyrhost in $work/NAME with ARGS; waits for its
# banner; sets host_pid, host_port (node server) and host_metrics (URL).
start_host() {
  local name=$1; shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec "$bin/lyrhost" --port 0 "$@" </dev/null >"$work/$name.out" 2>&1) &
  host_pid=$!
  pids+=("$host_pid")
  for _ in $(seq 300); do
    if grep -q 'stop with' "$work/$name.out" 2>/dev/null; then
      host_port=$(sed -n 's/.*node server listening on port \([0-9]*\).*/\1/p' "$work/$name.out")
      host_metrics=$(sed -n 's/.*metrics at \(.*\)$/\1/p' "$work/$name.out")
      return 0
    fi
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/$name.out" >&2
  fail "host $name did not start"
}

# wait_for FILE TEXT [SECONDS]: until FILE holds TEXT.
wait_for() {
  local file=$1 text=$2 secs=${3:-60}
  for _ in $(seq $((secs * 10))); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$file" >&2 || true
  fail "no '$text' in $(basename "$file") within $secs s"
}
