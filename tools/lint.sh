#!/usr/bin/env bash
# Format and lint, as the test command runs them: clang-format must find
# nothing to change in any C or C++ file of ours (the style is
# .clang-format), and clang-tidy (the checks of .clang-tidy) must find
# nothing in the loader's sources and tests.
#
#   tools/lint.sh BUILD_DIR   a configured build (it has compile_commands.json)
#
# To apply the format instead of checking it:
#   git ls-files '*.cc' '*.h' '*.c' ':!third_party' | xargs clang-format -i
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
cd "$root"

echo "-- clang-format"
git ls-files -z '*.cc' '*.h' '*.c' ':!third_party' | xargs -0 clang-format --dry-run -Werror

echo "-- clang-tidy"
# Only our own translation units; the headers come along through
# HeaderFilterRegex.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "$root/(scripts|tests)/.*\.cc$" >"$build/clang-tidy.log" 2>&1 || {
  # run-clang-tidy always asks for colours; the findings are read without.
  sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E "(warning|error): " | sort -u >&2 ||
    cat "$build/clang-tidy.log" >&2
  exit 1
}
echo "lint: clean"
