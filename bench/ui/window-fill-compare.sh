#!/usr/bin/env bash
# The window filled by the real search of a tree with realistic paths (make-path-tree.py: about 100
# bytes a path in the code page, Chinese folder names), against the headless `velloran-bench
# search` of the same tree, alternating in one run with a warm cache:
#   - 1,000,000 files (TREE) and 200,000 files (TREE/2020年): median time until the search has
#     ended and every row is shown, and the ratio to the headless search (targets 1.3 and 1.2);
#   - the peak memory of the whole window program holding the 1,000,000 rows (target 150 MB), and
#     of the headless search when GNU time is there to measure it;
#   - a key press and a click every 20 ms of a 1,000,000-file fill: the time until each is handled
#     and painted (target 100 ms).
#
# usage: bench/ui/window-fill-compare.sh [BUILD_DIR] [TREE] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
tree="${2:-${TMPDIR:-/tmp}/velloran-path-tree}"
rounds="${3:-7}"
types='*.*'
. "$here/compare-common.sh"
[ -d "$tree" ] || python3 "$here/make-path-tree.py" "$tree"

gnutime=""
[ -x /usr/bin/time ] && gnutime=/usr/bin/time

compare() {  # ROOT LABEL
  local root="$1" label="$2" h w h_t=() w_t=() w_m=() h_m=() cproot
  # The headless search takes its folder in the code page, the window as the desktop's text.
  cproot=$(printf '%s' "$root" | iconv -f UTF-8 -t GB18030)
  "$headless" search "$cproot" "$types" >/dev/null
  "$window" window-search "$root" "$types" >/dev/null 2>&1
  for ((i = 0; i < rounds; i++)); do
    if [ -n "$gnutime" ]; then
      h=$("$gnutime" -f "peak_kib=%M" "$headless" search "$cproot" "$types" 2>&1)
      h_m+=("$(echo "$h" | field peak_kib)")
    else
      h=$("$headless" search "$cproot" "$types")
    fi
    w=$("$window" window-search "$root" "$types" 2>/dev/null)
    if [ "$(echo "$h" | field files)" != "$(echo "$w" | field files)" ] ||
       [ "$(echo "$h" | field dirs)" != "$(echo "$w" | field dirs)" ]; then
      echo "counts differ: headless $h, window $w" >&2
      exit 1
    fi
    h_t+=("$(echo "$h" | field seconds)")
    w_t+=("$(echo "$w" | field seconds)")
    w_m+=("$(echo "$w" | field peak_mib)")
  done
  local hm wm
  hm=$(printf '%s\n' "${h_t[@]}" | median)
  wm=$(printf '%s\n' "${w_t[@]}" | median)
  echo "$label: $(echo "$w" | field files) files, $(echo "$w" | field dirs) folders, $rounds rounds"
  echo "  headless search:               median ${hm} s"
  echo "  window, every row shown:       median ${wm} s"
  awk "BEGIN { printf \"  window/headless = %.2fx\n\", $wm / $hm }"
  local wmax
  wmax=$(printf '%s\n' "${w_m[@]}" | sort -n | tail -1)
  awk "BEGIN { printf \"  peak memory of the window program: %.1f MiB (%.1f MB), highest of the rounds\n\", $wmax, $wmax * 1.048576 }"
  if [ ${#h_m[@]} -gt 0 ]; then
    local hmax
    hmax=$(printf '%s\n' "${h_m[@]}" | sort -n | tail -1)
    awk "BEGIN { printf \"  peak memory of the headless search: %.1f MiB\n\", $hmax / 1024 }"
  fi
}

compare "$tree" "1,000,000"
compare "$tree/2020年" "200,000"
echo "input during a 1,000,000-file fill:"
"$window" window-search "$tree" "$types" --input 2>/dev/null | sed -n 's/^input: /  /p'
