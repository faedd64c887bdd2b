#!/bin/sh
# Under a real X server and window manager (Xvfb, openbox), asks the window manager to make the
# main window full screen, as `wmctrl -b add,fullscreen` does, and checks that the window refuses:
# no full-screen state, same place, same size. Usage: fullscreen_test.sh PROGRAM
set -eu
program=$1
for tool in Xvfb openbox wmctrl xprop; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Spins until the command succeeds or the deadline (seconds) passes.
until_true() {
  deadline=$(( $(date +%s) + $1 ))
  shift
  until "$@"; do [ "$(date +%s)" -lt "$deadline" ] || return 1; done
}

mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids="$!"
read -r number < "$tmp/display"
export DISPLAY=":$number"
openbox >/dev/null 2>&1 &
pids="$pids $!"
# The window manager first, so that it maps the window itself.
wm_ready() { wmctrl -m 2>/dev/null | grep -q Openbox; }
until_true 20 wm_ready || fail "openbox did not start"
mkdir -m 0700 "$tmp/runtime"
XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=xcb \
  "$program" >/dev/null 2>&1 &
pids="$pids $!"

window_line() { wmctrl -lG 2>/dev/null | awk '$NF == "Velloran" { print $3, $4, $5, $6; exit }'; }
shown() { [ -n "$(window_line)" ]; }
until_true 20 shown || fail "the window did not appear under openbox"
# The window manager has placed it when two readings agree.
placed() { a=$(window_line); b=$(window_line); [ "$a" = "$b" ] && [ -n "$a" ]; }
until_true 5 placed
before=$(window_line)

wmctrl -r Velloran -b add,fullscreen
# A later request to the window manager: once it shows, the full-screen one was handled before it.
wmctrl -r Velloran -b add,above
window_id() { wmctrl -l | awk '$NF == "Velloran" { print $1; exit }'; }
state() { xprop -id "$(window_id)" _NET_WM_STATE; }
above() { state | grep -q ABOVE; }
until_true 5 above || fail "openbox did not handle the requests"
refused() { ! state | grep -q FULLSCREEN && [ "$(window_line)" = "$before" ]; }
until_true 5 refused || fail "full screen was not refused: $(state); at $(window_line), was $before"
echo "full screen refused; the window stays at $before"
