#!/usr/bin/env bash
# Times the search against find and a plain C walk on the generated tree, alternating in one run
# with a warm cache, checks that the three counts agree, prints the median times and the ratios,
# and measures the peak memory of a search that lists 1,000,000 entries.
#
# usage: bench/search-compare.sh [BUILD_DIR] [TREE] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
tree="${2:-${TMPDIR:-/tmp}/velloran-search-tree}"
rounds="${3:-11}"
bench="$build/velloran-bench"
walk="$build/plainwalk"

[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 1; }
cc -O2 -o "$walk" "$here/plainwalk.c"
[ -d "$tree" ] || python3 "$here/make-tree.py" "$tree"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
run_find() {
  local t0 t1 n
  t0=$(now)
  n=$(find "$tree" -type f -iname '*.jpg' -size +2048c | wc -l)
  t1=$(now)
  echo "$n $(calc "$t1 - $t0")"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# Warm the cache once with each tool.
run_find >/dev/null
"$walk" "$tree" .jpg 2049 2147483647 >/dev/null
"$bench" search "$tree" '*.jpg' --size 2049 2147483647 >/dev/null

find_t=() walk_t=() ours_t=()
fn="" wn="" on=""
for ((i = 0; i < rounds; i++)); do
  # The order of the three tools turns each round, so none always follows the same one.
  for ((k = 0; k < 3; k++)); do
    case $(((i + k) % 3)) in
      0) read -r fn ft < <(run_find); find_t+=("$ft") ;;
      1) w=$("$walk" "$tree" .jpg 2049 2147483647)
         wn=$(echo "$w" | field files); walk_t+=("$(echo "$w" | field seconds)") ;;
      2) o=$("$bench" search "$tree" '*.jpg' --size 2049 2147483647)
         on=$(echo "$o" | field files); ours_t+=("$(echo "$o" | field seconds)") ;;
    esac
  done
  if [ "$fn" != "$wn" ] || [ "$fn" != "$on" ]; then
    echo "counts differ: find=$fn walk=$wn velloran=$on" >&2
    exit 1
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mf=$(median "${find_t[@]}") mw=$(median "${walk_t[@]}") mo=$(median "${ours_t[@]}")
echo "files=$fn rounds=$rounds (medians, warm cache)"
printf 'find        %.4f s\nplain walk  %.4f s\nvelloran    %.4f s\n' "$mf" "$mw" "$mo"
printf 'velloran / find       = %.2f (target <= 1.0)\n' "$(calc "$mo / $mf")"
printf 'velloran / plain walk = %.2f (target <= 1.3)\n' "$(calc "$mo / $mw")"

# Five patterns that each match every file list every file five times: 1,000,000 entries.
if [ -x /usr/bin/time ]; then
  mem=$( { /usr/bin/time -v "$bench" search "$tree" '*.*;*.*;*.*;*.*;*.*' >/tmp/velloran-mem.$$; } 2>&1 |
        sed -n 's/.*Maximum resident set size (kbytes): //p')
  echo "1,000,000-entry search: $(cat /tmp/velloran-mem.$$)"
  rm -f /tmp/velloran-mem.$$
  printf 'peak memory %.1f MB (target <= 150)\n' "$(calc "$mem / 1024")"
fi
