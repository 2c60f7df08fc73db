#!/usr/bin/env bash
# Fails when a folder includes one that stands above it, or a sibling.
# Layers, lowest first; folders on one line are siblings and may not
# include each other:
#   os | mem | logging | core | timer net | platform | shell video agent | tools examples
# A file may include its own folder and the folders below it; only test
# files (*_test.cpp, *_testutil.*, *_testhost.cpp) may include testing/ and
# the testutil headers (their own folder's or one below).
# Given a build folder, the library's objects are checked too: a function
# that a folder calls must be defined in it or below it (this catches calls
# through the public header, which every folder includes).
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([os]=0 [mem]=1 [logging]=2 [core]=3 [timer]=4 [net]=4 [platform]=5
                 [shell]=6 [video]=6 [agent]=6 [tools]=7 [examples]=7)
bad=0
for dir in "${!rank[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    inc=$(sed -E 's/.*#include "([^"]*)".*/\1/' <<<"$hit")
    [[ $inc == */* ]] || continue  # lyr.h, vrx214.h
    to=${inc%%/*}
    base=$(basename "$file")
    test=0
    [[ $base == *_test.cpp || $base == *_testutil.* || $base == *_testhost.cpp ]] && test=1
    if [ -z "${rank[$to]+set}" ]; then
      [[ $test == 1 && $to == testing ]] && continue
      echo "check_layers: $file includes $inc, which is in no layer" >&2
      bad=1
      continue
    fi
    if [[ $test == 0 && $inc == *_testutil.h ]]; then
      echo "check_layers: $file includes the test fixture $inc" >&2
      bad=1
      continue
    fi
    [ "$to" == "$dir" ] && continue
    [ "${rank[$to]}" -lt "${rank[$dir]}" ] && continue
    echo "check_layers: $file ($dir) includes $inc ($to), which does not stand below it" >&2
    bad=1
  done < <(grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -r "$dir" --include='*.cpp' --include='*.h' || true)
done
if [ -n "${1:-}" ]; then
  objs=$1/CMakeFiles/lyr_objs.dir
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  for dir in "${!rank[@]}"; do
    [ -f "$dir/sources.cmake" ] || continue
    for src in $(sed -n "/set(LYR_${dir}_SOURCES/,/)/{/set(\|)/!p}" "$dir/sources.cmake"); do
      obj=$objs/$dir/$src.o
      nm --defined-only "$obj" | awk -v d="$dir" '$2 ~ /^[TDBR]$/ {print $3, d}' >>"$tmp/defs"
      nm --undefined-only "$obj" | awk -v f="$dir/$src" '{print $2, f}' >>"$tmp/uses"
    done
  done
  while read -r sym file to; do
    dir=${file%%/*}
    [ "$to" == "$dir" ] && continue
    [ "${rank[$to]}" -lt "${rank[$dir]}" ] && continue
    echo "check_layers: $file ($dir) calls $(c++filt "$sym") of $to/, which does not stand below it" >&2
    bad=1
  done < <(awk 'NR == FNR {def[$1] = $2; next} ($1 in def) {print $1, $2, def[$1]}' "$tmp/defs" "$tmp/uses")
fi
[ $bad -eq 0 ] && echo "check_layers: every folder uses only folders below it"
exit $bad
