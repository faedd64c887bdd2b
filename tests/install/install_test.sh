#!/bin/sh
# Installs into a staging folder (DESTDIR) and builds the Debian package into another, and checks
# that both hold exactly the program, its launcher entry and its icons, and that the entry is valid
# and claims no MIME type. Usage: install_test.sh BUILD_DIR
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected_files() {
  prefix=$1
  printf '%s\n' "$prefix/bin/velloran" "$prefix/share/applications/velloran.desktop"
  for size in 16 22 24 32 48 64 128 256; do
    printf '%s\n' "$prefix/share/icons/hicolor/${size}x${size}/apps/velloran.png"
  done
}

# The component keeps CMake's manifest of a real `make install` untouched.
DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr/local --component Unspecified >/dev/null
(cd "$tmp/root" && find . ! -type d | sort) > "$tmp/installed"
expected_files ./usr/local | sort > "$tmp/expected"
diff -u "$tmp/expected" "$tmp/installed" || fail "make install DESTDIR=... lists other files"
[ -x "$tmp/root/usr/local/bin/velloran" ] || fail "the program is not executable"

entry="$tmp/root/usr/local/share/applications/velloran.desktop"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate rejects the launcher entry"
fi
grep -qx 'Exec=/usr/local/bin/velloran' "$entry" || fail "Exec does not name the installed program"
grep -qx 'Categories=Utility;FileTools;' "$entry" || fail "wrong Categories"
grep -q '^Name\[zh_CN\]=..' "$entry" || fail "no Chinese name"
grep -q '^Comment\[zh_CN\]=..' "$entry" || fail "no Chinese comment"
! grep -q '^MimeType' "$entry" || fail "the launcher entry claims MIME types"

if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  cpack --config "$build/CPackConfig.cmake" -B "$tmp/package" >/dev/null || fail "cpack failed"
  deb=$(ls "$tmp"/package/velloran_*.deb)
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort > "$tmp/packaged"
  expected_files ./usr | sort > "$tmp/expected"
  diff -u "$tmp/expected" "$tmp/packaged" || fail "the package lists other files"
  depends=$(dpkg-deb -f "$deb" Depends)
  for p in libqt6widgets6 qt6-qpa-plugins libsqlite3-0 fonts-arphic-uming; do
    echo "$depends" | grep -q "$p" || fail "the package does not depend on $p"
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/velloran.desktop | grep -qx 'Exec=/usr/bin/velloran' ||
    fail "the packaged entry does not name /usr/bin/velloran"
fi
echo "install and package lists are as expected"
