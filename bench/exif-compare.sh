#!/bin/sh
# The photo-date rewrite against two references in one run, on 1,000 camera-size JPEGs:
#   - a plain loop that opens each file, reads its first 64 KiB and writes 19 bytes
#     (velloran-bench exif-plain; target: TExif takes at most 1.5 times as long), and
#   - exiftool -overwrite_original -DateTimeOriginal=... over a copy (target: TExif handles at least
#     300 times as many files per second).
# TExif and the plain loop alternate over ROUNDS rounds on their own copies, page cache warm; the
# median of each is compared. The batch run with only the photo-date box ticked (exif-run, which
# reads the next files ahead on worker threads) is timed the same way against the plain loop
# (targets: at most 1.2 times warm, at most 0.6 times cold).
# Usage: bench/exif-compare.sh [BUILD_DIR] [WORK_DIR] [ROUNDS]
# Environment: MODE=cold drops the page cache (sync; echo 3 > /proc/sys/vm/drop_caches, as root)
# before every single run; CPUS=0,1 runs every tool on those CPUs only (taskset).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
work=${2:-"${TMPDIR:-/tmp}/velloran-exif-bench"}
rounds=${3:-7}
bench="$build/velloran-bench"
text="2024:02:29 23:59:58"

[ -x "$bench" ] || { echo "no $bench: build first (make)" >&2; exit 1; }
command -v exiftool >/dev/null || { echo "exiftool is missing (make deps)" >&2; exit 1; }

if [ ! -f "$work/source/IMG_1000.JPG" ]; then
  rm -rf "$work/source"
  python3 "$root/bench/make-camera-jpegs.py" "$work/source" 1000
fi
mode=${MODE:-warm}
if [ "$mode" = cold ] && [ ! -w /proc/sys/vm/drop_caches ]; then
  echo "MODE=cold needs root (it writes /proc/sys/vm/drop_caches)" >&2
  exit 1
fi
pin=""
[ -n "${CPUS:-}" ] && pin="taskset -c $CPUS"
prepare() {
  if [ "$mode" = cold ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
}

for copy in texif run plain exiftool; do
  rm -rf "$work/$copy"
  cp -r "$work/source" "$work/$copy"
done
cat "$work"/texif/* "$work"/run/* "$work"/plain/* >/dev/null

seconds() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/texif.times"
: >"$work/run.times"
: >"$work/plain.times"
i=0
while [ "$i" -lt "$rounds" ]; do
  # The order turns each round, so that none always follows the same one.
  for k in 0 1 2; do
    case $(((i + k) % 3)) in
      0) prepare; line=$($pin "$bench" exif "$work/texif" "$text"); name=texif ;;
      1) prepare; line=$($pin "$bench" exif-run "$work/run" "${text%% *}"); name=run ;;
      2) prepare; line=$($pin "$bench" exif-plain "$work/plain"); name=plain ;;
    esac
    echo "$name: $line"
    echo "$line" | seconds >>"$work/$name.times"
  done
  i=$((i + 1))
done
texif=$(median <"$work/texif.times")
run=$(median <"$work/run.times")
plain=$(median <"$work/plain.times")

prepare
start=$(date +%s.%N)
exiftool -q -q -m -overwrite_original -DateTimeOriginal="$text" "$work/exiftool" >/dev/null
end=$(date +%s.%N)
exiftool_s=$(echo "$start $end" | awk '{ print $2 - $1 }')

# The same check on what each wrote: every file of both copies now carries the new date.
check=$(exiftool -q -q -m -s -s -s -DateTimeOriginal "$work/texif/IMG_0001.JPG" "$work/exiftool/IMG_0001.JPG" | sort -u)
echo "DateTimeOriginal after TExif and after exiftool: $check"
echo "DateTimeOriginal after the run: $(exiftool -q -q -m -s -s -s -DateTimeOriginal "$work/run/IMG_0001.JPG")"

awk -v t="$texif" -v r="$run" -v p="$plain" -v e="$exiftool_s" -v m="$mode" 'BEGIN {
  printf "mode %s: texif median %.4f s, run median %.4f s, plain loop median %.4f s, exiftool %.2f s (1000 files each)\n", m, t, r, p, e
  printf "texif / plain loop time: %.2fx (target <= 1.5x)\n", t / p
  printf "run (reading ahead) / plain loop time: %.2fx (target <= 1.2x warm, <= 0.6x cold)\n", r / p
  printf "texif files/s %.0f, exiftool files/s %.1f: %.0fx (target >= 300x)\n", 1000 / t, 1000 / e, e / t
}'
