#!/usr/bin/env bash
# Builds the Debian packages of this build (target deb) and checks their
# contents with dpkg-deb.
set -euo pipefail
bld=${LYR_BINARY_DIR:?}
fail() { echo "deb_test: $*" >&2; exit 1; }
rm -rf "$bld/deb"
"$CMAKE_COMMAND" --build "$bld" --target deb >"$bld/deb.log" 2>&1 || { cat "$bld/deb.log"; fail "make deb failed"; }
lib=$(ls "$bld"/deb/liblyr1_*.deb) || fail "no liblyr1 package"
dev=$(ls "$bld"/deb/liblyr-dev_*.deb) || fail "no liblyr-dev package"

check() {
  local deb=$1; shift
  local list; list=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for want in "$@"; do
    grep -Eq "^\./usr/$want\$" <<<"$list" || { echo "$list" >&2; fail "$(basename "$deb") lacks /usr/$want"; }
  done
}
check "$lib" 'lib/([a-z0-9_-]+/)?liblyr\.so\.1' 'lib/([a-z0-9_-]+/)?liblyr\.so\.1\.0' 'bin/lyrhost' 'bin/lyrctl' \
  'share/man/man1/lyrhost\.1(\.gz)?' 'share/man/man1/lyrctl\.1(\.gz)?'
check "$dev" 'include/lyr\.h' 'lib/([a-z0-9_-]+/)?liblyr\.so' 'lib/([a-z0-9_-]+/)?cmake/lyr/lyrConfig\.cmake' \
  'lib/([a-z0-9_-]+/)?cmake/lyr/lyrConfigVersion\.cmake' 'lib/([a-z0-9_-]+/)?pkgconfig/lyr\.pc'
# The headers are only in the dev package, and the dev package needs the library.
! dpkg-deb -c "$lib" | grep -q 'include/lyr\.h' || fail "the library package holds the header"
dpkg-deb -f "$dev" Depends | grep -q 'liblyr1 (= 1.0' || fail "liblyr-dev does not depend on liblyr1"
# lyr.pc in the package names /usr, not the staging tree.
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$dev" "$tmp"
pc=$(find "$tmp" -name lyr.pc)
grep -qx 'prefix=/usr' "$pc" || { cat "$pc"; fail "lyr.pc does not name /usr"; }
! grep -q rpath "$pc" || fail "lyr.pc for /usr carries an rpath"
echo "deb_test: $(basename "$lib") and $(basename "$dev") hold what they should"
