#!/bin/sh
# Installs the program below a temporary prefix, starts it once (it writes its file-manager menu
# entries), closes it, runs `make uninstall`, and checks that no file manager has an entry left
# while the user's own Thunar action stays. Usage: uninstall_menus_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
tmp=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
data=$XDG_DATA_HOME
config=$XDG_CONFIG_HOME

user_action='<action>
	<name>Mine</name>
	<unique-id>1-1</unique-id>
	<command>x %f</command>
</action>'
mkdir -p "$config/Thunar"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<actions>\n%s\n</actions>\n' "$user_action" > "$config/Thunar/uca.xml"
cp "$config/Thunar/uca.xml" "$tmp/user-uca.xml"

# The install as `make install` makes it, with its list of files where `make uninstall` reads it.
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" --component Unspecified --strip >/dev/null
mkdir -p "$tmp/build"
find "$prefix" ! -type d > "$tmp/build/installed-files.txt"

QT_QPA_PLATFORM=offscreen "$prefix/bin/velloran" >/dev/null 2>&1 &
pid=$!
deadline=$(( $(date +%s) + 30 ))
until [ -f "$data/nemo/actions/velloran-pallix-folder.nemo_action" ] && [ -f "$config/caja/scripts/Velloran" ] &&
      grep -q velloran-pallix-folder "$config/Thunar/uca.xml"; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "the program wrote no menu entries"
  kill -0 "$pid" 2>/dev/null || fail "the program ended before writing its menu entries"
done
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

make -s -C "$src" uninstall BUILD="$tmp/build" > "$tmp/uninstall.out" || fail "make uninstall failed"
[ ! -e "$prefix/bin/velloran" ] || fail "make uninstall left the program"
grep -q "Removed the menu entries" "$tmp/uninstall.out" || fail "make uninstall did not remove the menu entries"

for f in "$data"/kio/servicemenus/velloran* "$data"/nemo/actions/velloran* "$data"/file-manager/actions/velloran* \
         "$data/nautilus/scripts/Velloran" "$config/caja/scripts/Velloran" "$data"/velloran/*.sh; do
  [ ! -e "$f" ] || fail "left behind: $f"
done
cmp -s "$config/Thunar/uca.xml" "$tmp/user-uca.xml" || { cat "$config/Thunar/uca.xml" >&2; fail "uca.xml is not the user's own again"; }
echo "no menu entry is left"
