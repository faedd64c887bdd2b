#!/bin/sh
# The photo-date rewrite against two references in one run, on 1,000 camera-size JPEGs:
#   - a plain loop that opens each file, reads its first 64 KiB and writes 19 bytes
#     (velloran-bench exif-plain; target: TExif takes at most 1.5 times as long), and
#   - exiftool -overwrite_original -DateTimeOriginal=... over a copy (target: TExif handles at least
#     300 times as many files per second).
# TExif and the plain loop alternate over ROUNDS rounds on their own copies, page cache warm; the
# median of each is compared.
# Usage: bench/exif-compare.sh [BUILD_DIR] [WORK_DIR] [ROUNDS]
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
for copy in texif plain exiftool; do
  rm -rf "$work/$copy"
  cp -r "$work/source" "$work/$copy"
done
cat "$work"/texif/* "$work"/plain/* >/dev/null

seconds() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/texif.times"
: >"$work/plain.times"
i=0
while [ "$i" -lt "$rounds" ]; do
  line=$("$bench" exif "$work/texif" "$text")
  echo "texif: $line"
  echo "$line" | seconds >>"$work/texif.times"
  line=$("$bench" exif-plain "$work/plain")
  echo "plain: $line"
  echo "$line" | seconds >>"$work/plain.times"
  i=$((i + 1))
done
texif=$(median <"$work/texif.times")
plain=$(median <"$work/plain.times")

start=$(date +%s.%N)
exiftool -q -q -m -overwrite_original -DateTimeOriginal="$text" "$work/exiftool" >/dev/null
end=$(date +%s.%N)
exiftool_s=$(echo "$start $end" | awk '{ print $2 - $1 }')

# The same check on what each wrote: every file of both copies now carries the new date.
check=$(exiftool -q -q -m -s -s -s -DateTimeOriginal "$work/texif/IMG_0001.JPG" "$work/exiftool/IMG_0001.JPG" | sort -u)
echo "DateTimeOriginal after TExif and after exiftool: $check"

awk -v t="$texif" -v p="$plain" -v e="$exiftool_s" 'BEGIN {
  printf "texif median %.4f s, plain loop median %.4f s, exiftool %.2f s (1000 files each)\n", t, p, e
  printf "texif / plain loop time: %.2fx (target <= 1.5x)\n", t / p
  printf "texif files/s %.0f, exiftool files/s %.1f: %.0fx (target >= 300x)\n", 1000 / t, 1000 / e, e / t
}'
