#!/bin/sh
# Builds one libFuzzer target with ASan+UBSan in build-fuzz/ and runs it.
#
#   fuzz/run.sh NAME SECONDS
#
# NAME is a fuzz/NAME.cc target. Seeds: the files of fuzz/corpus/NAME/ or
# of fuzz/corpus/ with NAME's "_fuzz" cut off (env_file_fuzz:
# fuzz/corpus/env_file/), whichever exist; for decode_fuzz and long_line_fuzz
# also every line of the sample EVE files (tests/data/eve/*/*.json), one
# line per file.
# New inputs the fuzzer finds go to a temporary folder that is removed
# afterwards; a crashing input is written to the current folder (crash-*,
# leak-*, timeout-*).
# Exit status: 0 when the run ended without a finding.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 NAME SECONDS" >&2
  exit 2
fi
name=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

# Coverage instrumentation for the libraries too, not only the target's own
# file, so that the fuzzer sees the branches of the code under test.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOADER_FUZZ=ON -DLOADER_SANITIZE=ON -DLOADER_TESTS=OFF -DLOADER_BENCH=OFF -DLOADER_WERROR=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
ninja -C "$build" -j2 "$name"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir "$work/found" "$work/seeds"

for dir in "$root/fuzz/corpus/$name" "$root/fuzz/corpus/${name%_fuzz}"; do
  if [ -d "$dir" ]; then
    cp -R "$dir/." "$work/seeds/"
  fi
done
if [ "$name" = decode_fuzz ] || [ "$name" = long_line_fuzz ]; then
  # Without the line feed, as the follower hands lines over.
  LC_ALL=C awk -v dir="$work/seeds" '
    FNR == 1 { file++ }
    { out = sprintf("%s/eve-%d-%d", dir, file, FNR); printf "%s", $0 > out; close(out) }
  ' "$root"/tests/data/eve/*/*.json
fi

ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=25 \
  -print_final_stats=1 "$work/found" "$work/seeds"
