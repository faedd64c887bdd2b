#!/bin/sh
# Builds a fuzzer with clang (the whole core instrumented for coverage) in its own build folder and
# runs it for the given number of seconds on a corpus seeded with its own fixtures: the TExif
# fuzzer (the default, with the sample photos added to its corpus) or, with FUZZER=fuzz_dos_attrib,
# the user.DOSATTRIB parser's. Usage: [FUZZER=name] bench/fuzz-exif.sh SECONDS [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${2:-"$root/build-fuzz"}
fuzzer=${FUZZER:-fuzz_texif}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLORAN_FUZZ=ON -DVELLORAN_BUILD_UI=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$build" --target "$fuzzer" -j "${JOBS:-6}"

corpus="$build/fuzz-corpus/$fuzzer"
mkdir -p "$corpus"
"$build/$fuzzer" --write-seeds "$corpus"
if [ "$fuzzer" = fuzz_texif ]; then
  for f in "$root"/tests/data/*.jpg; do
    # Text selector 0 (the 19-character date) in front of each sample.
    { printf '\000'; cat "$f"; } >"$corpus/sample-$(basename "$f")"
  done
fi

# Files go to a RAM folder when there is one; the fuzzer removes nothing of the corpus.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
cd "$build"
exec "$build/$fuzzer" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 "$corpus"
