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
  printf '%s\n' "$prefix/share/man/man1/velloran.1.gz" "$prefix/share/man/zh_CN/man1/velloran.1.gz" \
    "$prefix/share/doc/velloran/changelog.gz" "$prefix/share/doc/velloran/copyright"
}

# No symbol table and no debugging sections: the installed program is stripped.
is_stripped() {
  ! readelf -S "$1" | grep -Eq '\.(symtab|debug_info)( |$)'
}

# As `make install` does it; the component keeps CMake's manifest of a real `make install` untouched.
DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr/local --component Unspecified --strip >/dev/null
(cd "$tmp/root" && find . ! -type d | sort) > "$tmp/installed"
expected_files ./usr/local | sort > "$tmp/expected"
diff -u "$tmp/expected" "$tmp/installed" || fail "make install DESTDIR=... lists other files"
[ -x "$tmp/root/usr/local/bin/velloran" ] || fail "the program is not executable"
is_stripped "$tmp/root/usr/local/bin/velloran" || fail "make install installs an unstripped program"
man -l "$tmp/root/usr/local/share/man/man1/velloran.1.gz" 2>/dev/null | grep -q -- '--undo' ||
  fail "the manual page does not mention --undo"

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
  for p in libqt6widgets6 libqt6core6 libjpeg62-turbo libxml2 qt6-qpa-plugins libsqlite3-0 fonts-arphic-uming; do
    echo "$depends" | grep -q "$p" || fail "the package does not depend on $p"
  done
  # Taken from the binary: nothing it does not link.
  ! echo "$depends" | grep -q libqt6network6 || fail "the package depends on libqt6network6"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/velloran > "$tmp/packaged-program"
  is_stripped "$tmp/packaged-program" || fail "the packaged program is not stripped"
  if command -v lintian >/dev/null; then
    if ! lintian --fail-on error,warning "$deb" > "$tmp/lintian" 2>&1; then
      grep -v 'running with root privileges' "$tmp/lintian" >&2
      fail "lintian reports errors or warnings"
    fi
  fi
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/velloran.desktop | grep -qx 'Exec=/usr/bin/velloran' ||
    fail "the packaged entry does not name /usr/bin/velloran"
fi
echo "install and package lists are as expected"
