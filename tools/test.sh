#!/usr/bin/env bash
# The test command: installs what is missing, builds the loader and its
# tests, and runs them all against a throwaway MariaDB in a private
# namespace (tools/testbed.sh): unit tests, the database tests and the
# end-to-end tests of the real binary, then the format and lint checks
# (tools/lint.sh) and the cluster tests on a 3-node Galera cluster
# (tools/galera.sh); then all but the cluster's under
# ASan+UBSan, the threaded parts under ThreadSanitizer, each fuzzer for a bounded time, and
# the Debian package: built, installed, its unit verified, its binary run;
# last the plain build's tests and the package again in a Debian 13 root
# (tools/debian13.sh; left out with DEBIAN13=0 or on Debian 13 itself).
#
#   tools/test.sh            everything (what CI runs)
#   tools/test.sh --quick    the plain build's tests only (not the cluster's)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

"$here/deps.sh"
export CC=clang CXX=clang++

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DLOADER_BENCH=OFF -DLOADER_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j"$(nproc)"
}

# Unit tests in parallel, then the tests that share the bed's one server.
run_tests() {  # run_tests DIR [more ctest options, e.g. -L label]
  local dir=$1
  shift
  "$here/testbed.sh" run -- bash -c "
    ctest --test-dir '$dir' --output-on-failure -j$(nproc) -LE e2e $* &&
    ctest --test-dir '$dir' --output-on-failure -L e2e $*"
}

echo "== plain build"
build build
run_tests build
[ $quick -eq 1 ] && exit 0

# On this release's clang only: another clang-format formats differently.
echo "== format and lint"
"$here/lint.sh" build

# The short form: two feeds of a few seconds, one with a node killed and
# rejoined (bench/cluster.sh measures the cluster at length).
echo "== plain build: the cluster tests"
"$here/galera.sh" run -- ctest --test-dir build --output-on-failure -L e2e-cluster

echo "== ASan+UBSan build"
build build-asan -DLOADER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

echo "== ThreadSanitizer: the threaded parts"
build build-tsan -DLOADER_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L threaded

echo "== fuzzers"
for f in fuzz/*_fuzz.cc; do
  name=$(basename "$f" .cc)
  fuzz/run.sh "$name" "${FUZZ_SECONDS:-60}"
done
echo "== Debian package"
"$here/package_test.sh"
if [ "${DEBIAN13:-1}" != 0 ] && [ "$(. /etc/os-release && echo "${VERSION_ID:-}")" != 13 ]; then
  echo "== Debian 13: plain build, package and plain link in a trixie root"
  "$here/debian13.sh"
fi
echo "all tests passed"
