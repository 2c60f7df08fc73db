#!/usr/bin/env bash
# Builds the reference (target docs): Doxygen must find every export of the
# public headers documented by a comment of its own, each subsystem a module
# with its whole name, the guide as the main page and a man(3) page for each
# public call. Checks that the guide's snippets are the examples' code.
set -euo pipefail
bld=${LYR_BINARY_DIR:?} src=${LYR_SOURCE_DIR:?}
source "$(dirname "$0")/snippets.sh"
fail() { echo "docs_test: $*" >&2; exit 1; }
"$CMAKE_COMMAND" --build "$bld" --target docs >"$bld/docs.log" 2>&1 || { cat "$bld/docs.log"; fail "make docs failed"; }
html="$bld/docs/html"
[ -f "$html/index.html" ] || fail "no index.html"
for page in group__tasks.html group__messaging.html group__nodes.html group__memory.html group__logging.html \
            group__timers.html group__statistics.html; do
  [ -f "$html/$page" ] || fail "no module page $page"
done
grep -q "LyrConnectTcpNode" "$html/group__nodes.html" || fail "LyrConnectTcpNode is not in the nodes module"
# Results and texts come with each function.
grep -q "LYR_DISCONNECT posted at once" "$html/group__nodes.html" || fail "LyrNodeDiscCBReg's results are missing"
grep -q "MemError : LyrFreeMem Find no stack" "$html/group__memory.html" || fail "LyrFreeMem's text is missing"
# The guide is the main page; module titles are whole (not cut at the end
# of the banner's first line); LyrInit's parameters are described.
grep -q "Applications and instances" "$html/index.html" || fail "index.html does not hold the guide"
for t in "group__system.html:System information" "group__self.html:Self-test agent" \
         "group__host.html:Host program (lyrhost --load LIB.so)" "group__nodes.html:Nodes"; do
  grep -qF "<title>lyr: ${t#*:}</title>" "$html/${t%%:*}" || fail "${t%%:*} is not titled '${t#*:}'"
done
for p in openShell telnetPort moduleName maxNodeNum dispatchQueueLen; do
  grep -q "<code>$p</code> [a-z]" "$html/group__messaging.html" || fail "LyrInit's $p is not described"
done
# man(3): a page per public call, pointing at its module's page.
man3="$bld/docs/man/man3"
[ "$(cat "$man3/LyrInit.3")" = ".so man3/lyr_messaging.3" ] || fail "LyrInit.3 does not lead to the messaging page"
man -M "$bld/docs/man" 3 LyrConnectTcpNode 2>/dev/null | grep -q "registers the connection as a node" || fail "man 3 LyrConnectTcpNode"
[ ! -e "$man3/system.3" ] || fail "a module page named system.3 would meet libc's system(3)"

# An export added without documentation fails the check, and so does one
# that sits below another's comment without being named in it.
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
for case in "LyrNodeShow(void);\$|&\n\nLYR_API int LyrUndocumentedExport(int x);|LyrUndocumentedExport" \
            "LyrAppEchoTest(LyrU32 appId);\$|&\nLYR_API int LyrBorrowingExport(int x);|LyrBorrowingExport"; do
  name=${case##*|}
  sed "s|^LYR_API [a-z]* ${case%|*}|" "$src/include/lyr.h" >"$tmp/lyr.h"
  grep -q "$name" "$tmp/lyr.h" || fail "could not add $name to the copy of lyr.h"
  sed -e "s|^INPUT  .*|INPUT = $tmp/lyr.h|" -e "s|^OUTPUT_DIRECTORY .*|OUTPUT_DIRECTORY = $tmp/out|" \
      -e "s|^WARN_LOGFILE .*|WARN_LOGFILE = $tmp/warnings.txt|" -e "s|^USE_MDFILE_AS_MAINPAGE .*||" \
      "$bld/Doxyfile" >"$tmp/Doxyfile"
  rm -rf "$tmp/out" "$tmp/warnings.txt"; mkdir -p "$tmp/out"
  (cd "$tmp" && doxygen Doxyfile >/dev/null 2>&1) || true
  grep -q "$name.*not documented" "$tmp/warnings.txt" || fail "$name raised no warning"
  if "$CMAKE_COMMAND" -DWARNINGS="$tmp/warnings.txt" -P "$src/cmake/FailOnDocWarnings.cmake" >/dev/null 2>&1; then
    fail "$name did not fail the check"
  fi
  grep -q "LyrAppEchoTest.*not documented" "$tmp/warnings.txt" && fail "LyrAppEchoTest lost its own comment"
done

# The guide's code is the examples' code, which the build compiles.
check_snippets "$src/docs/guide.md" "$src" || fail "docs/guide.md is out of step with examples/"
for doc in guide.md operators.md; do [ -s "$src/docs/$doc" ] || fail "no docs/$doc"; done
echo "docs_test: reference built without warnings; the guide's snippets match examples/"
