#!/usr/bin/env bash
# Builds the Debian package of the whole with cpack and checks its contents
# and its dependencies (from dpkg-shlibdeps); lintian too when it is there.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  exit 1
}
deb=$(ls "$tmp"/*.deb)
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$tmp/contents"
for want in /usr/include/apedecode.h /usr/include/apecompress.h /usr/include/apeerror.h \
  'lib.*/libapedecode\.so\.1$' 'lib.*/libapedecode\.so\.1\.0\.0$' 'lib.*/libapedecode\.so$' \
  'lib.*/libapecompress\.so\.1$' 'lib.*/pkgconfig/apedecode\.pc$' 'lib.*/pkgconfig/apecompress\.pc$' \
  'lib.*/cmake/apedecode/apedecodeConfig\.cmake$' 'lib.*/cmake/apecompress/apecompressTargets\.cmake$' \
  /usr/bin/apehost 'lib.*/apeplayer/ape_plugin\.so$' 'lib.*/apeplayer/libapeframework\.so$' \
  'lib.*/apeplayer/apehost_media\.so$' \
  'lib.*/apeplayer/libapecompress\.so\.1$' '/usr/share/man/man1/apehost\.1' \
  '/usr/lib/python3/dist-packages/apeplayer/__init__\.py$' \
  '/usr/lib/python3/dist-packages/apeplayer/_paths\.py$'; do
  grep -Eq "$want" "$tmp/contents" || {
    echo "missing from the package: $want" >&2
    cat "$tmp/contents" >&2
    exit 1
  }
done
if grep -q "/tmp/\|/work/\|__pycache__" "$tmp/contents"; then
  echo "build paths in the package" >&2
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for want in 'libc6 \(>=' 'libstdc\+\+6 \(>=' 'libavformat' 'libuchardet' 'python3-numpy'; do
  echo "$depends" | grep -Eq "$want" || { echo "Depends lacks $want" >&2; exit 1; }
done
# The installed pkg-config file names the package's prefix.
dpkg-deb -x "$deb" "$tmp/root"
grep -q '^prefix=/usr$' "$(find "$tmp/root" -name apedecode.pc)"
if command -v lintian >/dev/null 2>&1; then
  # What one package of the whole gives by design (libraries, headers and
  # programs together, a native package without changelog).
  allowed='package-name-doesnt-match-sonames|non-dev-pkg-with-shlib-symlink|no-copyright-file'
  allowed="$allowed|debian-changelog-file-missing|no-changelog|link-to-shared-library-in-wrong-package"
  allowed="$allowed|lacks-ldconfig-trigger|package-installs-python-pycache-dir|maintainer-address"
  lintian --no-tag-display-limit "$deb" >"$tmp/lintian" 2>&1 || true
  cat "$tmp/lintian"
  if grep '^E:' "$tmp/lintian" | grep -Ev "$allowed"; then
    echo "lintian errors" >&2
    exit 1
  fi
fi
echo "package ok: $(basename "$deb")"
