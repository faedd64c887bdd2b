#!/usr/bin/env bash
# Times the search against find, fd and a plain C walk on the generated tree, alternating in one run,
# checks that the counts agree, prints the median times and the ratios against find, and measures
# the peak memory of a search that lists 1,000,000 entries and the time from Stop to idle.
#
# Three cases: "*.jpg" with a size filter, "*.jpg" alone, and three types at once
# ("*.jpg;*.png;*.mov", which the search walks once per type) against find with -o and fd with
# three extensions.
#
# usage: bench/search-compare.sh [BUILD_DIR] [TREE] [ROUNDS]
# environment:
#   MODE=cold   drop the page cache (sync; echo 3 > /proc/sys/vm/drop_caches, as root) before every
#               single run, so each tool starts from a cold cache; default warm
#   CPUS=0,1    run every tool on these CPUs only (taskset), e.g. to check a two-core machine
#   WORKERS=N   the search's read-ahead threads (default: its own choice; 0: none)
#   PIECES=N    "*.*" pieces of the memory case (default 5: 1,000,000 entries from the 200,000-file
#               tree; 1 for the 1,000,000-file one)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
tree="${2:-${TMPDIR:-/tmp}/velloran-search-tree}"
rounds="${3:-11}"
mode="${MODE:-warm}"
bench="$build/velloran-bench"
walk="$build/plainwalk"
fd=$(command -v fdfind || command -v fd || true)

[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 1; }
[ -n "$fd" ] || { echo "fd is missing (make deps: fd-find)" >&2; exit 1; }
if [ "$mode" = cold ] && [ ! -w /proc/sys/vm/drop_caches ]; then
  echo "MODE=cold needs root (it writes /proc/sys/vm/drop_caches)" >&2
  exit 1
fi
cc -O2 -o "$walk" "$here/plainwalk.c"
[ -d "$tree" ] || python3 "$here/make-tree.py" "$tree"

pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
workers=()
[ -n "${WORKERS:-}" ] && workers=(--workers "$WORKERS")

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
prepare() {
  if [ "$mode" = cold ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
}
# Runs a command that prints file names, one a line; prints "COUNT SECONDS".
timed_count() {
  local t0 t1 n
  prepare
  t0=$(now)
  n=$("${pin[@]}" "$@" | wc -l)
  t1=$(now)
  echo "$n $(calc "$t1 - $t0")"
}

# case 1: *.jpg, 2049 bytes and more
find_1() { timed_count find "$tree" -type f -iname '*.jpg' -size +2048c; }
fd_1() { timed_count "$fd" -u -t f -i -g '*.jpg' --size +2049b "$tree"; }
ours_1() { prepare; "${pin[@]}" "$bench" search "$tree" '*.jpg' --size 2049 2147483647 "${workers[@]}"; }
walk_1() { prepare; "${pin[@]}" "$walk" "$tree" .jpg 2049 2147483647; }
# case 2: three types
find_2() { timed_count find "$tree" -type f \( -iname '*.jpg' -o -iname '*.png' -o -iname '*.mov' \); }
fd_2() { timed_count "$fd" -u -t f -e jpg -e png -e mov . "$tree"; }
ours_2() { prepare; "${pin[@]}" "$bench" search "$tree" '*.jpg;*.png;*.mov' "${workers[@]}"; }
# case 3: *.jpg, no filter
find_3() { timed_count find "$tree" -type f -iname '*.jpg'; }
fd_3() { timed_count "$fd" -u -t f -i -g '*.jpg' "$tree"; }
ours_3() { prepare; "${pin[@]}" "$bench" search "$tree" '*.jpg' "${workers[@]}"; }

run_case() {
  local c=$1 tools=$2 i k n t line
  declare -A times=() counts=()
  local names=($tools)
  local m=${#names[@]}
  for ((i = 0; i < rounds; i++)); do
    # The order of the tools turns each round, so none always follows the same one.
    for ((k = 0; k < m; k++)); do
      local tool=${names[$(((i + k) % m))]}
      case $tool in
        find | fd) read -r n t < <("${tool}_$c") ;;
        ours | walk) line=$("${tool}_$c"); n=$(echo "$line" | field files); t=$(echo "$line" | field seconds) ;;
      esac
      counts[$tool]=$n
      times[$tool]="${times[$tool]:-} $t"
    done
    for tool in "${names[@]}"; do
      if [ "${counts[$tool]}" != "${counts[find]}" ]; then
        echo "case $c: counts differ: $(for x in "${names[@]}"; do printf '%s=%s ' "$x" "${counts[$x]}"; done)" >&2
        exit 1
      fi
    done
  done
  local mf mt
  mf=$(median ${times[find]})
  echo "case $c: files=${counts[find]} rounds=$rounds mode=$mode${CPUS:+ cpus=$CPUS} (medians)"
  for tool in "${names[@]}"; do
    mt=$(median ${times[$tool]})
    printf '  %-6s %.4f s   %.2f x find\n' "$tool" "$mt" "$(calc "$mt / $mf")"
  done
}

# Warm the cache once with each tool (a cold round drops it again anyway).
for f in find_1 fd_1 ours_1 walk_1 find_2 fd_2 ours_2 find_3 fd_3 ours_3; do "$f" >/dev/null; done

echo "search '*.jpg' --size 2049 2147483647 (targets: velloran <= 0.4 x find warm, <= 0.3 x cold, ahead of fd)"
run_case 1 "find fd ours walk"
echo "search '*.jpg;*.png;*.mov' (target: velloran <= 0.4 x find with -o, warm)"
run_case 2 "find fd ours"
echo "search '*.jpg' (targets as for the first case)"
run_case 3 "find fd ours"

# Patterns that each match every file list every file once per pattern: 1,000,000 entries.
if [ -x /usr/bin/time ]; then
  prepare
  pattern='*.*'
  for ((i = 1; i < ${PIECES:-5}; i++)); do pattern+=';*.*'; done
  mem=$( { "${pin[@]}" /usr/bin/time -v "$bench" search "$tree" "$pattern" "${workers[@]}" \
          >/tmp/velloran-mem.$$; } 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p')
  echo "1,000,000-entry search: $(cat /tmp/velloran-mem.$$)"
  rm -f /tmp/velloran-mem.$$
  printf 'peak memory %.1f MB (target <= 150)\n' "$(calc "$mem / 1024")"
fi

# Stop pressed when 20,000 files are listed: the time from there until the search is idle.
stops=()
for ((i = 0; i < 5; i++)); do
  prepare
  stops+=("$("${pin[@]}" "$bench" search "$tree" '*.jpg' --stop-at 20000 "${workers[@]}" | field stop_ms)")
done
printf 'stop to idle: median %.1f ms of 5 (target <= 50)\n' "$(median "${stops[@]}")"
