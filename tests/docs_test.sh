#!/usr/bin/env bash
# Builds the reference (target docs): Doxygen must find every export of the
# public headers documented, each subsystem a module. Checks that the
# guide's snippets are the examples' code.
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
# An export added without documentation fails the check.
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
sed 's|^LYR_API void LyrNodeShow(void);$|&\n\nLYR_API int LyrUndocumentedExport(int x);|' "$src/include/lyr.h" >"$tmp/lyr.h"
grep -q LyrUndocumentedExport "$tmp/lyr.h" || fail "could not add a declaration to the copy of lyr.h"
sed -e "s|^INPUT  .*|INPUT = $tmp/lyr.h|" -e "s|^OUTPUT_DIRECTORY .*|OUTPUT_DIRECTORY = $tmp/out|" \
    -e "s|^WARN_LOGFILE .*|WARN_LOGFILE = $tmp/warnings.txt|" "$bld/Doxyfile" >"$tmp/Doxyfile"
mkdir -p "$tmp/out"
(cd "$tmp" && doxygen Doxyfile >/dev/null 2>&1) || true
grep -q "LyrUndocumentedExport.*not documented" "$tmp/warnings.txt" || fail "an undocumented export raised no warning"
if "$CMAKE_COMMAND" -DWARNINGS="$tmp/warnings.txt" -P "$src/cmake/FailOnDocWarnings.cmake" >/dev/null 2>&1; then
  fail "an undocumented export did not fail the check"
fi

# The guide's code is the examples' code, which the build compiles.
check_snippets "$src/docs/guide.md" "$src" || fail "docs/guide.md is out of step with examples/"
for doc in guide.md operators.md; do [ -s "$src/docs/$doc" ] || fail "no docs/$doc"; done
echo "docs_test: reference built without warnings; the guide's snippets match examples/"
