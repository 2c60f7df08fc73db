#!/usr/bin/env bash
# lyrhost --metrics: scrapes the endpoint with curl while echo_client sends
# known traffic over a node, checks every scrape with promtool, and checks
# the values against what the client sent: 200 posts of 100 bytes and one
# synchronous send, answered by 200 posts and one 4-byte reply. Also: the
# process_* and build families, a scrape answered while idle connections
# hold the endpoint, and a second host on the same port told why it cannot.
set -euo pipefail
source "$(dirname "$0")/host_lib.sh"
command -v promtool >/dev/null || fail "promtool is missing (scripts/deps.sh installs prometheus)"

start_host echo --metrics 0 --load "$bin/liblyr_examples.so"
[ -n "$host_metrics" ] || fail "no metrics URL in the banner"
case "$host_metrics" in http://127.0.0.1:*/metrics) ;; *) fail "metrics not on loopback: $host_metrics" ;; esac

scrape() { curl -sf --max-time 10 "$host_metrics" >"$1" || fail "scrape failed"; promtool check metrics <"$1" >/dev/null 2>"$1.lint" || { cat "$1.lint"; fail "promtool rejects the text"; }; }
# value FILE NAME LABELS: the sample of NAME whose labels contain LABELS.
value() { awk -v n="$2" -v l="$3" 'index($0, n "{") == 1 && index($0, l) && !/^#/ {print $NF; exit} $1 == n && l == "" {print $2; exit}' "$1"; }

# Connections that send nothing do not hold up a scrape (one worker made the
# next scrape wait the 30 s of CivetWeb's request time-out).
mport=${host_metrics#http://127.0.0.1:}; mport=${mport%/metrics}
exec 4<>"/dev/tcp/127.0.0.1/$mport" 5<>"/dev/tcp/127.0.0.1/$mport"
t0=$(date +%s%N)
curl -sf --max-time 4 "$host_metrics" >"$work/idle.txt" || fail "no scrape within 4 s while two connections sit idle"
echo "metrics_test: scrape beside two idle connections in $((($(date +%s%N) - t0) / 1000000)) ms"
exec 4>&- 5>&-
# process_* and the build.
grep -qx 'lyr_build_info{version="1.0"} 1' "$work/idle.txt" || fail "no lyr_build_info"
for fam in process_cpu_seconds_total process_resident_memory_bytes process_virtual_memory_bytes \
           process_start_time_seconds process_open_fds process_max_fds exposer_scrapes_total; do
  grep -q "^$fam " "$work/idle.txt" || fail "no $fam"
done
rss=$(awk '$1 == "process_resident_memory_bytes" {printf "%d", $2}' "$work/idle.txt")
[ "$rss" -gt 1000000 ] || fail "resident memory $rss bytes"
started=$(awk '$1 == "process_start_time_seconds" {printf "%d", $2}' "$work/idle.txt")
[ $((started - $(date +%s))) -le 5 ] && [ $(($(date +%s) - started)) -le 600 ] || fail "start time $started is not about now"
# The port taken: the reason, not CivetWeb's "null context".
if (cd "$work" && timeout 30 "$bin/lyrhost" --port 0 --metrics "127.0.0.1:$mport" </dev/null >"$work/busy.out" 2>&1); then
  fail "a second host started on a metrics port in use"
fi
grep -q -- "--metrics 127.0.0.1:$mport: cannot listen: Address already in use" "$work/busy.out" ||
  { cat "$work/busy.out"; fail "no reason for the busy metrics port"; }

timeout 120 "$bin/echo_client" "127.0.0.1:$host_port" --count 200 --size 100 --batch 10 --stay >"$work/client.out" 2>&1 &
client=$!
pids+=("$client")

# Scrape while the client's batches flow (ten every 100 ms).
n=0 during=0
while ! grep -q "all answered" "$work/client.out" && [ $n -lt 600 ]; do
  scrape "$work/during.txt"
  got=$(value "$work/during.txt" lyr_node_messages_total 'direction="in"')
  if [ -n "$got" ] && [ "$got" -gt 0 ] && [ "$got" -lt 201 ]; then during=$((during + 1)); fi
  n=$((n + 1))
  sleep 0.1
done
wait_for "$work/client.out" "all answered"
grep -q "200 answers, 0 wrong" "$work/client.out" || { cat "$work/client.out"; fail "the client saw wrong answers"; }

m="$work/final.txt"
scrape "$m"
check() { [ "$2" = "$3" ] || { grep '^lyr_' "$m" >&2; fail "$1 is '$2', expected $3"; }; }
check "delivered to ExampleEcho" "$(value "$m" lyr_app_delivered_total 'app="200"')" 201
check "waiting at ExampleEcho" "$(value "$m" lyr_app_waiting 'app="200"')" 0
check "dropped at ExampleEcho" "$(value "$m" lyr_app_dropped_total 'app="200"')" 0
in_msgs=$(value "$m" lyr_node_messages_total 'direction="in"')
out_msgs=$(value "$m" lyr_node_messages_total 'direction="out"')
[ "$in_msgs" -ge 201 ] && [ "$out_msgs" -ge 201 ] || fail "messages in $in_msgs, out $out_msgs (at least 201 each)"
# Every other message between the two (heartbeats) has no content.
check "bytes in" "$(value "$m" lyr_node_bytes_total 'direction="in"')" $((39 * in_msgs + 200 * 100))
check "bytes out" "$(value "$m" lyr_node_bytes_total 'direction="out"')" $((39 * out_msgs + 200 * 100 + 4))
check "heartbeat disconnects" "$(value "$m" lyr_node_disconnects_total 'reason="heartbeat"')" 0
for fam in lyr_node_heartbeats_sent_total lyr_node_heartbeats_answered_total lyr_log_records_total \
           lyr_log_dropped_total lyr_dispatch_queue_length; do
  [ -n "$(value "$m" $fam '')" ] || grep -q "^$fam{" "$m" || fail "no $fam"
done
check "pool classes" "$(grep -c '^lyr_pool_blocks_in_use{' "$m")" 17
[ "$(value "$m" lyr_log_records_total '')" -gt 0 ] || fail "no log records counted"

# A peer that connects and closes its end is a peer that closed, not a
# receive failure.
exec 3<>"/dev/tcp/127.0.0.1/$host_port"
exec 3>&-
for _ in $(seq 100); do
  scrape "$m"
  [ "$(value "$m" lyr_node_disconnects_total 'reason="peer_closed"')" = 1 ] && break
  sleep 0.1
done
check "peer-closed disconnects" "$(value "$m" lyr_node_disconnects_total 'reason="peer_closed"')" 1
check "receive-failure disconnects" "$(value "$m" lyr_node_disconnects_total 'reason="receive_failed"')" 0
echo "metrics_test: $n scrapes during the traffic ($during caught it midway), values as sent"
