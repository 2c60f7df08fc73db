#!/usr/bin/env bash
# The Wireshark dissector (tools/wireshark/lyr.lua) read by tshark:
# 1. made segments: two messages in one segment, one split over two, a
#    length error whose skipped body is followed by a good message; on
#    port 6000 and on 6001, an X11 port (an X11 connection there stays X11);
# 2. a loopback capture (tcpdump) of two lyrhost processes whose agents
#    exchange a known message test, and of lyrctl's pings.
set -euo pipefail
source "$(dirname "$0")/host_lib.sh"
source "$(dirname "$0")/wireshark_frames.sh"
lua=${LYR_SOURCE_DIR:?}/tools/wireshark/lyr.lua
for t in tshark tcpdump text2pcap; do command -v $t >/dev/null || fail "$t is missing (scripts/deps.sh)"; done

# fields PCAP FILTER FIELD...: one line per frame, occurrences joined by ','.
fields() {
  local pcap=$1 filter=$2; shift 2
  local args=()
  for fld in "$@"; do args+=(-e "$fld"); done
  tshark -r "$pcap" -X "lua_script:$lua" -Y "$filter" -T fields -E separator='|' "${args[@]}" 2>"$work/tshark.err" \
    || { cat "$work/tshark.err"; fail "tshark failed"; }
}
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"; }

for port in 6000 6001; do
  wireshark_frames "$work/made$port.pcap" "$work" $port
  got=$(fields "$work/made$port.pcap" lyr frame.number lyr.event_name lyr.length lyr.alias lyr.dstid.app lyr.dstid.inst lyr.type lyr.srcid.app)
  expect "made frames to port $port" "$got" "$(printf '%s\n' \
    '1|100,LYR_NETSTATEST|5,0||200,122|1,1|0,0|201,122' \
    '3|100|1000|echo1|200|65531|3|201' \
    '4|100,LYR_DISCONNECT|40000,4||200,120|1,1|0,1|201,121')"
done
cp "$work/made6000.pcap" "$work/made.pcap"
# Plain instance numbers and application events, special ones named.
tshark -r "$work/made.pcap" -X "lua_script:$lua" -V >"$work/made.txt" 2>/dev/null
! grep -n "Unknown" "$work/made.txt" || fail "the decode shows Unknown"
grep -q "Destination instance: 1$" "$work/made.txt" || fail "instance 1 is not shown as 1"
grep -q "Destination instance: 65531 (BY_ALIAS)$" "$work/made.txt" || fail "BY_ALIAS is not named"
grep -q "Event: 100$" "$work/made.txt" || fail "application event 100 is not shown as 100"
grep -q "Event: 262 (LYR_DISCONNECT)$" "$work/made.txt" || fail "LYR_DISCONNECT is not named"
# An X11 connection set-up request (little-endian, protocol 11.0) on 6001.
printf '000000 6c 00 0b 00 00 00 00 00 00 00 00 00\n' >"$work/x11.txt"
text2pcap -q -T 40001,6001 -4 127.0.0.1,127.0.0.1 "$work/x11.txt" "$work/x11.pcap"
expect "X11 on 6001" "$(fields "$work/x11.pcap" x11 frame.number)" "1"
expect "content of the first message" "$(fields "$work/made.pcap" 'lyr.length == 5' lyr.content)" "68656c6c6f"
expect "length error" "$(fields "$work/made.pcap" 'lyr.length_error' frame.number)" "4"
expect "split message reassembled" "$(fields "$work/made.pcap" 'lyr.alias == "echo1"' tcp.reassembled.length)" "1045"

# messages PCAP FILTER: one line per lyr message (several may share a
# frame), "srcport dstport app inst alias length type srcapp event".
messages() {
  tshark -r "$1" -X "lua_script:$lua" -Y "$2" -T pdml 2>"$work/tshark.err" | awk '
    /<field name="tcp.srcport"/ { match($0, /show="[^"]*"/); sp = substr($0, RSTART + 6, RLENGTH - 7) }
    /<field name="tcp.dstport"/ { match($0, /show="[^"]*"/); dp = substr($0, RSTART + 6, RLENGTH - 7) }
    /<proto name="lyr"/ { inmsg = 1; delete v; next }
    inmsg && /<field name="lyr\./ {
      match($0, /name="[^"]*"/); n = substr($0, RSTART + 6, RLENGTH - 7)
      match($0, /show="[^"]*"/); v[n] = substr($0, RSTART + 6, RLENGTH - 7)
    }
    inmsg && /^  <\/proto>/ {
      inmsg = 0
      print sp, dp, v["lyr.dstid.app"], v["lyr.dstid.inst"], (v["lyr.alias"] == "" ? "-" : v["lyr.alias"]), v["lyr.length"], v["lyr.type"], v["lyr.srcid.app"], v["lyr.event_name"]
    }'
}
# Live: two hosts, a message test by alias from b's agent to a's, pings.
start_host a --agent; pa=$host_port
start_host b --agent; pb=$host_port
# A loaded machine can make the kernel drop packets before tcpdump reads
# them; such a capture is taken again (at most three times), since it says
# nothing about the dissector.
capture() {
  tcpdump -i lo -B 32768 -U --immediate-mode -n -w "$work/live.pcap" "tcp and (port $pa or port $pb)" 2>"$work/tcpdump.err" &
  dump=$!
  pids+=("$dump")
  wait_for "$work/tcpdump.err" "listening on" 30
  "$bin/lyrctl" msg --sender "127.0.0.1:$pb" --receiver "127.0.0.1:$pa" --method 1 --bursts 2 --per-burst 5 \
    --min-len 100 --max-len 100 --check >"$work/msg.out" 2>&1 || { cat "$work/msg.out"; fail "lyrctl msg failed"; }
  "$bin/lyrctl" ping "127.0.0.1:$pa" --count 2 >"$work/ping.out" 2>&1 || { cat "$work/ping.out"; fail "lyrctl ping failed"; }
  # tcpdump gets and writes each packet at once (--immediate-mode, -U): wait
  # until the last answer is in the file, then stop it.
  for _ in $(seq 100); do
    [ "$(messages "$work/live.pcap" lyr 2>/dev/null | grep -c "^$pa .* LYR_NETSTATESTACK$")" -ge 2 ] && break
    sleep 0.1
  done
  kill -INT "$dump"
  wait "$dump" 2>/dev/null || true
}
for attempt in 1 2 3; do
  capture
  grep -q "^0 packets dropped by kernel" "$work/tcpdump.err" && break
  echo "wireshark_test: the capture lost packets ($(grep 'dropped by kernel' "$work/tcpdump.err")), taking it again"
done

messages "$work/live.pcap" lyr >"$work/live.txt"

count() { grep -c -E -x -- "$1" "$work/live.txt" || true; }
# The ten test messages: posted (type 0) by alias to svrInst1 of
# application 120 (LyrTestServer) on a, 100 bytes each, from b's agent
# client (application 121).
expect "test messages to a by alias" "$(count "[0-9]+ $pa 120 65531 svrInst1 100 0 121 [0-9]+")" 10
expect "messages by alias in all" "$(count ".* svrInst1 .*")" 10
expect "pings to a" "$(count "[0-9]+ $pa .* LYR_NETSTATEST")" 2
expect "ping answers from a" "$(count "$pa [0-9]+ .* LYR_NETSTATESTACK")" 2
[ -z "$(fields "$work/live.pcap" 'lyr.length_error || lyr.slot_not_zero' frame.number)" ] || fail "errors in the live capture"
echo "wireshark_test: made segments and a live capture decode as sent"
