#!/usr/bin/env bash
# The idle benchmark: the processor time of a loader following a file that
# nobody writes, and how long a line written now and then takes to be
# stored (batch size 1), against a throwaway MariaDB (tools/testbed.sh).
# Builds the loader and bench/idle_cost.cc in release mode (build-bench,
# clang), then runs it in the bed; the figures are its "[ figures  ]" line.
#
#   bench/idle.sh
#
# Environment: BENCH_IDLE_SECONDS (60), BENCH_NO_BUILD=1 (run what is in
# build-bench as it is).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  "$root/tools/deps.sh"
  export CC=clang CXX=clang++
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=ON \
    -DLOADER_BENCH=OFF >/dev/null
  ninja -j2 -C build-bench quorvane-eve-loader idle_cost
fi
[ -x build-bench/tests/idle_cost ] || { echo "bench: no idle_cost in build-bench" >&2; exit 1; }
exec "$root/tools/testbed.sh" run -- build-bench/tests/idle_cost
