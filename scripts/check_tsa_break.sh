#!/usr/bin/env bash
# Proves the thread-safety analysis is on: each case of testing/tsa_break.cpp
# touches a guarded field without its lock and must fail to compile under
# -Werror=thread-safety; the same case holding the lock must compile.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX:-clang++}
flags=(-std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -Iinclude -I.)
bad=0
for n in 1 2 3; do
  if ! "$cxx" "${flags[@]}" -DLYR_TSA_CASE=$n -DLYR_TSA_LOCKED testing/tsa_break.cpp; then
    echo "check_tsa_break: case $n does not compile even with its lock held" >&2
    bad=1
  elif "$cxx" "${flags[@]}" -DLYR_TSA_CASE=$n testing/tsa_break.cpp 2>/dev/null; then
    echo "check_tsa_break: case $n touches a guarded field without its lock and compiles" >&2
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "check_tsa_break: every unlocked touch of a guarded field fails the build"
exit $bad
