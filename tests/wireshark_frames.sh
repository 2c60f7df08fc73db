# wireshark_frames.sh: node-protocol segments made byte by byte, as a pcap
# (text2pcap), for the dissector test: two messages in one segment, one
# message split over two segments, a length error followed by its skipped
# body and a good message. Usage: wireshark_frames OUT.pcap WORKDIR [PORT]
# (the receiving port, 6000 by default).
wireshark_frames() {
  local out=$1 dir=$2 port=${3:-6000}
  # header SRCNODE DSTNODE DSTID SRCID TYPE EVENT LENGTH ACKLEN ALIASLEN (hex bytes, big-endian)
  header() {
    printf '%08x%08x%08x%08x%04x%04x%04x' "$1" "$2" "$3" "$4" "$5" "$6" "$7"
    printf '%08x%08x%04x%04x%08x%02x' 0 0 "$8" 0 0 "$9"
  }
  hex_of() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }
  local a b c d e
  a=$(header 0 1 $((200 << 16 | 1)) $((201 << 16 | 1)) 0 100 5 0 0)$(hex_of hello)
  b=$(header 0 1 $((122 << 16 | 1)) $((122 << 16 | 1)) 0 289 0 0 0)
  c=$(header 0 1 $((200 << 16 | 0xfffb)) $((201 << 16 | 1)) 3 100 1000 0 6)$(printf 'ab%.0s' $(seq 500) | od -An -tx1 -v | tr -d ' \n')$(hex_of echo1)00
  d=$(header 0 1 $((200 << 16 | 1)) $((201 << 16 | 1)) 0 100 40000 0 0)$(head -c 40000 /dev/zero | od -An -tx1 -v | tr -d ' \n')
  e=$(header 0 1 $((120 << 16 | 1)) $((121 << 16 | 1)) 1 262 4 0 0)00000001
  # One packet per line of hex; text2pcap wants offset-prefixed dumps.
  : >"$dir/frames.txt"
  for seg in "$a$b" "${c:0:40}" "${c:40}" "$d$e"; do
    printf '%s' "$seg" | sed 's/../& /g' | fold -w 48 | awk '{printf "%06x %s\n", (NR-1)*16, $0}' >>"$dir/frames.txt"
  done
  text2pcap -q -T "40000,$port" -4 127.0.0.1,127.0.0.1 "$dir/frames.txt" "$out"
}
