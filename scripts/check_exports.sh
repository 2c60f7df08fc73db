#!/usr/bin/env bash
# Checks that the shared library exports every name of scripts/exports.txt
# as a plain (unmangled) function, and that nothing else but the exported
# classes is visible.
set -euo pipefail
lib=${1:-build/liblyr.so}
list=$(dirname "$0")/exports.txt
exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
missing=0
while read -r name; do
  [ -z "$name" ] && continue
  case "$name" in \#*) continue ;; esac
  if ! grep -qx "$name" <<<"$exported"; then
    echo "check_exports: $name is not exported" >&2
    missing=1
  fi
done <"$list"
stray=$(grep -vE '^(Lyr|_Lyr|Sock|Msg|Log|Tele|Timer|SetTimerEx|CreateTcpNodeNoRegist$|Node|Post|SvrFdSet$|Dispatch|Send|Rcv|Is|VRX214_|lyr|PromptShow$|GetBaseModName$|CheckAuthorization$|CmdParse$|RunCmd$|WordParse$|_Z[^ ]*(CApp|CInstance|CAppTemplate)|_init$|_fini$)' <<<"$exported" || true)
if [ -n "$stray" ]; then
  echo "check_exports: unexpected exports:" >&2
  echo "$stray" >&2
  missing=1
fi
[ $missing -eq 0 ] && echo "check_exports: $(grep -cvE '^(#|$)' "$list") exported functions present"
exit $missing
