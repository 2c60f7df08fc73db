#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the README's first
# host program out of tree against it, once with find_package(lyr) and once
# with pkg-config, and runs both. Also checks that the installed lyrhost
# and lyrctl run from the prefix and that the man pages are there.
set -euo pipefail
src=${LYR_SOURCE_DIR:?} bld=${LYR_BINARY_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/lyr-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/opt/lyr"

fail() { echo "install_test: $*" >&2; exit 1; }

"$CMAKE_COMMAND" --install "$bld" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

libdir=$(cd "$prefix" && ls -d lib*/ | head -1); libdir=${libdir%/}
for f in "include/lyr.h" "bin/lyrhost" "bin/lyrctl" "$libdir/liblyr.so" "$libdir/liblyr.so.1" \
         "$libdir/cmake/lyr/lyrConfig.cmake" "$libdir/cmake/lyr/lyrConfigVersion.cmake" \
         "$libdir/pkgconfig/lyr.pc" "share/man/man1/lyrhost.1" "share/man/man1/lyrctl.1"; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ ! -e "$src/include/vrx214.h" ] || [ -e "$prefix/include/vrx214.h" ] || fail "missing include/vrx214.h"
soname=$(objdump -p "$prefix/$libdir/liblyr.so.1" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "liblyr.so.1" ] || fail "soname is '$soname'"

# lyr::lyr gives its consumers the installed headers and nothing of this
# build's own flags.
targets="$prefix/$libdir/cmake/lyr/lyrTargets.cmake"
! grep -Eq 'INTERFACE_(COMPILE_OPTIONS|COMPILE_DEFINITIONS|LINK_OPTIONS)' "$targets" || fail "lyr::lyr passes on build flags"
incs=$(sed -n 's/.*INTERFACE_INCLUDE_DIRECTORIES "\(.*\)"/\1/p' "$targets")
[ "$incs" = '${_IMPORT_PREFIX}/include' ] || fail "lyr::lyr's include path is '$incs', not the installed headers alone"

# The installed programs run from the prefix without LD_LIBRARY_PATH.
"$prefix/bin/lyrhost" --help | grep -q -- "--port" || fail "installed lyrhost does not run"
"$prefix/bin/lyrctl" --help | grep -q "lyrctl" || fail "installed lyrctl does not run"
man -l "$prefix/share/man/man1/lyrhost.1" 2>/dev/null | grep -q -- "--password-file" || fail "lyrhost.1 lacks the options"

# The README shows examples/first_host.cpp as it is.
awk '/^## A first host program/{f=1} f && /^```cpp/{c=1; next} c && /^```/{exit} c' "$src/README.md" >"$work/readme.cpp"
diff -u "$src/examples/first_host.cpp" "$work/readme.cpp" || fail "README's first host program differs from examples/first_host.cpp"

mkdir -p "$work/app"
cp "$src/examples/first_host.cpp" "$work/app/host.cpp"
cat >"$work/app/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(first_host CXX)
find_package(lyr 1.0 REQUIRED)
add_executable(host host.cpp)
set_target_properties(host PROPERTIES CXX_STANDARD 20)
target_link_libraries(host PRIVATE lyr::lyr)
CM
"$CMAKE_COMMAND" -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cm.log" 2>&1 \
  || { cat "$work/cm.log"; fail "find_package(lyr) failed"; }
"$CMAKE_COMMAND" --build "$work/app/build" >"$work/cmb.log" 2>&1 || { cat "$work/cmb.log"; fail "CMake build failed"; }
(cd "$work" && timeout 60 "$work/app/build/host") || fail "the CMake-built program failed ($?)"

# A version the package cannot give is refused.
sed -i 's/find_package(lyr 1.0 REQUIRED)/find_package(lyr 2.0 REQUIRED)/' "$work/app/CMakeLists.txt"
if "$CMAKE_COMMAND" -S "$work/app" -B "$work/app/build2" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(lyr 2.0) was accepted"
fi

# pkg-config, as the README says.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion lyr)" = "1.0" ] || fail "pkg-config version"
# shellcheck disable=SC2046
(cd "$work/app" && g++ -std=c++20 host.cpp -o host_pc $(pkg-config --cflags --libs lyr) -pthread) \
  || fail "pkg-config build failed"
(cd "$work" && timeout 60 "$work/app/host_pc") || fail "the pkg-config-built program failed ($?)"
echo "install_test: installed to a temporary prefix; CMake and pkg-config builds run"
