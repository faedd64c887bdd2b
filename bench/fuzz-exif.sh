#!/bin/sh
# Builds the TExif fuzzer with clang (the whole core instrumented for coverage) in its own build
# folder and runs it for the given number of seconds on a corpus seeded with the test fixtures and
# the sample photos. Usage: bench/fuzz-exif.sh SECONDS [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${2:-"$root/build-fuzz"}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLORAN_FUZZ=ON -DVELLORAN_BUILD_UI=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$build" --target fuzz_texif -j "${JOBS:-6}"

corpus="$build/fuzz-corpus/texif"
mkdir -p "$corpus"
"$build/fuzz_texif" --write-seeds "$corpus"
for f in "$root"/tests/data/*.jpg; do
  # Text selector 0 (the 19-character date) in front of each sample.
  { printf '\000'; cat "$f"; } >"$corpus/sample-$(basename "$f")"
done

# Files go to a RAM folder when there is one; the fuzzer removes nothing of the corpus.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
cd "$build"
exec "$build/fuzz_texif" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 "$corpus"
