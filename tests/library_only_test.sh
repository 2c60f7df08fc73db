#!/usr/bin/env bash
# The library configures on a machine without prometheus-cpp and GoogleTest:
# the tools and the tests are left out by default, asked for they fail the
# configure with the reason.
set -euo pipefail
src=${LYR_SOURCE_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/lyr-libonly.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "library_only_test: $*" >&2; exit 1; }
hide=(-DCMAKE_DISABLE_FIND_PACKAGE_prometheus-cpp=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)

"$CMAKE_COMMAND" -S "$src" -B "$work/b" "${hide[@]}" >"$work/cfg.log" 2>&1 || { cat "$work/cfg.log"; fail "the library alone does not configure"; }
grep -qx 'LYR_BUILD_TOOLS:BOOL=OFF' "$work/b/CMakeCache.txt" || fail "LYR_BUILD_TOOLS is not off without prometheus-cpp"
grep -qx 'LYR_BUILD_TESTS:BOOL=OFF' "$work/b/CMakeCache.txt" || fail "LYR_BUILD_TESTS is not off without GoogleTest"
"$CMAKE_COMMAND" --build "$work/b" --target help >"$work/targets.txt"
grep -q '\.\.\. lyr$' "$work/targets.txt" || { cat "$work/targets.txt"; fail "no lyr target"; }
! grep -Eq '\.\.\. (lyrhost|lyrctl|lyr_core_test)$' "$work/targets.txt" || fail "tools or tests configured without what they need"

"$CMAKE_COMMAND" -S "$src" -B "$work/t" "${hide[@]}" -DLYR_BUILD_TOOLS=ON >"$work/tools.log" 2>&1 && fail "LYR_BUILD_TOOLS=ON configured without prometheus-cpp"
grep -q 'prometheus-cpp' "$work/tools.log" || { cat "$work/tools.log"; fail "the failed configure does not name prometheus-cpp"; }
"$CMAKE_COMMAND" -S "$src" -B "$work/u" "${hide[@]}" -DLYR_BUILD_TESTS=ON >"$work/tests.log" 2>&1 && fail "LYR_BUILD_TESTS=ON configured without the tools"
grep -q 'LYR_BUILD_TESTS needs LYR_BUILD_TOOLS' "$work/tests.log" || { cat "$work/tests.log"; fail "the failed configure gives no reason"; }
echo "library_only_test: the library configures alone; tools and tests asked for without their packages fail with the reason"
