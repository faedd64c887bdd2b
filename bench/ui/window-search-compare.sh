#!/usr/bin/env bash
# Times a search of the generated tree through the window (offscreen) against the headless
# `velloran-bench search` on the same tree, alternating in one run with a warm cache; checks that
# the counts agree and prints the median times and their ratio (target: at most 1.3).
#
# usage: bench/ui/window-search-compare.sh [BUILD_DIR] [TREE] [ROUNDS] [TYPES]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
tree="${2:-${TMPDIR:-/tmp}/velloran-search-tree}"
rounds="${3:-7}"
types="${4:-*.*}"
. "$here/compare-common.sh"
[ -d "$tree" ] || python3 "$here/../make-tree.py" "$tree"

"$headless" search "$tree" "$types" >/dev/null
"$window" window-search "$tree" "$types" >/dev/null 2>&1

h_t=() w_t=()
for ((i = 0; i < rounds; i++)); do
  h=$("$headless" search "$tree" "$types")
  w=$("$window" window-search "$tree" "$types" 2>/dev/null)
  if [ "$(echo "$h" | field files)" != "$(echo "$w" | field files)" ] ||
     [ "$(echo "$h" | field dirs)" != "$(echo "$w" | field dirs)" ]; then
    echo "counts differ: headless $h, window $w" >&2
    exit 1
  fi
  h_t+=("$(echo "$h" | field seconds)")
  w_t+=("$(echo "$w" | field seconds)")
done
hm=$(printf '%s\n' "${h_t[@]}" | median)
wm=$(printf '%s\n' "${w_t[@]}" | median)
echo "$(echo "$h" | field files) files, $(echo "$h" | field dirs) folders, $rounds rounds"
echo "headless velloran-bench search: median ${hm} s"
echo "window (${QT_QPA_PLATFORM}):          median ${wm} s"
awk "BEGIN { printf \"window/headless = %.2fx\n\", $wm / $hm }"
