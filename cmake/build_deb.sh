#!/usr/bin/env bash
# Builds the Debian packages (liblyr1, liblyr-dev, lyr-tools) the Debian
# way: dpkg-buildpackage over debian/, in a copy of the source tree under
# OUT/src, so that the packaging leaves the source tree as it was. The
# packages end up in OUT.
#
#   cmake/build_deb.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
stage="$out/src/lyr-$version"
rm -rf "$out/src" "$out"/*.deb
mkdir -p "$stage"

# The tracked files and new ones not ignored; a tree without git: all but
# the build folders.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$src" && xargs -0 cp --parents -t "$stage" 2>/dev/null || true)
else
  (cd "$src" && tar --exclude='./build*' --exclude=./.git -cf - .) | (cd "$stage" && tar -xf -)
fi
[ -x "$stage/debian/rules" ] || { echo "build_deb: debian/rules missing in the copy" >&2; exit 1; }

jobs=$(nproc)
(cd "$stage" && DEB_BUILD_OPTIONS="noddebs parallel=$jobs" dpkg-buildpackage -b -uc -us) >"$out/build.log" 2>&1 ||
  { tail -n 60 "$out/build.log" >&2; echo "build_deb: dpkg-buildpackage failed (whole log: $out/build.log)" >&2; exit 1; }
mv "$out"/src/*.deb "$out"/
echo "build_deb: $(cd "$out" && ls ./*.deb | tr '\n' ' ')in $out"
