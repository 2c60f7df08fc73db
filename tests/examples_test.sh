#!/usr/bin/env bash
# Runs each example: the README's first host program, the minimal host
# program, and the two-process example (lyrhost --load liblyr_examples.so
# and echo_client over a node, with the disconnect notification both when
# the client drops the node and when the host goes away).
set -euo pipefail
source "$(dirname "$0")/host_lib.sh"

(cd "$work" && timeout 60 "$bin/first_host" >"$work/first.out" 2>&1) || { cat "$work/first.out"; fail "first_host failed"; }

(cd "$work" && timeout 60 "$bin/minimal_host" >"$work/minimal.out" 2>&1) || { cat "$work/minimal.out"; fail "minimal_host failed"; }
for line in "pong 3" "timer 7 fired" "LyrSend returned 0, instance 2 saw 3 pings"; do
  grep -q "minimal_host: $line" "$work/minimal.out" || { cat "$work/minimal.out"; fail "minimal_host did not print '$line'"; }
done

start_host echo --load "$bin/liblyr_examples.so"
timeout 120 "$bin/echo_client" "127.0.0.1:$host_port" --count 40 --size 300 --batch 20 --disconnect \
  >"$work/client1.out" 2>&1 || { cat "$work/client1.out"; fail "echo_client --disconnect failed"; }
grep -q "40 answers, 0 wrong; echo instance 1 answered 10 (send returned 0)" "$work/client1.out" \
  || { cat "$work/client1.out"; fail "wrong answers"; }
grep -q "node 1 disconnected" "$work/client1.out" || fail "no disconnect notification after the client's own disconnect"

# Without --disconnect or --stay the client ends once all is answered.
timeout 30 "$bin/echo_client" "127.0.0.1:$host_port" --count 10 >"$work/client0.out" 2>&1 \
  || { cat "$work/client0.out"; fail "echo_client did not end by itself after all answered"; }
grep -q "all answered" "$work/client0.out" || { cat "$work/client0.out"; fail "echo_client: no 'all answered'"; }

# The host goes away while the client holds the node.
timeout 120 "$bin/echo_client" "127.0.0.1:$host_port" --count 8 --stay >"$work/client2.out" 2>&1 &
client=$!
pids+=("$client")
wait_for "$work/client2.out" "all answered"
stop_pid "$host_pid"
wait "$client" || { cat "$work/client2.out"; fail "echo_client failed after the host stopped"; }
grep -q "disconnected" "$work/client2.out" || fail "no disconnect notification when the host stopped"
echo "examples_test: every example ran"
