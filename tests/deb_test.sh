#!/usr/bin/env bash
# Builds the Debian packages (target deb: dpkg-buildpackage over debian/),
# checks what each holds with dpkg-deb, and runs lintian over the three:
# any error fails the test.
set -euo pipefail
bld=${LYR_BINARY_DIR:?}
fail() { echo "deb_test: $*" >&2; exit 1; }
rm -rf "$bld/deb"
"$CMAKE_COMMAND" --build "$bld" --target deb >"$bld/deb.log" 2>&1 || { cat "$bld/deb.log"; fail "make deb failed"; }
lib=$(ls "$bld"/deb/liblyr1_*.deb) || fail "no liblyr1 package"
dev=$(ls "$bld"/deb/liblyr-dev_*.deb) || fail "no liblyr-dev package"
tools=$(ls "$bld"/deb/lyr-tools_*.deb) || fail "no lyr-tools package"

check() {
  local deb=$1; shift
  local list; list=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for want in "$@"; do
    grep -Eq "^\./usr/$want\$" <<<"$list" || { echo "$list" >&2; fail "$(basename "$deb") lacks /usr/$want"; }
  done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check "$lib" "lib/$multiarch/liblyr\.so\.1" "lib/$multiarch/liblyr\.so\.1\.0" \
  'share/doc/liblyr1/copyright' 'share/doc/liblyr1/changelog\.gz'
check "$dev" 'include/lyr\.h' "lib/$multiarch/liblyr\.so" "lib/$multiarch/cmake/lyr/lyrConfig\.cmake" \
  "lib/$multiarch/cmake/lyr/lyrConfigVersion\.cmake" "lib/$multiarch/pkgconfig/lyr\.pc"
check "$tools" 'bin/lyrhost' 'bin/lyrctl' 'share/man/man1/lyrhost\.1\.gz' 'share/man/man1/lyrctl\.1\.gz'
# The headers are only in the dev package, the programs only in the tools;
# the library does not pull in what the tools need.
! dpkg-deb -c "$lib" | grep -Eq 'include/lyr\.h|bin/lyr' || fail "the library package holds the header or the tools"
! dpkg-deb -f "$lib" Depends | grep -q prometheus || fail "liblyr1 depends on prometheus-cpp"
dpkg-deb -f "$dev" Depends | grep -q 'liblyr1 (= 1.0' || fail "liblyr-dev does not depend on liblyr1"
dpkg-deb -f "$tools" Depends | grep -q 'liblyr1' || fail "lyr-tools does not depend on liblyr1"
# The library's soname and its ldconfig trigger.
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
dpkg-deb -e "$lib" "$tmp/ctl"
grep -q '^liblyr 1 liblyr1' "$tmp/ctl/shlibs" || fail "liblyr1 has no shlibs entry"
grep -q 'ldconfig' "$tmp/ctl/triggers" || fail "liblyr1 has no ldconfig trigger"
# lyr.pc in the package names /usr, not the staging tree.
dpkg-deb -x "$dev" "$tmp/dev"
pc=$(find "$tmp/dev" -name lyr.pc)
grep -qx 'prefix=/usr' "$pc" || { cat "$pc"; fail "lyr.pc does not name /usr"; }
! grep -q rpath "$pc" || fail "lyr.pc for /usr carries an rpath"
# lintian: errors fail; warnings are shown.
lintian --fail-on error "$lib" "$dev" "$tools" >"$tmp/lintian.txt" 2>&1 ||
  { cat "$tmp/lintian.txt"; fail "lintian reports errors"; }
grep '^[EW]:' "$tmp/lintian.txt" || true
echo "deb_test: $(basename "$lib"), $(basename "$dev") and $(basename "$tools") hold what they should; lintian finds no error"
